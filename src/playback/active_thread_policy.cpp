#include "playback/active_thread_policy.h"

#include <algorithm>
#include <cmath>

namespace strova::playback {

ActiveThreadPolicy::ActiveThreadPolicy(int poolSize, int initial, const Tuning& tuning)
    : poolSize_(std::max(poolSize, 1)),
      active_(std::clamp(initial, 1, poolSize_)),
      tuning_(tuning) {}

double ActiveThreadPolicy::LoadSince(uint32_t nowMs, uint64_t busyNs) const {
  const uint32_t elapsedMs = nowMs - windowStartMs_;
  if (elapsedMs == 0) return 0.0;
  const uint64_t busy = busyNs >= windowStartBusyNs_ ? busyNs - windowStartBusyNs_ : 0;
  return static_cast<double>(busy) / (static_cast<double>(elapsedMs) * 1e6);
}

int ActiveThreadPolicy::NeedFor(double load) const {
  const double need = std::ceil(load / tuning_.targetBusy);
  if (!(need >= 1.0)) return 1;
  return need >= poolSize_ ? poolSize_ : static_cast<int>(need);
}

void ActiveThreadPolicy::BeginWindow(uint32_t nowMs, uint64_t busyNs) {
  windowStartMs_ = nowMs;
  windowStartBusyNs_ = busyNs;
}

void ActiveThreadPolicy::Grow(int to, uint32_t nowMs, uint64_t busyNs) {
  active_ = std::min(to, poolSize_);
  grown_ = true;
  grownAtMs_ = nowMs;
  // The load so far was carried by fewer threads; the new count is judged on its own.
  BeginWindow(nowMs, busyNs);
}

int ActiveThreadPolicy::Update(uint32_t nowMs, uint64_t busyNs, uint64_t lateFrames) {
  if (!started_) {
    // The work done before the first call has no known span; late frames count from zero.
    started_ = true;
    BeginWindow(nowMs, busyNs);
  }
  const bool late = lateFrames > lateSeen_;
  lateSeen_ = std::max(lateSeen_, lateFrames);
  const bool settled = !grown_ || nowMs - grownAtMs_ >= tuning_.settleMs;
  const uint32_t elapsedMs = nowMs - windowStartMs_;
  const double load = LoadSince(nowMs, busyNs);
  const int need = NeedFor(load);

  if (active_ < poolSize_ && settled) {
    if (late) {
      Grow(std::max(active_ + 1, need), nowMs, busyNs);
      return active_;
    }
    // A short span says little about the average, but enough to see threads near full.
    if (elapsedMs >= tuning_.settleMs && load > tuning_.highBusy * active_) {
      Grow(std::max(active_ + 1, need), nowMs, busyNs);
      return active_;
    }
  }
  if (elapsedMs < tuning_.windowMs) return active_;
  if (need > active_) {
    Grow(need, nowMs, busyNs);
    return active_;
  }
  if (active_ > 1 && load <= tuning_.shrinkBusy * (active_ - 1)) --active_;
  BeginWindow(nowMs, busyNs);
  return active_;
}

}  // namespace strova::playback
