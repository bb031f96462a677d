#include "rate_pacer.h"

namespace strova::fleetsim {

uint64_t RatePacer::Due(uint64_t now_us) const {
  if (rate_ == 0 || now_us < start_us_) return 0;
  // Event k (from 0) is due at start + k / rate seconds.
  const uint64_t reached = (now_us - start_us_) * rate_ / 1'000'000 + 1;
  return reached > taken_ ? reached - taken_ : 0;
}

uint64_t RatePacer::NextDueTime() const {
  if (rate_ == 0) return UINT64_MAX;
  return start_us_ + (taken_ * 1'000'000 + rate_ - 1) / rate_;
}

}  // namespace strova::fleetsim
