/*
 * Allocates and releases the three planes of a picture. Each plane pointer lies two rows into its
 * block, so releasing has to step back by the same amount. Allocation returns 0 even when a plane
 * is missing, so callers need PictureHasPlanes to learn whether it worked.
 */
#include "decoder/picture.h"

#include "decoder/aligned_alloc.h"

namespace strova::decoder {
namespace {

constexpr uint8_t kAlignment = 64;

// One plane with two spare rows above and two below; null when it cannot be had.
uint8_t* AllocPlane(int32_t stride, int32_t rows) {
  if (stride < 0 || rows < 0) return nullptr;
  // Computed in 64 bits so that the size check below sees the true value: 352 x 288 needs 352 *
  // 292 = 102784 bytes.
  const uint64_t bytes = uint64_t(stride) * uint64_t(rows + 4);
  if (bytes > 0xFFFFFFFFull - kAlignment) return nullptr;
  auto* block = static_cast<uint8_t*>(AlignedAlloc(static_cast<uint32_t>(bytes), kAlignment));
  if (block == nullptr) return nullptr;
  return block + 2 * stride;
}

}  // namespace

int32_t PictureAllocRows(Picture* picture, int32_t width, int32_t height, int32_t rows) {
  *picture = Picture{};
  const int32_t chroma_width = width / 2;
  picture->planes[0] = AllocPlane(width, rows);
  picture->planes[1] = AllocPlane(chroma_width, rows / 2);
  picture->planes[2] = AllocPlane(chroma_width, rows / 2);
  picture->strides[0] = width;
  picture->strides[1] = chroma_width;
  picture->strides[2] = chroma_width;
  picture->format = kPictureFormatYuv420;
  picture->width = width;
  picture->height = height;
  return 0;
}

int32_t PictureAlloc(Picture* picture, int32_t /*format*/, int32_t width, int32_t height) {
  return PictureAllocRows(picture, width, height, height);
}

void PictureFree(Picture* picture) {
  for (int i = 0; i < 3; ++i) {
    if (picture->planes[i] != nullptr) {
      // Recovers the address that was allocated, which requires the stride to be unchanged since
      // then.
      AlignedFree(picture->planes[i] - 2 * picture->strides[i]);
    }
  }
  *picture = Picture{};
  picture->format = kPictureFormatReleased;
}

bool PictureHasPlanes(const Picture& picture) {
  return picture.planes[0] != nullptr && picture.planes[1] != nullptr &&
         picture.planes[2] != nullptr;
}

}  // namespace strova::decoder
