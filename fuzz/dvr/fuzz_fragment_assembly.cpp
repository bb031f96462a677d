// The fragment assembler driven by a script of fragments, frame requests and clock steps.
// Fragments are either raw bytes or built from a few small fields, so that the fuzzer
// reaches whole frames, gaps, repeats and interleaved channels quickly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dvr/frame_assembler.h"
#include "dvr/video_messages.h"
#include "dvr/wire_bytes.h"
#include "fuzz_script.h"

namespace {

using namespace strova::dvr;

void Check(bool condition) {
  if (!condition) std::abort();
}

using strova::fuzzing::Script;

std::vector<uint8_t> BuiltFragment(Script& script) {
  const uint8_t shape = script.Byte();
  const uint16_t frame_length_units = script.U16();
  FragmentHeader header;
  header.channel = shape & 3;
  header.frame_number = (shape >> 2) & 3;
  header.frame_marker = (shape & 0x10)   ? kMarkerEndOfRecording
                        : (shape & 0x20) ? kMarkerCountedNotShown
                                         : 0;
  // Mostly small frames; sometimes near and past the longest frame.
  header.frame_length = (shape & 0x40) ? kMaxFrameLength - 64 + (frame_length_units & 127)
                                       : frame_length_units & 0x1ff;
  header.fragment_number = script.Byte() & 7;
  const size_t data_length = (shape & 0x80) ? 60000 + script.Byte() : script.Byte();
  header.fragment_length = static_cast<uint16_t>(kFragmentHeaderBytes + data_length);
  const auto start = BuildFragmentHeader(header);
  std::vector<uint8_t> fragment(start.begin(), start.end());
  fragment.resize(kFragmentHeaderBytes + data_length, static_cast<uint8_t>(shape));
  return fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Heap area of exactly the size asked for, allocated once: overruns hit its red zone.
  static std::vector<uint8_t>* area = new std::vector<uint8_t>(kAssemblyAreaBytes);
  Script script(data, size);
  uint32_t now = static_cast<uint32_t>(script.U16()) << 16;  // near the wrap now and then
  FrameAssembler assembler(*area, now);
  for (int step = 0; step < 4096 && !script.done(); ++step) {
    const uint8_t op = script.Byte();
    switch (op & 7) {
      case 0: {
        const std::vector<uint8_t> raw = script.Take(script.U16() % 2048);
        assembler.Feed(raw, now);
        break;
      }
      case 1:
      case 2:
      case 5:
      case 6:
      case 7: {
        const int32_t before = assembler.credit();
        const FragmentResult result = assembler.Feed(BuiltFragment(script), now);
        if (result.outcome == FragmentOutcome::kComplete) {
          Check(before > 0 && assembler.credit() == before - 1);
          const auto header = ParseFragmentHeader(result.record.first(
              std::min<size_t>(result.record.size(), GetU16(result.record.data() + 1))));
          Check(header && header->fragment_number == 0 && header->channel == result.channel);
          Check(result.record.size() == kFragmentHeaderBytes + header->frame_length);
          Check(header->frame_length <= kMaxFrameLength);
          const uint8_t* padding = result.record.data() + result.record.size();
          Check(
              std::all_of(padding, padding + kFramePaddingBytes, [](uint8_t b) { return b == 0; }));
          if (result.kind == FrameKind::kEndOfRecording) Check(header->frame_length == 0);
        } else if (result.outcome == FragmentOutcome::kUnrequested) {
          Check(before == 0);
        } else {
          Check(result.record.empty());
        }
        break;
      }
      case 3:
        assembler.OnFramesRequested((op >> 3) % 33, now);
        break;
      case 4:
        now += static_cast<uint32_t>(script.U16()) * ((op & 8) ? 16 : 1);
        if (op & 16) assembler.ClearCredit();
        assembler.ExpireCredit(now);
        break;
    }
    Check(assembler.credit() >= 0);
  }
  return 0;
}
