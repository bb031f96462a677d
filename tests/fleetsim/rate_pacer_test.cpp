#include "rate_pacer.h"

#include <gtest/gtest.h>

namespace strova::fleetsim {
namespace {

TEST(RatePacer, EventsComeAtTheRateWithoutDrift) {
  struct Case {
    uint32_t rate;
    uint64_t elapsed_us;
    uint64_t due;
  };
  const Case cases[] = {
      {10, 0, 1},  // the first at the start
      {10, 99'999, 1},
      {10, 100'000, 2},
      {10, 1'000'000, 11},
      {3, 1'000'000, 4},  // 0, 1/3, 2/3 and 1 s
      {1000, 999, 1},
      {1000, 1000, 2},
      {1'000'000, 10, 11},
      {7, 3'600'000'000, 7 * 3600 + 1},  // an hour at a rate that does not divide a second
      {0, 5'000'000, 0},
  };
  for (const auto& c : cases) {
    const RatePacer pacer(c.rate, 1'000'000);
    EXPECT_EQ(pacer.Due(1'000'000 + c.elapsed_us), c.due) << c.rate << " at " << c.elapsed_us;
    EXPECT_EQ(pacer.Due(999'999), 0u) << "before the start";
  }
}

TEST(RatePacer, TakenEventsAreNotDueAgainAndTheNextTimeIsExact) {
  RatePacer pacer(4, 0);  // one every 250 ms
  EXPECT_EQ(pacer.Due(600'000), 3u);
  pacer.Take(3);
  EXPECT_EQ(pacer.Due(600'000), 0u);
  EXPECT_EQ(pacer.NextDueTime(), 750'000u);
  EXPECT_EQ(pacer.Due(749'999), 0u);
  EXPECT_EQ(pacer.Due(750'000), 1u);
  EXPECT_EQ(RatePacer(0, 0).NextDueTime(), UINT64_MAX);
  RatePacer third(3, 0);
  third.Take(1);
  // 333,333.3 µs: the first microsecond at which it is due.
  EXPECT_EQ(third.NextDueTime(), 333'334u);
  EXPECT_EQ(third.Due(333'333), 0u);
  EXPECT_EQ(third.Due(333'334), 1u);
}

}  // namespace
}  // namespace strova::fleetsim
