#pragma once
// The inverse transform of a dequantised block, in the cheapest form its coefficients
// allow: they are known to end at scan position `used` - 1 of the zigzag scan, and the
// first kTopLeftScanPositions positions of that scan all lie in the top-left 4 x 4.
#include <cstdint>

#include "decoder/dsp/dsp_table.h"

namespace strova::decoder {

inline constexpr int kTopLeftScanPositions = 10;

// used: the count of zigzag positions read (coefficient reading's result); anything else
// (an invalid code's result among them) takes the full transform.
inline void TransformBlock(const DspTable& dsp, int16_t* block, int used) {
  if (used > 0 && used <= kTopLeftScanPositions) {
    dsp.idct_top_left(block);
  } else {
    dsp.idct(block);
  }
}

}  // namespace strova::decoder
