#pragma once
// Events at a steady rate from a start time: how many are due by now and not yet taken, and
// when the next one comes. Integer arithmetic, so a long run does not drift.
#include <cstdint>

namespace strova::fleetsim {

class RatePacer {
 public:
  RatePacer() = default;
  // `per_second` 0 never makes anything due.
  RatePacer(uint32_t per_second, uint64_t start_us) : rate_(per_second), start_us_(start_us) {}

  uint64_t Due(uint64_t now_us) const;
  void Take(uint64_t count) { taken_ += count; }
  uint64_t taken() const { return taken_; }
  // When the next event not yet taken is due; UINT64_MAX at rate 0.
  uint64_t NextDueTime() const;

 private:
  uint32_t rate_ = 0;
  uint64_t start_us_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace strova::fleetsim
