#pragma once
// The library's clock: microseconds from the performance counter, never going backwards.
#include <atomic>
#include <cstdint>

namespace strova::core {

class MonotonicClock {
 public:
  using CounterSource = int64_t (*)();
  using FrequencySource = int64_t (*)();

  MonotonicClock(CounterSource counter, FrequencySource frequency)
      : counter_(counter), frequency_(frequency) {}

  // (c / f) * 1,000,000 + (c mod f) * 1,000,000 / f, or the last result if that was larger.
  // Safe to call from several threads.
  uint64_t NowMicroseconds();

  // The same formula alone, for a counter value and a frequency.
  static uint64_t CounterToMicroseconds(uint64_t counter, uint64_t frequency);

 private:
  CounterSource counter_;
  FrequencySource frequency_;
  std::atomic<uint64_t> cachedFrequency_{0};  // read on the first reading only
  std::atomic<uint64_t> last_{0};
};

// The process-wide clock on the performance counter.
uint64_t LibraryClockMicroseconds();
// Milliseconds, low 32 bits: wraps after about 49.7 days; compare readings by difference.
uint32_t LibraryClockMilliseconds();

// Moves the process-wide clock forward (tests of long time-outs; never backwards).
void AdvanceLibraryClockForTesting(uint64_t microseconds);

}  // namespace strova::core
