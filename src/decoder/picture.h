#pragma once
// A planar YUV 4:2:0 picture: three contiguous planes, each with two spare rows above and
// below, in zero-filled 64-byte aligned blocks.
#include <cstdint>

namespace strova::decoder {

inline constexpr int32_t kPictureFormatYuv420 = 0;
inline constexpr int32_t kPictureFormatReleased = 23;

struct Picture {
  uint8_t* planes[4];  // Y, U, V; the fourth is always null
  int32_t strides[4];  // W, W/2, W/2, 0
  int32_t format;
  int32_t width;
  int32_t height;
};

// Allocates the three planes for width x height (format 0 only). Returns 0; a plane whose
// allocation fails (or whose size does not fit 32 bits) is left null.
int32_t PictureAlloc(Picture* picture, int32_t format, int32_t width, int32_t height);
// As PictureAlloc, but with room for `rows` luma rows (rows >= height) so that whole
// macroblock rows fit; the record still says `height`.
int32_t PictureAllocRows(Picture* picture, int32_t width, int32_t height, int32_t rows);
// Releases the planes and marks the record released.
void PictureFree(Picture* picture);
// True when all three planes exist.
bool PictureHasPlanes(const Picture& picture);

}  // namespace strova::decoder
