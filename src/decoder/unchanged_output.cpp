#include "decoder/unchanged_output.h"

#include <cstring>

#include "decoder/aligned_alloc.h"

namespace strova::decoder {
namespace {

constexpr uint8_t kAlignment = 64;
// The vector kernels may load a little past a row range's last byte.
constexpr int64_t kScratchSlack = 64;

uint8_t* AllocBytes(int64_t bytes) {
  if (bytes <= 0 || bytes > 0x7FFFFFFF - kAlignment) return nullptr;
  return static_cast<uint8_t*>(AlignedAlloc(static_cast<uint32_t>(bytes), kAlignment));
}

}  // namespace

bool AllocUnchangedOutput(UnchangedOutput* record, int32_t width, int32_t columns, int32_t rows) {
  *record = UnchangedOutput{};
  record->keep_unchanged = 1;
  record->beta = -1;
  const int64_t count = int64_t{columns} * rows;
  record->skip = AllocBytes(count > 0 ? count : 1);
  record->row_scratch = AllocBytes(4 * int64_t{width} + kScratchSlack);
  record->source_scratch = AllocBytes(14 * int64_t{width} + kScratchSlack);
  record->filtered_scratch = AllocBytes(12 * int64_t{width} + kScratchSlack);
  if (record->skip == nullptr || record->row_scratch == nullptr ||
      record->source_scratch == nullptr || record->filtered_scratch == nullptr) {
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
  AlignedFree(record->source_scratch);
  AlignedFree(record->filtered_scratch);
  *record = UnchangedOutput{};
}

int32_t MarkUnchangedMacroblocks(UnchangedOutput* record, const MatchingMacroblocks& matching) {
  const int columns = record->columns;
  const int rows = record->rows;
  int32_t unchanged = 0;
  for (int r = 0; r < rows; ++r) {
    const int top = r > 0 ? r - 1 : r;
    const int bottom = r + 1 < rows ? r + 1 : r;
    for (int c = 0; c < columns; ++c) {
      const int left = c > 0 ? c - 1 : c;
      const int right = c + 1 < columns ? c + 1 : c;
      uint8_t all = 1;
      for (int y = top; y <= bottom; ++y) {
        const uint8_t* row = matching.matching + y * matching.columns;
        for (int x = left; x <= right; ++x) all &= row[x] != 0 ? 1 : 0;
      }
      record->skip[r * columns + c] = all;
      unchanged += all;
    }
  }
  return unchanged;
}

}  // namespace strova::decoder
