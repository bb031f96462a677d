/*
 * Expands two lists of variable-length codes into tables indexed by the next 12 bits of the
 * stream, so that a reader finds a code by one array access instead of matching bit by bit.
 * FillTable spreads each code over the indices that begin with it and raises the level and run
 * maxima on the way. From those finished entries a second pass derives the packed words, and
 * EventsAt joins up to two signed events per index. The results are shared globals, so
 * BuildCoefficientLookup has to finish before a block is decoded.
 */
#include "decoder/coefficient_lookup.h"

#include <cstring>

namespace strova::decoder {

CoefficientEntry g_coefficient_lookup[2][4096];
uint32_t g_coefficient_codes[2][4096];
uint32_t g_coefficient_events[2][4096];
// Row 2 * table + last, column run. A 0 means that no listed code has that run.
uint8_t g_max_level[4][64];
// Same rows, column level. A 0 is ambiguous: for intra, last 0, level 27 occurs with run 0 only,
// while level 28 has no code at all.
uint8_t g_max_run[4][64];

namespace {

// The length is part of the code's identity, because leading zeros count: {4, 7} is 0111 but {11,
// 7} is 00000000111.
struct CoefficientCode {
  uint8_t length;  // without the sign bit
  uint16_t code;
  uint8_t last;
  uint8_t run;
  // Magnitude only; the sign is the stream bit after the code word.
  uint8_t level;
};

// The standard's inter TCOEF codes (the escape 0000011 left out).
constexpr CoefficientCode kInterCodes[102] = {
    {2, 2, 0, 0, 1},    {4, 15, 0, 0, 2},   {6, 21, 0, 0, 3},   {7, 23, 0, 0, 4},
    {8, 31, 0, 0, 5},   {9, 37, 0, 0, 6},   {9, 36, 0, 0, 7},   {10, 33, 0, 0, 8},
    {10, 32, 0, 0, 9},  {11, 7, 0, 0, 10},  {11, 6, 0, 0, 11},  {11, 32, 0, 0, 12},
    {3, 6, 0, 1, 1},    {6, 20, 0, 1, 2},   {8, 30, 0, 1, 3},   {10, 15, 0, 1, 4},
    {11, 33, 0, 1, 5},  {12, 80, 0, 1, 6},  {4, 14, 0, 2, 1},   {8, 29, 0, 2, 2},
    {10, 14, 0, 2, 3},  {12, 81, 0, 2, 4},  {5, 13, 0, 3, 1},   {9, 35, 0, 3, 2},
    {10, 13, 0, 3, 3},  {5, 12, 0, 4, 1},   {9, 34, 0, 4, 2},   {12, 82, 0, 4, 3},
    {5, 11, 0, 5, 1},   {10, 12, 0, 5, 2},  {12, 83, 0, 5, 3},  {6, 19, 0, 6, 1},
    {10, 11, 0, 6, 2},  {12, 84, 0, 6, 3},  {6, 18, 0, 7, 1},   {10, 10, 0, 7, 2},
    {6, 17, 0, 8, 1},   {10, 9, 0, 8, 2},   {6, 16, 0, 9, 1},   {10, 8, 0, 9, 2},
    {7, 22, 0, 10, 1},  {12, 85, 0, 10, 2}, {7, 21, 0, 11, 1},  {7, 20, 0, 12, 1},
    {8, 28, 0, 13, 1},  {8, 27, 0, 14, 1},  {9, 33, 0, 15, 1},  {9, 32, 0, 16, 1},
    {9, 31, 0, 17, 1},  {9, 30, 0, 18, 1},  {9, 29, 0, 19, 1},  {9, 28, 0, 20, 1},
    {9, 27, 0, 21, 1},  {9, 26, 0, 22, 1},  {11, 34, 0, 23, 1}, {11, 35, 0, 24, 1},
    {12, 86, 0, 25, 1}, {12, 87, 0, 26, 1}, {4, 7, 1, 0, 1},    {9, 25, 1, 0, 2},
    {11, 5, 1, 0, 3},   {6, 15, 1, 1, 1},   {11, 4, 1, 1, 2},   {6, 14, 1, 2, 1},
    {6, 13, 1, 3, 1},   {6, 12, 1, 4, 1},   {7, 19, 1, 5, 1},   {7, 18, 1, 6, 1},
    {7, 17, 1, 7, 1},   {7, 16, 1, 8, 1},   {8, 26, 1, 9, 1},   {8, 25, 1, 10, 1},
    {8, 24, 1, 11, 1},  {8, 23, 1, 12, 1},  {8, 22, 1, 13, 1},  {8, 21, 1, 14, 1},
    {8, 20, 1, 15, 1},  {8, 19, 1, 16, 1},  {9, 24, 1, 17, 1},  {9, 23, 1, 18, 1},
    {9, 22, 1, 19, 1},  {9, 21, 1, 20, 1},  {9, 20, 1, 21, 1},  {9, 19, 1, 22, 1},
    {9, 18, 1, 23, 1},  {9, 17, 1, 24, 1},  {10, 7, 1, 25, 1},  {10, 6, 1, 26, 1},
    {10, 5, 1, 27, 1},  {10, 4, 1, 28, 1},  {11, 36, 1, 29, 1}, {11, 37, 1, 30, 1},
    {11, 38, 1, 31, 1}, {11, 39, 1, 32, 1}, {12, 88, 1, 33, 1}, {12, 89, 1, 34, 1},
    {12, 90, 1, 35, 1}, {12, 91, 1, 36, 1}, {12, 92, 1, 37, 1}, {12, 93, 1, 38, 1},
    {12, 94, 1, 39, 1}, {12, 95, 1, 40, 1},
};

// The standard's intra TCOEF codes: the same code words with other events.
constexpr CoefficientCode kIntraCodes[102] = {
    {2, 2, 0, 0, 1},    {3, 6, 0, 0, 2},    {4, 15, 0, 0, 3},   {5, 13, 0, 0, 4},
    {5, 12, 0, 0, 5},   {6, 21, 0, 0, 6},   {6, 19, 0, 0, 7},   {6, 18, 0, 0, 8},
    {7, 23, 0, 0, 9},   {8, 31, 0, 0, 10},  {8, 30, 0, 0, 11},  {8, 29, 0, 0, 12},
    {9, 37, 0, 0, 13},  {9, 36, 0, 0, 14},  {9, 35, 0, 0, 15},  {9, 33, 0, 0, 16},
    {10, 33, 0, 0, 17}, {10, 32, 0, 0, 18}, {10, 15, 0, 0, 19}, {10, 14, 0, 0, 20},
    {11, 7, 0, 0, 21},  {11, 6, 0, 0, 22},  {11, 32, 0, 0, 23}, {11, 33, 0, 0, 24},
    {12, 80, 0, 0, 25}, {12, 81, 0, 0, 26}, {12, 82, 0, 0, 27}, {4, 14, 0, 1, 1},
    {6, 20, 0, 1, 2},   {7, 22, 0, 1, 3},   {8, 28, 0, 1, 4},   {9, 32, 0, 1, 5},
    {9, 31, 0, 1, 6},   {10, 13, 0, 1, 7},  {11, 34, 0, 1, 8},  {12, 83, 0, 1, 9},
    {12, 85, 0, 1, 10}, {5, 11, 0, 2, 1},   {7, 21, 0, 2, 2},   {9, 30, 0, 2, 3},
    {10, 12, 0, 2, 4},  {12, 86, 0, 2, 5},  {6, 17, 0, 3, 1},   {8, 27, 0, 3, 2},
    {9, 29, 0, 3, 3},   {10, 11, 0, 3, 4},  {6, 16, 0, 4, 1},   {9, 34, 0, 4, 2},
    {10, 10, 0, 4, 3},  {6, 13, 0, 5, 1},   {9, 28, 0, 5, 2},   {10, 8, 0, 5, 3},
    {7, 18, 0, 6, 1},   {9, 27, 0, 6, 2},   {12, 84, 0, 6, 3},  {7, 20, 0, 7, 1},
    {9, 26, 0, 7, 2},   {12, 87, 0, 7, 3},  {8, 25, 0, 8, 1},   {10, 9, 0, 8, 2},
    {8, 24, 0, 9, 1},   {11, 35, 0, 9, 2},  {8, 23, 0, 10, 1},  {9, 25, 0, 11, 1},
    {9, 24, 0, 12, 1},  {10, 7, 0, 13, 1},  {12, 88, 0, 14, 1}, {4, 7, 1, 0, 1},
    {6, 12, 1, 0, 2},   {8, 22, 1, 0, 3},   {9, 23, 1, 0, 4},   {10, 6, 1, 0, 5},
    {11, 5, 1, 0, 6},   {11, 4, 1, 0, 7},   {12, 89, 1, 0, 8},  {6, 15, 1, 1, 1},
    {9, 22, 1, 1, 2},   {10, 5, 1, 1, 3},   {6, 14, 1, 2, 1},   {10, 4, 1, 2, 2},
    {7, 17, 1, 3, 1},   {11, 36, 1, 3, 2},  {7, 16, 1, 4, 1},   {11, 37, 1, 4, 2},
    {7, 19, 1, 5, 1},   {12, 90, 1, 5, 2},  {8, 21, 1, 6, 1},   {12, 91, 1, 6, 2},
    {8, 20, 1, 7, 1},   {8, 19, 1, 8, 1},   {8, 26, 1, 9, 1},   {9, 21, 1, 10, 1},
    {9, 20, 1, 11, 1},  {9, 19, 1, 12, 1},  {9, 18, 1, 13, 1},  {9, 17, 1, 14, 1},
    {11, 38, 1, 15, 1}, {11, 39, 1, 16, 1}, {12, 92, 1, 17, 1}, {12, 93, 1, 18, 1},
    {12, 94, 1, 19, 1}, {12, 95, 1, 20, 1},
};

void FillTable(const CoefficientCode (&codes)[102], int table) {
  for (const CoefficientCode& c : codes) {
    const int shift = 12 - c.length;
    // The bits after the code may be anything, so it takes 2^shift entries: {4, 15} has shift 8
    // and fills 3840 to 4095, a 12-bit code just one. The escape's indices, 96 to 127, are never
    // written and keep level 0.
    for (int index = c.code << shift; index < ((c.code + 1) << shift); ++index) {
      g_coefficient_lookup[table][index] =
          CoefficientEntry{c.length, c.last, c.run, static_cast<int16_t>(c.level)};
    }
    uint8_t& max_level = g_max_level[2 * table + c.last][c.run];
    if (c.level > max_level) max_level = c.level;
    uint8_t& max_run = g_max_run[2 * table + c.last][c.level];
    if (c.run > max_run) max_run = c.run;
  }
}

// The fields must not overlap: bits is at most 12 and stays below the last flag, runs reach 40 and
// levels 27 in magnitude. Only first_level needs a mask, since a negative one would spill its sign
// bits into the second level; the shift by 25 drops those of second_level.
uint32_t PackEvents(int bits, bool last, int first_run, int second_skip, int first_level,
                    int second_level) {
  return static_cast<uint32_t>(bits) | (last ? kEventLastBit : 0) |
         (static_cast<uint32_t>(first_run) << kEventRunShift) |
         (static_cast<uint32_t>(second_skip) << kEventSecondShift) |
         ((static_cast<uint32_t>(first_level) & 0x7F) << kEventFirstLevelShift) |
         (static_cast<uint32_t>(second_level) << kEventSecondLevelShift);
}

// The events that the 12 bits of `index` hold whole, signs included.
uint32_t EventsAt(int table, int index) {
  const CoefficientEntry& first = g_coefficient_lookup[table][index];
  const int first_bits = first.length + 1;
  // A 12-bit code leaves its sign outside the index, so it gives no event here.
  if (first.level == 0 || first_bits > 12) return 0;
  const int first_level = ((index >> (12 - first_bits)) & 1) ? -first.level : first.level;
  if (first.last == 0) {
    // Zeros move in from the right, so this lookup may match a code that is partly padding. The
    // length test below rejects it, and also keeps the sign shift from going negative.
    const int rest = (index << first_bits) & 0xFFF;
    const CoefficientEntry& second = g_coefficient_lookup[table][rest];
    const int second_bits = second.length + 1;
    if (second.level != 0 && first_bits + second_bits <= 12) {
      const int second_level = ((rest >> (12 - second_bits)) & 1) ? -second.level : second.level;
      // Inter index 2368 (100 101 000000) gives level 1, then rest 2560 and level -1: 6 bits used,
      // run 0, skip 1.
      return PackEvents(first_bits + second_bits, second.last != 0, first.run, second.run + 1,
                        first_level, second_level);
    }
  }
  // Only the first event's bits are counted, so a following code that did not fit is read again
  // from its start.
  return PackEvents(first_bits, first.last != 0, first.run, 0, first_level, first_level);
}

}  // namespace

// Not safe to run beside a reader, as it clears the tables first; decoder.cpp calls it through
// std::call_once.
void BuildCoefficientLookup() {
  // FillTable writes only listed codes and only raises maxima, so both rely on starting from zero.
  std::memset(g_coefficient_lookup, 0, sizeof(g_coefficient_lookup));
  std::memset(g_max_level, 0, sizeof(g_max_level));
  std::memset(g_max_run, 0, sizeof(g_max_run));
  FillTable(kInterCodes, kInterTable);
  FillTable(kIntraCodes, kIntraTable);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 4096; ++i) {
      g_coefficient_codes[t][i] = PackCoefficientEntry(g_coefficient_lookup[t][i]);
      // EventsAt also reads entries at indices other than i, so the whole table must be filled
      // before this loop.
      g_coefficient_events[t][i] = EventsAt(t, i);
    }
  }
}

}  // namespace strova::decoder
