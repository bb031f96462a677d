/*
 * Expands short lists of variable-length codes into lookup tables at compile time. Each code fills
 * every index that begins with its bits, so a reader that looks at a fixed number of bits gets the
 * value and the true code length from one lookup. The motion vector list goes through one more
 * step first, which turns magnitudes into signed codes.
 */
#include "decoder/vlc_tables.h"

#include <array>
#include <cstddef>

namespace strova::decoder {
namespace {

// The bits are right-aligned, and the length gives the leading zeros: length 6 with bits 11 means
// 000011.
struct Code {
  int length;
  uint32_t bits;
  int value;
};

// With 6 index bits, the 3-bit code 010 has a shift of 3 and fills indexes 16 to 23. No code may
// be longer than the index, or the shift turns negative and the constant fails to compile. No code
// may begin another, since the later one would silently overwrite entries.
template <int kIndexBits, std::size_t kCount>
constexpr std::array<VlcEntry, (1u << kIndexBits)> BuildTable(const Code (&codes)[kCount]) {
  std::array<VlcEntry, (1u << kIndexBits)> table{};
  // Indexes that no code reaches keep length 0, which is how a reader detects an invalid code;
  // index 0 of the intra MCBPC table is one.
  for (auto& entry : table) entry = VlcEntry{0, -1};
  for (const Code& c : codes) {
    const int shift = kIndexBits - c.length;
    for (uint32_t index = c.bits << shift; index < ((c.bits + 1) << shift); ++index) {
      table[index] = VlcEntry{static_cast<int8_t>(c.length), static_cast<int16_t>(c.value)};
    }
  }
  return table;
}

// Mode 3 with cbpc 2 packs to 35. The largest value used is 52, so the stuffing value 255 can't be
// mistaken for a macroblock.
constexpr int Mcbpc(int mode, int cbpc) { return mode | (cbpc << 4); }

constexpr Code kIntraMcbpcCodes[] = {
    {1, 0b1, Mcbpc(3, 0)},      {3, 0b001, Mcbpc(3, 1)},    {3, 0b010, Mcbpc(3, 2)},
    {3, 0b011, Mcbpc(3, 3)},    {4, 0b0001, Mcbpc(4, 0)},   {6, 0b000001, Mcbpc(4, 1)},
    {6, 0b000010, Mcbpc(4, 2)}, {6, 0b000011, Mcbpc(4, 3)},
};

constexpr Code kInterMcbpcCodes[] = {
    {1, 0b1, Mcbpc(0, 0)},
    {3, 0b011, Mcbpc(1, 0)},
    {3, 0b010, Mcbpc(2, 0)},
    {4, 0b0011, Mcbpc(0, 1)},
    {4, 0b0010, Mcbpc(0, 2)},
    {6, 0b000101, Mcbpc(0, 3)},
    {5, 0b00011, Mcbpc(3, 0)},
    {6, 0b000100, Mcbpc(4, 0)},
    {7, 0b0000111, Mcbpc(1, 1)},
    {7, 0b0000110, Mcbpc(1, 2)},
    {9, 0b000000101, Mcbpc(1, 3)},
    {7, 0b0000101, Mcbpc(2, 1)},
    {7, 0b0000100, Mcbpc(2, 2)},
    {8, 0b00000101, Mcbpc(2, 3)},
    {8, 0b00000100, Mcbpc(3, 1)},
    {8, 0b00000011, Mcbpc(3, 2)},
    {7, 0b0000011, Mcbpc(3, 3)},
    {9, 0b000000100, Mcbpc(4, 1)},
    {9, 0b000000011, Mcbpc(4, 2)},
    {9, 0b000000010, Mcbpc(4, 3)},
    {9, 0b000000001, kInterMcbpcStuffing},
};

constexpr Code kCbpyCodes[] = {
    {4, 0b0011, 0},  {5, 0b00101, 1},  {5, 0b00100, 2},  {4, 0b1001, 3},
    {5, 0b00011, 4}, {4, 0b0111, 5},   {6, 0b000010, 6}, {4, 0b1011, 7},
    {5, 0b00010, 8}, {6, 0b000011, 9}, {4, 0b0101, 10},  {4, 0b1010, 11},
    {4, 0b0100, 12}, {4, 0b1000, 13},  {4, 0b0110, 14},  {2, 0b11, 15},
};

// Magnitude codes 0..32 of the standard's motion vector table, without the sign bit.
constexpr Code kVectorMagnitudes[33] = {
    {1, 1, 0},    {2, 1, 1},    {3, 1, 2},    {4, 1, 3},    {6, 3, 4},    {7, 5, 5},
    {7, 4, 6},    {7, 3, 7},    {9, 11, 8},   {9, 10, 9},   {9, 9, 10},   {10, 17, 11},
    {10, 16, 12}, {10, 15, 13}, {10, 14, 14}, {10, 13, 15}, {10, 12, 16}, {10, 11, 17},
    {10, 10, 18}, {10, 9, 19},  {10, 8, 20},  {10, 7, 21},  {10, 6, 22},  {10, 5, 23},
    {10, 4, 24},  {11, 7, 25},  {11, 6, 26},  {11, 5, 27},  {11, 4, 28},  {11, 3, 29},
    {11, 2, 30},  {12, 3, 31},  {12, 2, 32},
};

// Codes after the leading 0 bit: the magnitude code without that bit, then the sign
// (1 = negative).
constexpr std::array<Code, 64> VectorCodesAfterLeadingZero() {
  std::array<Code, 64> codes{};
  // Starts at 1 because magnitude 0 is the single bit 1, which never follows a leading 0.
  for (int m = 1; m <= 32; ++m) {
    const Code& c = kVectorMagnitudes[m];
    // Dropping a leading 0 leaves the number in bits unchanged, so only the length needs
    // adjusting. Magnitude 1, code 01, becomes 10 for +1 and 11 for -1, both of length 2.
    const int length = c.length - 1 + 1;  // drop the leading 0, add the sign
    codes[2 * (m - 1)] = Code{length, c.bits << 1, m};
    codes[2 * (m - 1) + 1] = Code{length, (c.bits << 1) | 1, -m};
  }
  return codes;
}

constexpr auto kVectorCodes = VectorCodesAfterLeadingZero();

template <std::size_t kCount>
constexpr std::array<VlcEntry, 4096> BuildVectorTable(const std::array<Code, kCount>& codes) {
  std::array<VlcEntry, 4096> table{};
  for (auto& entry : table) entry = VlcEntry{0, -1};
  for (const Code& c : codes) {
    // The longest vector code has 12 bits after the sign replaces the leading 0, so 4096 entries
    // are enough. The code 10 fills indexes 2048 to 3071.
    const int shift = 12 - c.length;
    for (uint32_t index = c.bits << shift; index < ((c.bits + 1) << shift); ++index) {
      table[index] = VlcEntry{static_cast<int8_t>(c.length), static_cast<int16_t>(c.value)};
    }
  }
  return table;
}

constexpr auto kIntraMcbpcTable = BuildTable<6>(kIntraMcbpcCodes);
constexpr auto kInterMcbpcTable = BuildTable<9>(kInterMcbpcCodes);
constexpr auto kCbpyTable = BuildTable<6>(kCbpyCodes);
constexpr auto kVectorTable = BuildVectorTable(kVectorCodes);

}  // namespace

const VlcEntry* const kIntraMcbpc = kIntraMcbpcTable.data();
const VlcEntry* const kInterMcbpc = kInterMcbpcTable.data();
const VlcEntry* const kCbpy = kCbpyTable.data();
const VlcEntry* const kMotionVectorDifference = kVectorTable.data();

// Maps a scan position to row * 8 + column: position 2 gives 8, the first coefficient of the
// second row.
const uint8_t kZigzagScan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

}  // namespace strova::decoder
