/*
 * Turns performance-counter readings into microseconds that never decrease, and serves the
 * process-wide clock built on them. Each reading converts the counter with a cached frequency,
 * then raises a shared maximum, so a late or lower result gives way to the highest one returned so
 * far. The test offset is added after that step, outside the clock object.
 */
#include "core/monotonic_clock.h"

#include "platform/tick_clock.h"

namespace strova::core {
namespace {

int64_t PerformanceCounter() {
  int64_t c = 0;
  platform::QueryPerformanceCounter(&c);
  return c;
}

int64_t PerformanceFrequency() {
  int64_t f = 0;
  platform::QueryPerformanceFrequency(&f);
  return f;
}

MonotonicClock g_libraryClock(&PerformanceCounter, &PerformanceFrequency);
std::atomic<uint64_t> g_testOffset{0};

}  // namespace

uint64_t MonotonicClock::CounterToMicroseconds(uint64_t counter, uint64_t frequency) {
  if (frequency == 0) return 0;
  // Splitting off whole seconds keeps the products small. 25,000,005 ticks at 10,000,000 per
  // second give 2 * 1,000,000 + 5,000,005 * 1,000,000 / 10,000,000 = 2,500,000, with the fraction
  // cut off.
  return (counter / frequency) * 1'000'000u + (counter % frequency) * 1'000'000u / frequency;
}

uint64_t MonotonicClock::NowMicroseconds() {
  uint64_t frequency = cachedFrequency_.load(std::memory_order_acquire);
  if (frequency == 0) {
    const int64_t read = frequency_();
    // A reading of zero or less is stored as 1, because 0 in the cache means "not read yet".
    frequency = read > 0 ? static_cast<uint64_t>(read) : 1;
    uint64_t expected = 0;
    // First reader wins; every later reading uses the same frequency.
    if (!cachedFrequency_.compare_exchange_strong(expected, frequency)) frequency = expected;
  }
  const int64_t raw = counter_();
  const uint64_t now = CounterToMicroseconds(raw > 0 ? static_cast<uint64_t>(raw) : 0, frequency);
  uint64_t last = last_.load(std::memory_order_relaxed);
  // Compare with the last result and store as one step: a slower thread never pulls it back.
  while (now > last) {
    if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return now;
  }
  return last;
}

uint64_t LibraryClockMicroseconds() {
  return g_libraryClock.NowMicroseconds() + g_testOffset.load(std::memory_order_relaxed);
}

uint32_t LibraryClockMilliseconds() {
  return static_cast<uint32_t>(LibraryClockMicroseconds() / 1000);
}

void AdvanceLibraryClockForTesting(uint64_t microseconds) {
  g_testOffset.fetch_add(microseconds, std::memory_order_relaxed);
}

}  // namespace strova::core
