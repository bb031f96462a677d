// How many decode threads get channels, step by step: grows at once on late frames and on
// threads near full, to the need at a window's end, shrinks one thread a window and only
// well below the target, never beyond the pool.
#include "playback/active_thread_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace strova::playback {
namespace {

// The defaults: a 500 ms window, 55 % of a processor per thread, 80 % high mark, 40 % shrink
// mark, 100 ms for a growth to settle.
struct Step {
  uint32_t nowMs;
  double busyMs;  // all threads' work so far
  uint64_t late;  // late frames so far
  int active;     // what the policy says after this step
};

struct PolicyCase {
  const char* name;
  int pool;
  int initial;
  std::vector<Step> steps;
};

uint64_t Ns(double ms) { return static_cast<uint64_t>(ms * 1e6); }

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class ActiveThreadPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ActiveThreadPolicyTable, SaysTheCountOfEveryStep) {
  const PolicyCase& c = GetParam();
  ActiveThreadPolicy policy(c.pool, c.initial);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    EXPECT_EQ(policy.Update(s.nowMs, Ns(s.busyMs), s.late), s.active) << "step " << i << " at " << s.nowMs;
    EXPECT_EQ(policy.Active(), s.active);
  }
}

const uint32_t kNearWrap = 0xFFFFFF00u;

INSTANTIATE_TEST_SUITE_P(
    Steps, ActiveThreadPolicyTable,
    ::testing::Values(
        // 32 CIF channels take about a fifth of a processor: one thread, window after window.
        PolicyCase{"LightLoadStaysOnOneThread", 8, 1,
                   {{0, 0, 0, 1}, {250, 50, 0, 1}, {500, 100, 0, 1}, {1000, 200, 0, 1},
                    {1500, 350, 0, 1}}},
        // 1.3 processors on two threads: below the high mark (1.6), so nothing before the
        // window ends, then ceil(1.3 / 0.55) = 3.
        PolicyCase{"GrowsToTheNeedWhenTheWindowEnds", 8, 2,
                   {{0, 0, 0, 2}, {250, 325, 0, 2}, {499, 648.7, 0, 2}, {500, 650, 0, 3}}},
        // 0.9 of a processor on one thread after 100 ms: above 0.8, grown at once; then the
        // two are near full (2.3 > 1.6) once the growth has settled: ceil(2.3 / 0.55) = 5.
        PolicyCase{"GrowsAtOnceWhenTheThreadsAreNearFull", 8, 1,
                   {{0, 0, 0, 1}, {50, 50, 0, 1}, {100, 90, 0, 2}, {150, 200, 0, 2},
                    {250, 435, 0, 5}}},
        // A late frame: one more thread at once; late frames within 100 ms of a growth are the
        // old deal's and are let pass; the next one after that grows again.
        PolicyCase{"ALateFrameGrowsOneThreadAtOnce", 8, 1,
                   {{0, 0, 0, 1}, {10, 1, 1, 2}, {50, 2, 2, 2}, {110, 3, 2, 2}, {120, 3, 3, 3},
                    {121, 3, 3, 3}}},
        // Late frames counted before the first call are late too.
        PolicyCase{"LateFramesBeforeTheFirstCallCount", 4, 1, {{7, 0, 2, 2}, {8, 0, 2, 2}}},
        // Nothing to do: one thread fewer per window, never sooner.
        PolicyCase{"ShrinksOneThreadPerWindow", 8, 4,
                   {{0, 0, 0, 4}, {400, 0, 0, 4}, {499, 0, 0, 4}, {500, 0, 0, 3}, {900, 0, 0, 3},
                    {1000, 0, 0, 2}, {1499, 0, 0, 2}, {1500, 0, 0, 1}, {2000, 0, 0, 1},
                    {9000, 0, 0, 1}}},
        // A processor's worth on three threads: two would be at 50 %, above the 40 % shrink
        // mark, so three stay. At 0.7 two are enough (35 %), and then one would be above the
        // target, so two stay: no flip between counts.
        PolicyCase{"ShrinksOnlyWellBelowTheTarget", 8, 3,
                   {{0, 0, 0, 3}, {500, 500, 0, 3}, {1000, 1000, 0, 3}, {1500, 1350, 0, 2},
                    {2000, 1700, 0, 2}, {2500, 2050, 0, 2}}},
        // Ten processors' worth on a pool of three: three, and late frames add none.
        PolicyCase{"NeverBeyondThePool", 3, 1,
                   {{0, 0, 0, 1}, {100, 1000, 0, 3}, {300, 3000, 5, 3}, {600, 6000, 9, 3}}},
        PolicyCase{"APoolOfOneStaysAtOne", 1, 1,
                   {{0, 0, 0, 1}, {100, 1000, 1, 1}, {600, 6000, 2, 1}}},
        // The start is clamped into the pool.
        PolicyCase{"TheStartIsWithinThePool", 4, 9, {{0, 0, 0, 4}}},
        PolicyCase{"TheStartIsAtLeastOne", 4, 0, {{0, 0, 0, 1}}},
        // The millisecond count wraps inside a window.
        PolicyCase{"TheTickCountWraps", 8, 2,
                   {{kNearWrap, 0, 0, 2}, {kNearWrap + 499, 0, 0, 2}, {kNearWrap + 500, 0, 0, 1},
                    {kNearWrap + 600, 0, 1, 2}}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace strova::playback
