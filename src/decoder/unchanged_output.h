#pragma once
// What the caller's picture holds from the previous output, so that a P-VOP's output can
// leave alone the macroblocks whose output cannot have changed. The filtered output of a
// pixel depends on the decoded pixels at most three rows and three columns away (the
// horizontal edge filter reads three rows on either side of an edge, the vertical one then
// three columns of those results), so a macroblock's output depends only on it and its
// eight neighbours; where all nine are unchanged since the previous output (the matching
// record says the current buffer equals the one that output was made from), the caller's
// picture already holds the right bytes.
//
// The rule assumes that nothing but this decoder writes the caller's picture between two
// calls with the same planes: a caller that does so says it with DecoderForgetOutput.
#include <cstdint>

#include "decoder/matching_macroblocks.h"

namespace strova::decoder {

struct UnchangedOutput {
  uint8_t* skip;             // one per macroblock: 1 where the output is left as it is
  uint8_t* row_scratch;      // four rows of luma width, for one horizontal edge
  uint8_t* column_matching;  // one per macroblock column: a row's three rows all match
  uint64_t skipped_macroblocks;  // left alone since the decoder opened
  const uint8_t* output_planes[3];  // the caller's planes that the previous output wrote
  const uint8_t* source;     // luma plane of the decoder buffer that output was made from
  int32_t coded_width;
  int32_t coded_height;
  int32_t beta;              // the filter strength of that output; -1 when it was a copy
  int32_t tc;
  int32_t valid;             // 0 when nothing is known of the caller's picture
  int32_t columns;
  int32_t rows;
  int32_t keep_unchanged;    // kKeepWhenMostUnchanged unless a test sets another
};

inline constexpr int32_t kKeepNothing = 0;            // every output written whole
inline constexpr int32_t kKeepWhenMostUnchanged = 1;  // when at least half is left alone
inline constexpr int32_t kKeepAnyUnchanged = 2;       // whenever any macroblock is

// False when memory runs out (nothing is then held).
bool AllocUnchangedOutput(UnchangedOutput* record, int32_t width, int32_t columns, int32_t rows);
void FreeUnchangedOutput(UnchangedOutput* record);

// Fills record->skip from the matching record: 1 where the macroblock and all its
// neighbours inside the picture match. Returns the number of such macroblocks.
int32_t MarkUnchangedMacroblocks(UnchangedOutput* record, const MatchingMacroblocks& matching);

}  // namespace strova::decoder
