#include "latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace strova::fleetsim {

int LatencyHistogram::BucketOf(uint64_t value) {
  if (value < kExactBelow) return static_cast<int>(value);
  // value has `width` significant bits, width >= kSubBits + 2; keep the top kSubBits + 1.
  const int width = 64 - std::countl_zero(value);
  const int power = width - (kSubBits + 1);  // 1 for values 64..127
  if (power > kPowers) return kBuckets - 1;
  const uint64_t top = value >> power;  // kSub .. 2*kSub-1
  return kExactBelow + (power - 1) * kSub + static_cast<int>(top - kSub);
}

uint64_t LatencyHistogram::BucketTop(int bucket) {
  if (bucket < kExactBelow) return static_cast<uint64_t>(bucket);
  const int power = (bucket - kExactBelow) / kSub + 1;
  const uint64_t top = static_cast<uint64_t>((bucket - kExactBelow) % kSub + kSub);
  return ((top + 1) << power) - 1;
}

void LatencyHistogram::Add(uint64_t microseconds) {
  ++buckets_[static_cast<size_t>(BucketOf(microseconds))];
  ++count_;
  max_ = std::max(max_, microseconds);
}

uint64_t LatencyHistogram::Quantile(double fraction) const {
  if (count_ == 0) return 0;
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  const uint64_t rank = std::max<uint64_t>(
      1, static_cast<uint64_t>(std::ceil(clamped * static_cast<double>(count_))));
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += buckets_[static_cast<size_t>(b)];
    // The last bucket has no top of its own: everything too large for the others.
    if (seen >= rank) return b == kBuckets - 1 ? max_ : std::min(BucketTop(b), max_);
  }
  return max_;
}

}  // namespace strova::fleetsim
