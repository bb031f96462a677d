/*
 * Checks how a tick counter is turned into microseconds and that a clock does not report less than
 * it did before. Most tests swap the hardware counter for fake functions: a test stores a value in
 * a global, then reads the clock. The last test uses the library's own clock, which a test can
 * push forward.
 */
#include "core/monotonic_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace strova::core {
namespace {

TEST(MonotonicClock, FormulaIsExactWhereTheNaiveProductWouldOverflow) {
  struct Case {
    uint64_t counter, frequency, micros;
  };
  // Results are rounded down. 3'579'545 + 3'579'544 ticks are one whole second and 999'999.7
  // microseconds, hence 1'999'999.
  const Case cases[] = {
      {0, 1'000'000'000, 0},
      {999, 1'000'000'000, 0},            // below one microsecond
      {1'000, 1'000'000'000, 1},
      {3'579'545, 3'579'545, 1'000'000},  // one second of an ACPI timer
      {3'579'546, 3'579'545, 1'000'000},
      {3'579'545 + 3'579'544, 3'579'545, 1'999'999},
      // 10^19 ticks of a 10 MHz counter: counter x 10^6 does not fit 64 bits
      {10'000'000'000'000'000'000ull, 10'000'000, 1'000'000'000'000'000'000ull},
      {18'446'744'073'709'551'615ull, 1'000'000'000, 18'446'744'073'709'551ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MonotonicClock::CounterToMicroseconds(c.counter, c.frequency), c.micros)
        << c.counter << " / " << c.frequency;
  }
}

// The fakes are plain functions, so their state lives in globals; it is atomic because one test
// writes the counter while four threads read it.
std::atomic<int64_t> g_fakeCounter{0};
std::atomic<int> g_frequencyReads{0};
int64_t FakeCounter() { return g_fakeCounter.load(); }
int64_t FakeFrequency() {
  ++g_frequencyReads;
  return 1'000'000;  // one tick per microsecond
}

TEST(MonotonicClock, NeverGoesBackwardsAndReadsTheFrequencyOnce) {
  g_frequencyReads = 0;
  MonotonicClock clock(&FakeCounter, &FakeFrequency);
  g_fakeCounter = 5000;
  EXPECT_EQ(clock.NowMicroseconds(), 5000u);
  g_fakeCounter = 4000;  // a counter that steps back (another core's counter)
  EXPECT_EQ(clock.NowMicroseconds(), 5000u);
  g_fakeCounter = 7000;
  EXPECT_EQ(clock.NowMicroseconds(), 7000u);
  // Taken as unsigned, -1 would be the largest value there is, and the clock would stay stuck
  // there.
  g_fakeCounter = -1;
  EXPECT_EQ(clock.NowMicroseconds(), 7000u);
  EXPECT_EQ(g_frequencyReads.load(), 1);
}

TEST(MonotonicClock, ConcurrentReadersSeeANonDecreasingSequence) {
  MonotonicClock clock(&FakeCounter, &FakeFrequency);
  g_fakeCounter = 0;
  std::atomic<bool> ok{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      uint64_t previous = 0;
      for (int i = 0; i < 20000; ++i) {
        const uint64_t now = clock.NowMicroseconds();
        if (now < previous) ok = false;
        previous = now;
      }
    });
  }
  std::thread writer([] {
    // Jitters around a rising value, as per-core counters can.
    for (int64_t i = 0; i < 20000; ++i) g_fakeCounter = i * 3 - (i % 5) * 7;
  });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(ok.load());
}

TEST(MonotonicClock, LibraryClockAdvancesAndTestOffsetMovesItForward) {
  const uint64_t a = LibraryClockMicroseconds();
  const uint64_t b = LibraryClockMicroseconds();
  EXPECT_GE(b, a);
  const uint32_t beforeMs = LibraryClockMilliseconds();
  AdvanceLibraryClockForTesting(30'000'000);
  const uint32_t afterMs = LibraryClockMilliseconds();
  // The unsigned difference stays right even if the millisecond count wraps between the two reads.
  EXPECT_GE(afterMs - beforeMs, 30'000u);
}

}  // namespace
}  // namespace strova::core
