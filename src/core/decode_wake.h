#pragma once
// A host call that changed a channel (open, start, stop, pause, speed, seek, window, the
// channel count, a still) ends the decode threads' sleep, so that they see the change at
// once instead of at their next due frame.
namespace strova::core {

// Nothing when the library is not running.
void WakeDecodeThreads();

// Wakes them when the call returns, on every path out.
class WakeDecodeThreadsOnReturn {
 public:
  WakeDecodeThreadsOnReturn() = default;
  ~WakeDecodeThreadsOnReturn() { WakeDecodeThreads(); }
  WakeDecodeThreadsOnReturn(const WakeDecodeThreadsOnReturn&) = delete;
  WakeDecodeThreadsOnReturn& operator=(const WakeDecodeThreadsOnReturn&) = delete;
};

}  // namespace strova::core
