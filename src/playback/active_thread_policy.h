#pragma once
// How many of the decode threads get channels, from the load they measured: enough that each
// stays well below a whole processor, since every extra thread costs sleeps, wake-ups and cold
// caches on every frame it takes. Grows at once when frames are late or the threads are near
// full, shrinks one thread per window at most. No threads and no clock of its own: it is told
// the time.
#include <cstdint>

namespace strova::playback {

class ActiveThreadPolicy {
 public:
  struct Tuning {
    // The span the load is averaged over before the count may shrink, or grow to the need.
    uint32_t windowMs = 500;
    // The share of a processor each active thread is meant to be busy, at most.
    double targetBusy = 0.55;
    // Above this share per thread the threads are overloaded: grow before the window ends.
    double highBusy = 0.80;
    // One thread fewer only when the others would stay below this share (below targetBusy,
    // so that a load near a boundary does not flip the count every window).
    double shrinkBusy = 0.40;
    // After a growth, the time the new deal gets to take effect before the next: frames that
    // were late under the old count say nothing about the new one.
    uint32_t settleMs = 100;
  };

  // `poolSize` threads exist (at least 1); `initial` of them start active.
  ActiveThreadPolicy(int poolSize, int initial, const Tuning& tuning);
  ActiveThreadPolicy(int poolSize, int initial) : ActiveThreadPolicy(poolSize, initial, Tuning{}) {}

  // Told at any time, from a wrapping millisecond count: the time the threads have spent
  // working so far (ns, all of them together) and the frames taken late so far. Both only
  // grow. Returns the count of active threads from now on, 1 to the pool size.
  int Update(uint32_t nowMs, uint64_t busyNs, uint64_t lateFrames);

  int Active() const { return active_; }
  int PoolSize() const { return poolSize_; }

 private:
  // The processors' worth of work the threads needed since the window began.
  double LoadSince(uint32_t nowMs, uint64_t busyNs) const;
  int NeedFor(double load) const;
  void Grow(int to, uint32_t nowMs, uint64_t busyNs);
  void BeginWindow(uint32_t nowMs, uint64_t busyNs);

  int poolSize_;
  int active_;
  Tuning tuning_;
  bool started_ = false;
  uint32_t windowStartMs_ = 0;
  uint64_t windowStartBusyNs_ = 0;
  uint64_t lateSeen_ = 0;
  bool grown_ = false;
  uint32_t grownAtMs_ = 0;
};

}  // namespace strova::playback
