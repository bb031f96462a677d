#pragma once
// Latencies in microseconds, kept in fixed log-linear buckets: exact below 64 µs, within
// 1/32 (about 3 %) of the true value above, up to about two hours. Adding a sample never
// allocates, so a run of any length costs the same memory.
#include <array>
#include <cstdint>

namespace strova::fleetsim {

class LatencyHistogram {
 public:
  void Add(uint64_t microseconds);
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The smallest bucket value v with at least `fraction` of the samples at or below it,
  // 0 without samples; fraction 0.5 is the median, 0.99 the 99th percentile.
  uint64_t Quantile(double fraction) const;

 private:
  static constexpr int kSubBits = 5;  // 32 sub-buckets per power of two
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kExactBelow = 2 * kSub;  // values under 64 have a bucket each
  static constexpr int kPowers = 32 - kSubBits;
  static constexpr int kBuckets = kExactBelow + kPowers * kSub;

  static int BucketOf(uint64_t value);
  // The largest value that falls into the bucket.
  static uint64_t BucketTop(int bucket);

  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace strova::fleetsim
