#pragma once
// The inverse transform of a block whose only non-zero value is its DC, D: every output is
// (D + 4) >> 3 (the row pass gives 8D exactly, the column pass rounds (8D + 32) >> 6).
// Equal to the full transform's result for every |D| <= 2048, so it can stand in for it.
#include <cstdint>

namespace strova::decoder {

inline void TransformDcOnly(int16_t* block, int dc) {
  const int16_t value = static_cast<int16_t>((dc + 4) >> 3);
  for (int i = 0; i < 64; ++i) block[i] = value;
}

}  // namespace strova::decoder
