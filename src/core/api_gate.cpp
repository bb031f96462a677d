#include "core/api_gate.h"

#include <chrono>

namespace strova::core {

bool ApiGate::Enter() {
  // Counted first, tested second: Close, which sets the flag and then reads the count, sees
  // either this call inside or this call sees the flag.
  inside_.fetch_add(1);
  if (closing_.load()) {
    Leave();
    return false;
  }
  return true;
}

void ApiGate::Leave() {
  if (inside_.fetch_sub(1) == 1 && closing_.load()) {
    std::lock_guard lock(mutex_);
    left_.notify_all();
  }
}

bool ApiGate::Close(uint32_t waitMs) {
  closing_.store(true);
  std::unique_lock lock(mutex_);
  return left_.wait_for(lock, std::chrono::milliseconds(waitMs),
                        [this] { return inside_.load() == 0; });
}

void ApiGate::Reopen() { closing_.store(false); }

ApiGate& TheApiGate() {
  static ApiGate gate;
  return gate;
}

}  // namespace strova::core
