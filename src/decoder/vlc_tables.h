#pragma once
// The macroblock-layer code tables (equal to the standard's) and small fixed tables.
#include <cstdint>

namespace strova::decoder {

struct VlcEntry {
  int8_t length;  // 0: no code
  int16_t value;  // -1 with length 0
};

// MCBPC values hold the mode in bits 0-2 and cbpc in bits 4-5.
extern const VlcEntry* const kIntraMcbpc;  // indexed by the next 6 bits
extern const VlcEntry* const kInterMcbpc;  // indexed by the next 9 bits
extern const VlcEntry* const kCbpy;        // indexed by the next 6 bits; the intra value
// Motion vector difference after its leading 0 bit, indexed by the next 12 bits; the length
// includes the sign bit.
extern const VlcEntry* const kMotionVectorDifference;

inline constexpr uint32_t kMcbpcStuffingCode = 1;  // 0000 0000 1
inline constexpr int16_t kInterMcbpcStuffing = 255;

extern const uint8_t kZigzagScan[64];
inline constexpr int kDquant[4] = {-1, -2, 1, 2};

inline int LumaDcScaler(int q) {
  if (q <= 4) return 8;
  if (q <= 8) return 2 * q;
  if (q <= 24) return q + 8;
  return 2 * q - 16;
}

inline int ChromaDcScaler(int q) {
  if (q <= 4) return 8;
  if (q <= 24) return (q + 13) / 2;
  return q - 6;
}

}  // namespace strova::decoder
