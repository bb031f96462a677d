#pragma once
// Where the two picture buffers hold the same bytes. A not-coded macroblock copies the
// reference's macroblock into the current buffer, after which both buffers agree there
// until something else writes that macroblock; a later not-coded macroblock at the same
// place then finds its bytes already in whichever buffer it decodes into, and the copy is
// left out. The property holds for the pair, so it needs no change when the two swap.
#include <cstdint>

namespace strova::decoder {

struct MatchingMacroblocks {
  uint8_t* matching;  // one per macroblock of the opened size, row by row: 1 where equal
  uint64_t elided_copies;  // copies left out since the decoder opened
  int32_t columns;
  int32_t count;
  int32_t elide_copies;  // 1 unless a test compares against copying every time
};

// False when memory runs out (nothing is then held). Nothing is known to match at first.
bool AllocMatchingMacroblocks(MatchingMacroblocks* record, int32_t columns, int32_t rows);
void FreeMatchingMacroblocks(MatchingMacroblocks* record);
// For writes that bypass the macroblock layer: nothing is known to match any more.
void ForgetMatchingMacroblocks(MatchingMacroblocks* record);

// The current buffer's macroblock (column, row) was written with bytes of its own.
inline void MarkMacroblockWritten(MatchingMacroblocks& record, int column, int row) {
  record.matching[row * record.columns + column] = 0;
}

// For a not-coded macroblock: false when the current buffer already holds the reference's
// bytes there; otherwise records that it will after the caller's copy.
inline bool NotCodedCopyNeeded(MatchingMacroblocks& record, int column, int row) {
  uint8_t& matching = record.matching[row * record.columns + column];
  if (matching != 0 && record.elide_copies != 0) {
    ++record.elided_copies;
    return false;
  }
  matching = 1;
  return true;
}

}  // namespace strova::decoder
