/*
 * Works out which macroblocks may keep their old output, by splitting a three-by-three
 * neighbourhood test into a vertical pass and a horizontal pass over each row. The record owns its
 * three buffers: they are allocated together and released together. Marking needs a successfully
 * allocated record and a matching record that covers at least as many rows and columns.
 */
#include "decoder/unchanged_output.h"

#include <cstring>

#include "decoder/aligned_alloc.h"

namespace strova::decoder {
namespace {

constexpr uint8_t kAlignment = 64;
// The vector kernels may load a little past a row range's last byte.
constexpr int64_t kScratchSlack = 64;

uint8_t* AllocBytes(int64_t bytes) {
  // The size arrives as 64 bits so that a large product is refused here, before the cast to 32
  // bits could cut it short.
  if (bytes <= 0 || bytes > 0x7FFFFFFF - kAlignment) return nullptr;
  return static_cast<uint8_t*>(AlignedAlloc(static_cast<uint32_t>(bytes), kAlignment));
}

}  // namespace

bool AllocUnchangedOutput(UnchangedOutput* record, int32_t width, int32_t columns, int32_t rows) {
  *record = UnchangedOutput{};
  record->keep_unchanged = kKeepWhenMostUnchanged;
  record->beta = -1;
  const int64_t count = int64_t{columns} * rows;
  record->skip = AllocBytes(count > 0 ? count : 1);
  record->row_scratch = AllocBytes(4 * int64_t{width} + kScratchSlack);
  record->column_matching = AllocBytes(columns > 0 ? columns : 1);
  // One failed allocation gives up all three, so the caller gets a full record or an empty one.
  if (record->skip == nullptr || record->row_scratch == nullptr ||
      record->column_matching == nullptr) {
    FreeUnchangedOutput(record);
    return false;
  }
  record->columns = columns;
  record->rows = rows;
  return true;
}

void FreeUnchangedOutput(UnchangedOutput* record) {
  AlignedFree(record->skip);
  AlignedFree(record->row_scratch);
  AlignedFree(record->column_matching);
  *record = UnchangedOutput{};
}

int32_t MarkUnchangedMacroblocks(UnchangedOutput* record, const MatchingMacroblocks& matching) {
  const int columns = record->columns;
  const int rows = record->rows;
  uint8_t* vertical = record->column_matching;
  int32_t unchanged = 0;
  for (int r = 0; r < rows; ++r) {
    // In the first and last rows the row itself stands in for the missing neighbour, so the
    // picture's edge never blocks a match.
    const uint8_t* above = matching.matching + (r > 0 ? r - 1 : r) * matching.columns;
    const uint8_t* here = matching.matching + r * matching.columns;
    const uint8_t* below = matching.matching + (r + 1 < rows ? r + 1 : r) * matching.columns;
    for (int c = 0; c < columns; ++c) {
      vertical[c] = static_cast<uint8_t>((above[c] != 0) & (here[c] != 0) & (below[c] != 0));
    }
    uint8_t* skip = record->skip + r * columns;
    for (int c = 0; c < columns; ++c) {
      const uint8_t left = vertical[c > 0 ? c - 1 : c];
      const uint8_t right = vertical[c + 1 < columns ? c + 1 : c];
      // The inputs are 0 or 1, so the sum counts macroblocks. Vertical results 1 1 0 1 1 1 give 1
      // 0 0 0 1 1.
      skip[c] = static_cast<uint8_t>(left & vertical[c] & right);
      unchanged += skip[c];
    }
  }
  return unchanged;
}

}  // namespace strova::decoder
