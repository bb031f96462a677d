/*
 * Pins what callers rely on in the platform clocks: the performance counter never runs backwards,
 * its frequency stays fixed, null outputs are refused, and a sleep spans its time on the tick
 * count.
 */
#include "platform/tick_clock.h"

#include <gtest/gtest.h>

namespace strova::platform {
namespace {

TEST(TickClock, PerformanceCounterIsMonotonicWithFixedFrequency) {
  int64_t f1 = 0, f2 = 0;
  ASSERT_TRUE(QueryPerformanceFrequency(&f1));
  ASSERT_TRUE(QueryPerformanceFrequency(&f2));
  EXPECT_GT(f1, 0);
  EXPECT_EQ(f1, f2);
  int64_t previous = 0;
  ASSERT_TRUE(QueryPerformanceCounter(&previous));
  for (int i = 0; i < 1000; ++i) {
    int64_t now = 0;
    QueryPerformanceCounter(&now);
    EXPECT_GE(now, previous);
    previous = now;
  }
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

TEST(TickClock, SleepLastsAtLeastItsTimeOnTheTickCount) {
  const uint32_t before = GetTickCount();
  Sleep(30);
  // Difference, not comparison: the tick count wraps.
  const uint32_t elapsed = GetTickCount() - before;
  // One millisecond of slack under the 30 slept; the wide upper bound leaves room for a busy
  // machine.
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
}  // namespace strova::platform
