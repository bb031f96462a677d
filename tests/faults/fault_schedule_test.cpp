// The relay's fault schedule: the shares it is given, the same decisions for a seed whatever
// the timing, delay and jitter within their bounds, and a capped link's spacing and queue.
#include <gtest/gtest.h>

#include <vector>

#include "fault_schedule.h"

namespace {

using strova::faults::Decision;
using strova::faults::Fate;
using strova::faults::FaultSchedule;
using strova::faults::kIpUdpHeaderBytes;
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
    const Decision d = schedule.Decide(faults, 1'000'000, 100);
    if (d.fate == Fate::kLost) {
      ++dropped;
      continue;
    }
    ASSERT_EQ(d.fate, Fate::kForwarded);
    if (d.dueUs == 1'025'000) {
      ++held;
    } else {
      EXPECT_EQ(d.dueUs, 1'005'000u);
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

// Indexes of the datagrams lost to the loss share, for arrivals `stepUs` apart.
std::vector<int> LostIndexes(uint64_t seed, const PathFaults& faults, uint64_t stepUs) {
  FaultSchedule schedule(seed);
  std::vector<int> lost;
  for (int i = 0; i < 2000; ++i) {
    const Decision d = schedule.Decide(faults, 1000 + i * stepUs, 1000);
    EXPECT_NE(d.fate, Fate::kQueueFull);
    if (d.fate == Fate::kLost) lost.push_back(i);
  }
  return lost;
}

TEST(FaultSchedule, LossDependsOnTheSeedAndTheOrderAloneNotOnTiming) {
  const PathFaults plain{5, 0, 0, 0, 20};
  const std::vector<int> lost = LostIndexes(7, plain, 1000);
  EXPECT_NEAR(static_cast<double>(lost.size()), 100.0, 40.0);
  // Other arrival times, delay, jitter, reordering and a cap with room: the same datagrams.
  PathFaults busy{5, 30, 40, 10, 20, 20'000, 0};
  EXPECT_EQ(LostIndexes(7, busy, 1000), lost);
  EXPECT_EQ(LostIndexes(7, busy, 3), lost);
  EXPECT_EQ(LostIndexes(7, plain, 250'000), lost);
  EXPECT_NE(LostIndexes(8, plain, 1000), lost);
}

TEST(FaultSchedule, ASeedGivesTheSameDecisionsAndAnotherSeedOthers) {
  const PathFaults faults{30, 10, 0, 7, 20, 5000, 4};
  auto run = [&](uint64_t seed) {
    FaultSchedule schedule(seed);
    std::vector<std::pair<Fate, uint64_t>> out;
    for (int i = 0; i < 500; ++i) {
      const Decision d = schedule.Decide(faults, static_cast<uint64_t>(i) * 700, 600);
      out.emplace_back(d.fate, d.dueUs);
    }
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

struct DelayCase {
  uint32_t delayMs, jitterMs;
};

class ScheduleDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ScheduleDelay, StaysWithinDelayAndJitterAndReachesBothEnds) {
  const DelayCase c = GetParam();
  FaultSchedule schedule(3);
  const PathFaults faults{0, 0, c.delayMs, c.jitterMs, 0};
  const uint64_t now = 500'000;
  const uint64_t low = now + c.delayMs * 1000ull, high = low + c.jitterMs * 1000ull;
  uint64_t least = UINT64_MAX, most = 0;
  for (int i = 0; i < 5000; ++i) {
    const Decision d = schedule.Decide(faults, now, 200);
    ASSERT_EQ(d.fate, Fate::kForwarded);
    ASSERT_GE(d.dueUs, low);
    ASSERT_LE(d.dueUs, high);
    least = std::min(least, d.dueUs);
    most = std::max(most, d.dueUs);
  }
  // The draws spread over the whole range, not a part of it.
  EXPECT_LE(least, low + c.jitterMs * 10ull);
  EXPECT_GE(most, high - c.jitterMs * 10ull);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ScheduleDelay,
                         ::testing::Values(DelayCase{0, 0}, DelayCase{40, 0}, DelayCase{2, 3},
                                           DelayCase{20, 5}, DelayCase{100, 50}));

// A capped link: arrivals and what becomes of each.
struct Arrival {
  uint64_t atUs;
  Fate fate;
  uint64_t dueUs;  // when forwarded
};

struct LinkCase {
  const char* label;
  uint32_t kbps, queue, delayMs;
  size_t payload;
  std::vector<Arrival> arrivals;
};

class CappedLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(CappedLink, SpacesDatagramsAtTheRateAndDropsTheNewcomerAtAFullQueue) {
  const LinkCase c = GetParam();
  FaultSchedule schedule(11);
  PathFaults faults;
  faults.delayMs = c.delayMs;
  faults.bandwidthKbps = c.kbps;
  faults.queueDatagrams = c.queue;
  for (size_t i = 0; i < c.arrivals.size(); ++i) {
    const Arrival& a = c.arrivals[i];
    const Decision d = schedule.Decide(faults, a.atUs, c.payload);
    EXPECT_EQ(d.fate, a.fate) << "datagram " << i;
    if (a.fate == Fate::kForwarded) {
      EXPECT_EQ(d.dueUs, a.dueUs) << "datagram " << i;
    }
  }
}

constexpr size_t kOneMsAt1000Kbps = 125 - kIpUdpHeaderBytes;  // 1000 bits on the wire
constexpr Fate kOn = Fate::kForwarded, kFull = Fate::kQueueFull;

INSTANTIATE_TEST_SUITE_P(
    Cases, CappedLink,
    ::testing::Values(
        // A burst leaves 1 ms apart; after a pause the link is idle again.
        LinkCase{"Spacing", 1000, 0, 0, kOneMsAt1000Kbps,
                 {{0, kOn, 1000}, {0, kOn, 2000}, {0, kOn, 3000}, {100, kOn, 4000},
                  {10'000, kOn, 11'000}}},
        // The delay comes on top of the time on the link.
        LinkCase{"SpacingThenDelay", 1000, 0, 40, kOneMsAt1000Kbps,
                 {{0, kOn, 41'000}, {0, kOn, 42'000}, {20'000, kOn, 61'000}}},
        // Ten times the rate, ten times closer.
        LinkCase{"FasterLink", 10'000, 0, 0, kOneMsAt1000Kbps,
                 {{0, kOn, 100}, {0, kOn, 200}, {0, kOn, 300}}},
        // Three held at most: the fourth and fifth of a burst are dropped; once the first is
        // off the link there is room for one more, behind the others.
        LinkCase{"DropTail", 1000, 3, 0, kOneMsAt1000Kbps,
                 {{0, kOn, 1000}, {0, kOn, 2000}, {0, kOn, 3000}, {0, kFull, 0}, {500, kFull, 0},
                  {1000, kOn, 4000}, {1000, kFull, 0}, {4000, kOn, 5000}, {4000, kOn, 6000}}},
        // A queue of one: only the datagram on the link.
        LinkCase{"QueueOfOne", 1000, 1, 0, kOneMsAt1000Kbps,
                 {{0, kOn, 1000}, {999, kFull, 0}, {1000, kOn, 2000}}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Departure order against arrival order, for arrivals at uneven times.
std::vector<uint64_t> Dues(const PathFaults& faults) {
  FaultSchedule schedule(5);
  std::vector<uint64_t> dues;
  uint64_t now = 0;
  for (int i = 0; i < 3000; ++i) {
    now += static_cast<uint64_t>((i * 7919) % 1500);
    const Decision d = schedule.Decide(faults, now, static_cast<size_t>(200 + (i * 31) % 1200));
    if (d.fate == Fate::kForwarded) dues.push_back(d.dueUs);
  }
  return dues;
}

bool InOrder(const std::vector<uint64_t>& dues) {
  for (size_t i = 1; i < dues.size(); ++i) {
    if (dues[i] < dues[i - 1]) return false;
  }
  return true;
}

TEST(FaultSchedule, KeepsTheOrderWithoutJitterOrReordering) {
  EXPECT_TRUE(InOrder(Dues(PathFaults{2, 0, 40, 0, 20})));
  EXPECT_TRUE(InOrder(Dues(PathFaults{0, 0, 25, 0, 20, 8000, 16})));
  // The check itself can fail: jitter and holding back do reorder.
  EXPECT_FALSE(InOrder(Dues(PathFaults{0, 0, 40, 10, 20})));
  EXPECT_FALSE(InOrder(Dues(PathFaults{0, 10, 40, 0, 20})));
}

}  // namespace
