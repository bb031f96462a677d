// The recording-list collector driven by a script of list requests and blocks, raw or
// built from small fields near the end of the buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dvr/query_messages.h"
#include "dvr/recording_list_collector.h"

namespace {

using namespace strova::dvr;

// Feeds a new collector with begin, cancel and block steps, all writing to one buffer that lives
// across runs. Raw blocks are cut from the input and watched just for bad memory access. Built
// blocks are well formed, so their outcome can be checked: a block may be taken only while a list
// is running and must fit the buffer, and a completed list must end the run.
void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t>* buffer = new std::vector<uint8_t>(kRecordingListBufferBytes);
  RecordingListCollector collector(*buffer);
  size_t at = 0;
  // Past the end of the input this gives zeros and leaves the position alone, so a step begun on
  // the last byte can still finish.
  auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  auto u16 = [&]() -> uint16_t {
    const uint8_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  };
  for (int step = 0; step < 1024 && at < size; ++step) {
    const uint8_t op = byte();
    switch (op & 3) {
      case 0:
        collector.Begin(byte() & 3);
        break;
      case 1:
        collector.Cancel();
        break;
      case 2: {
        // Read the wanted length first: the order in which arguments are evaluated is not fixed.
        const size_t wanted = u16() & 0x3ff;
        const size_t length = std::min<size_t>(wanted, size - std::min(at, size));
        const std::vector<uint8_t> raw(data + at, data + at + length);
        at += length;
        collector.Feed(raw);
        break;
      }
      case 3: {
        ListBlockHeader header;
        header.slot = (op >> 2) & 3;
        const uint8_t near_end = byte();
        // Block 2148 starts at byte 2,094,300, since a block stands for 75 entries of 13 bytes, or
        // 975 bytes. The other choice draws any 16-bit number.
        header.block_number = (op & 0x10) ? static_cast<uint16_t>(2148 + (near_end & 7)) : u16();
        const uint16_t count = byte() % 80;
        header.entry_count = count;
        // Here the total ends exactly with this block: block 2 with 10 entries gives 160.
        // Otherwise a byte is shifted by 0, 8, 16 or 24 bits, for totals of very different size.
        header.total_entries = (op & 0x20) ? 75u * header.block_number + count
                                           : static_cast<uint32_t>(byte()) << (near_end & 24);
        header.result_code = op >> 6;
        std::vector<uint8_t> entries(size_t{13} * count, near_end);
        std::vector<uint8_t> block(15 + entries.size());
        Check(BuildListBlock(header, entries, block) == block.size());
        // Must be read before Feed, because a completing block stops the collector.
        const bool running_before = collector.running();
        const ListBlockResult result = collector.Feed(block);
        if (result.outcome != ListBlockOutcome::kDropped) {
          Check(running_before);
          // The end of the block's place in the buffer: block 2 with 10 entries ends at 1950 + 130
          // = 2080.
          Check(size_t{975} * header.block_number + entries.size() <= buffer->size());
        }
        if (result.outcome == ListBlockOutcome::kCompleted) {
          Check(result.completion.size() == 15 && result.slot == header.slot);
          Check(header.IsLast() && !collector.running());
        }
        break;
      }
    }
  }
  return 0;
}
