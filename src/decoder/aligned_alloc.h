#pragma once
// Zero-filled heap blocks with a chosen alignment; the byte before each block tells how far
// the raw heap block lies in front of it, so freeing needs no bookkeeping elsewhere.
#include <cstdint>

namespace strova::decoder {

// Null when the heap refuses. Alignment 0 behaves as 1 (distance byte of 1).
void* AlignedAlloc(uint32_t size, uint8_t alignment);
// Null is ignored.
void AlignedFree(void* block);

}  // namespace strova::decoder
