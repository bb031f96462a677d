/*
 * Allocates `size` plus `alignment` bytes, returns a pointer shifted up by 1 to `alignment` bytes,
 * and undoes that shift when freeing.
 */
#include "decoder/aligned_alloc.h"

#include <cstdlib>
#include <cstring>

namespace strova::decoder {

void* AlignedAlloc(uint32_t size, uint8_t alignment) {
  const uint64_t extra = alignment == 0 ? 1 : alignment;
  const uint64_t total = uint64_t{size} + extra;
  auto* raw = static_cast<uint8_t*>(std::malloc(total));
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, total);
  uint64_t distance = 1;
  // With alignment 16, a raw address ending in 0x8 moves by 8; one already aligned moves by the
  // full 16, which the extra bytes cover.
  if (alignment != 0) {
    const auto address = reinterpret_cast<uintptr_t>(raw);
    // Always at least one byte in front of the block for the distance.
    distance = alignment - (address % alignment);
  }
  uint8_t* block = raw + distance;
  block[-1] = static_cast<uint8_t>(distance);
  return block;
}

// Takes only pointers from AlignedAlloc, since it trusts the byte in front.
void AlignedFree(void* block) {
  if (block == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(block);
  std::free(bytes - bytes[-1]);
}

}  // namespace strova::decoder
