// The relay's fault schedule: the shares it is given, and the same decisions for a seed.
#include <gtest/gtest.h>

#include <vector>

#include "fault_schedule.h"

namespace {

using strova::faults::FaultSchedule;
using strova::faults::PathFaults;

struct ShareCase {
  uint32_t loss, reorder;
};

class ScheduleShares : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ScheduleShares, DropsAndHoldsBackTheGivenShares) {
  const ShareCase share = GetParam();
  FaultSchedule schedule(42);
  const PathFaults faults{share.loss, share.reorder, 5, 0, 20};
  constexpr int kDatagrams = 20000;
  int dropped = 0, held = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    const auto due = schedule.Decide(faults, 1000);
    if (!due) {
      ++dropped;
      continue;
    }
    if (*due == 1025) {
      ++held;
    } else {
      EXPECT_EQ(*due, 1005u);
    }
  }
  const double droppedShare = 100.0 * dropped / kDatagrams;
  const double heldShare = 100.0 * held / (kDatagrams - dropped);
  EXPECT_NEAR(droppedShare, share.loss, 1.0);
  if (share.loss < 100) {
    EXPECT_NEAR(heldShare, share.reorder, 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, ScheduleShares,
                         ::testing::Values(ShareCase{0, 0}, ShareCase{10, 10}, ShareCase{30, 5},
                                           ShareCase{100, 0}));

TEST(FaultSchedule, ASeedGivesTheSameDecisionsAndAnotherSeedOthers) {
  const PathFaults faults{30, 10, 0, 7, 20};
  auto run = [&](uint64_t seed) {
    FaultSchedule schedule(seed);
    std::vector<int64_t> out;
    for (int i = 0; i < 500; ++i) {
      const auto due = schedule.Decide(faults, static_cast<uint64_t>(i));
      out.push_back(due ? static_cast<int64_t>(*due) : -1);
    }
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

TEST(FaultSchedule, JitterStaysWithinItsBound) {
  FaultSchedule schedule(3);
  const PathFaults faults{0, 0, 2, 3, 0};
  bool sawLow = false, sawHigh = false;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t due = *schedule.Decide(faults, 100);
    ASSERT_GE(due, 102u);
    ASSERT_LE(due, 105u);
    sawLow |= due == 102;
    sawHigh |= due == 105;
  }
  EXPECT_TRUE(sawLow && sawHigh);
}

}  // namespace
