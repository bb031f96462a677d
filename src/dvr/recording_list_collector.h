#pragma once

#include <atomic>
#include <cstdint>
#include <span>

// Collects the blocks of a recording list into the recording-list buffer. The blocks may
// arrive in any order; the one whose 75b + k equals the total completes the request.
namespace strova::dvr {

enum class ListBlockOutcome {
  kDropped,    // malformed, no list request running, another slot, or past the buffer
  kStored,     // entries copied, the list is not complete
  kCompleted,  // entries copied and this was the last block: deliver `completion`
};

struct ListBlockResult {
  ListBlockOutcome outcome = ListBlockOutcome::kDropped;
  uint8_t slot = 0;
  std::span<const uint8_t> completion;  // the block's first 15 bytes, inside the message
};

class RecordingListCollector {
 public:
  // `buffer` is the library's recording-list buffer (2,097,152 bytes); it must outlive this.
  explicit RecordingListCollector(std::span<uint8_t> buffer);

  // A list request in `slot` starts: its blocks are accepted from now on, those of any
  // other slot are not. The first four bytes of the buffer are cleared.
  void Begin(uint8_t slot);
  // The request gave up; later blocks are dropped.
  void Cancel();
  bool running() const { return running_slot_.load(std::memory_order_acquire) >= 0; }

  // One ListBlock message. Completion ends the request, so a late duplicate block cannot
  // rewrite entries while the requester copies them.
  ListBlockResult Feed(std::span<const uint8_t> message);

 private:
  std::span<uint8_t> buffer_;
  // The host's thread starts and cancels, the worker feeds.
  std::atomic<int> running_slot_{-1};
};

}  // namespace strova::dvr
