/*
 * Pairs a mutex-guarded flag with a condition variable; several Sets before one Wait collapse into
 * a single wake-up.
 */
#include "playback/wake_signal.h"

#include <chrono>

namespace strova::playback {

void WakeSignal::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_one();
}

bool WakeSignal::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  sleeping_ = true;
  // The predicate keeps spurious wake-ups from ending the wait early.
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
  sleeping_ = false;
  const bool wasSet = set_;
  set_ = false;
  return wasSet;
}

bool WakeSignal::Sleeping() {
  std::lock_guard lock(mutex_);
  return sleeping_ && !set_;
}

}  // namespace strova::playback
