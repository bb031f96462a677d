#pragma once
// The DC predictor's division by the DC scaler, truncating toward zero, without a divide
// instruction: multiplication by ceil(2^20 / s) and a shift is exact for magnitudes up
// to 2^20 / s, far above the largest the predictor meets (2048 + 23 for scalers <= 46).
#include <array>
#include <cstdint>

namespace strova::decoder {

inline constexpr int kDcScalerLimit = 64;  // scalers 1..63
inline constexpr int kDcDivisionShift = 20;

inline constexpr std::array<uint32_t, kDcScalerLimit> kDcScalerReciprocals = [] {
  std::array<uint32_t, kDcScalerLimit> r{};
  for (int s = 1; s < kDcScalerLimit; ++s) r[s] = ((1u << kDcDivisionShift) + s - 1) / s;
  return r;
}();

// value / scaler for |value| * scaler <= 2^20 and 1 <= scaler < 64.
inline int DivideByDcScaler(int value, int scaler) {
  const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
  const int quotient = static_cast<int>((magnitude * kDcScalerReciprocals[scaler]) >>
                                        kDcDivisionShift);
  return value < 0 ? -quotient : quotient;
}

}  // namespace strova::decoder
