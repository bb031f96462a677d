#pragma once
// Zeroes one 8 x 8 block of levels before its events are stored.
#include <cstdint>
#include <cstring>

namespace strova::decoder {

// Two 64-byte halves: compilers store those with a few vector moves, where a single
// 128-byte memset becomes a string instruction that costs more than the block's events.
inline void ClearBlock(int16_t* block) {
  std::memset(block, 0, 64);
  std::memset(block + 32, 0, 64);
}

}  // namespace strova::decoder
