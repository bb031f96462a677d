#pragma once
// What a decode thread sleeps on: any thread sets it, the one owner waits for it with a
// time-out. A set that comes before the wait ends the wait at once, so no wake-up is lost
// between looking at the channels and going to sleep.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace strova::playback {

class WakeSignal {
 public:
  void Set();
  // Returns at once when set since the last wait, else after `timeoutMs` or when set;
  // clears the signal. True when it was set.
  bool Wait(uint32_t timeoutMs);
  // The owner is inside Wait and nothing has set the signal (tests).
  bool Sleeping();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  bool sleeping_ = false;
};

}  // namespace strova::playback
