/*
 * Converts a decoded YUV picture to 24-bit BGR in memory and writes it out as a BMP. libswscale
 * fills a scratch buffer top row first; the rows are then copied in reverse into a record that has
 * room for the info header in front. Both buffers belong to the call, and the file is opened only
 * once the image is ready, so an earlier failure leaves an existing file as it was.
 */
#include "video/still_capture.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/display/win_types.h"
#include "video/video_renderer.h"

namespace strova::video {

namespace p = strova::platform;

int32_t CaptureStillBmp(int32_t channel, int32_t channelCount, const StillSource& source,
                        int scalerFlags, const char* fileName) {
  if (channel < 0 || channel >= channelCount) return 0;
  if (!source.channelExists) return 1;
  const int32_t w = source.width, h = source.height;
  if (!source.opened || source.picture == nullptr || w == 0 || h == 0) return 1;
  const PictureView& picture = *source.picture;
  // Only a picture of the channel's own size can be read safely.
  if (w < 1 || h < 1 || w > kMaxPictureSize || h > kMaxPictureSize || picture.width != w ||
      picture.height != h || picture.planes[0] == nullptr || picture.strides[0] == 0 ||
      picture.planes[1] == nullptr || picture.planes[2] == nullptr) {
    return 1;
  }

  // A width of 5 has 15 bytes of pixels and a row of 16. At the limit of 4096 by 4096 the image
  // takes 50,331,648 bytes, which the 32-bit size fields below can hold.
  const uint32_t rowBytes = BmpRowBytes(w);
  const size_t imageBytes = static_cast<size_t>(rowBytes) * static_cast<size_t>(h);
  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[40 + imageBytes]);
  // libswscale writes past row ends: convert top-down into a roomier buffer, then lay the
  // rows out bottom-up.
  const size_t scratchPitch = (static_cast<size_t>(w) * 3 + 63) & ~size_t{63};
  // A width of 5 gets a pitch of 64. The extra row and the last 64 bytes take what is written past
  // the final row.
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow)
                                         uint8_t[scratchPitch * (static_cast<size_t>(h) + 1) + 64]);
  if (!record || !scratch) return 0;

  SwsContext* scaler = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24,
                                      scalerFlags, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return 1;
  uint8_t* dest[4] = {scratch.get(), nullptr, nullptr, nullptr};
  const int destStrides[4] = {static_cast<int>(scratchPitch), 0, 0, 0};
  sws_scale(scaler, picture.planes, picture.strides, 0, h, dest, destStrides);
  sws_freeContext(scaler);

  uint8_t* pixels = record.get() + 40;
  for (int32_t y = 0; y < h; ++y) {
    // The top row goes last, because a positive height in the info header means bottom-up rows.
    uint8_t* row = pixels + static_cast<size_t>(h - 1 - y) * rowBytes;
    std::memcpy(row, scratch.get() + static_cast<size_t>(y) * scratchPitch,
                static_cast<size_t>(w) * 3);
    // new[] leaves the bytes unset, so without this the row padding would carry stray memory into
    // the file.
    std::memset(row + static_cast<size_t>(w) * 3, 0, rowBytes - static_cast<size_t>(w) * 3);
  }
  const p::BITMAPINFOHEADER info{40, w, h, 1, 24, p::BI_RGB, static_cast<uint32_t>(imageBytes),
                                 0, 0, 0, 0};
  std::memcpy(record.get(), &info, 40);
  // Pixels start at 54: 14 bytes of file header and 40 of info header.
  const p::BITMAPFILEHEADER file{0x4D42, static_cast<uint32_t>(54 + imageBytes), 0, 0, 54};

  if (fileName == nullptr) return 0;
  FILE* out = std::fopen(fileName, "wb");
  if (out == nullptr) return 0;
  bool written = std::fwrite(&file, 14, 1, out) == 1;
  written = written && std::fwrite(record.get(), 40 + imageBytes, 1, out) == 1;
  // A full disk shows up at the write or at the close; both are failures.
  if (std::fclose(out) != 0) written = false;
  return written ? 1 : 0;
}

}  // namespace strova::video
