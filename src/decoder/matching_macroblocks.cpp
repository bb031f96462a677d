/*
 * Allocates, clears and releases the map of macroblocks whose bytes are equal in both picture
 * buffers.
 */
#include "decoder/matching_macroblocks.h"

#include <cstring>

#include "decoder/aligned_alloc.h"

namespace strova::decoder {
namespace {

constexpr uint8_t kAlignment = 64;

}  // namespace

bool AllocMatchingMacroblocks(MatchingMacroblocks* record, int32_t columns, int32_t rows) {
  *record = MatchingMacroblocks{};
  const int64_t count = int64_t{columns} * rows;
  // The 64-bit product cannot overflow, and the limit leaves room for the alignment within 31
  // bits.
  if (columns < 0 || rows < 0 || count > 0x7FFFFFFF - kAlignment) return false;
  record->matching = static_cast<uint8_t*>(AlignedAlloc(static_cast<uint32_t>(count), kAlignment));
  if (record->matching == nullptr) return false;
  record->columns = columns;
  record->count = static_cast<int32_t>(count);
  record->elide_copies = 1;
  // Needs count to be set, since that is the number of bytes it clears.
  ForgetMatchingMacroblocks(record);
  return true;
}

void FreeMatchingMacroblocks(MatchingMacroblocks* record) {
  AlignedFree(record->matching);
  *record = MatchingMacroblocks{};
}

void ForgetMatchingMacroblocks(MatchingMacroblocks* record) {
  // A record without storage has count 0 and a null pointer.
  if (record->count > 0) std::memset(record->matching, 0, size_t(record->count));
}

}  // namespace strova::decoder
