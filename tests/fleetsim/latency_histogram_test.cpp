#include "latency_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace strova::fleetsim {
namespace {

TEST(LatencyHistogram, QuantilesOfSmallSetsAreExact) {
  struct Case {
    std::vector<uint64_t> samples;
    double fraction;
    uint64_t expected;
  };
  const Case cases[] = {
      {{}, 0.5, 0},
      {{7}, 0.5, 7},
      {{7}, 0.99, 7},
      {{1, 2, 3, 4, 5}, 0.5, 3},
      {{5, 4, 3, 2, 1}, 0.5, 3},  // order does not matter
      {{1, 2, 3, 4}, 0.5, 2},     // the lower middle: half the samples at or below
      {{1, 2, 3, 4}, 0.0, 1},
      {{1, 2, 3, 4}, 1.0, 4},
      {{10, 10, 10, 50}, 0.75, 10},
      {{10, 10, 10, 50}, 0.99, 50},
  };
  for (const auto& c : cases) {
    LatencyHistogram h;
    for (const uint64_t s : c.samples) h.Add(s);
    EXPECT_EQ(h.Quantile(c.fraction), c.expected) << c.samples.size() << " samples, " << c.fraction;
    EXPECT_EQ(h.count(), c.samples.size());
  }
}

// Against the sorted samples: within the bucket width (1/32 of the value) and never above
// the largest sample.
TEST(LatencyHistogram, LargeValuesStayWithinAThirtySecondOfTheExactQuantile) {
  std::mt19937_64 random(12345);
  // Milliseconds to seconds, spread over several powers of two, with a long tail.
  std::lognormal_distribution<double> spread(std::log(3000.0), 1.5);
  std::vector<uint64_t> samples;
  LatencyHistogram h;
  for (int i = 0; i < 20000; ++i) {
    const auto v = static_cast<uint64_t>(spread(random)) + 1;
    samples.push_back(v);
    h.Add(v);
  }
  std::sort(samples.begin(), samples.end());
  for (const double f : {0.01, 0.5, 0.9, 0.99, 0.999}) {
    const uint64_t exact =
        samples[static_cast<size_t>(std::ceil(f * static_cast<double>(samples.size()))) - 1];
    const uint64_t got = h.Quantile(f);
    EXPECT_GE(got, exact) << f;
    EXPECT_LE(static_cast<double>(got - exact), static_cast<double>(exact) / 32.0 + 1) << f;
  }
  EXPECT_EQ(h.max(), samples.back());
  EXPECT_EQ(h.Quantile(1.0), samples.back());
}

TEST(LatencyHistogram, HoursAndMoreLandInTheLastBucketWithoutHarm) {
  LatencyHistogram h;
  h.Add(1);
  h.Add(UINT64_MAX);
  EXPECT_EQ(h.Quantile(0.5), 1u);
  EXPECT_EQ(h.Quantile(1.0), UINT64_MAX);
}

}  // namespace
}  // namespace strova::fleetsim
