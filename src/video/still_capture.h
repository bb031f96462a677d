#pragma once
// The last picture of a channel saved as a 24-bit BMP file at the picture's own size.
#include <cstdint>

#include "video/picture_view.h"

namespace strova::video {

// What the capture needs to know of the channel.
struct StillSource {
  bool channelExists = false;
  bool opened = false;
  int32_t width = 0;
  int32_t height = 0;
  const PictureView* picture = nullptr;
};

// 1 when the file was written or when there is nothing to save (no channel record, channel
// not opened, no picture, no scaler); 0 for a channel number outside 0..channelCount-1, for
// lack of memory, and when the file cannot be opened or fully written.
int32_t CaptureStillBmp(int32_t channel, int32_t channelCount, const StillSource& source,
                        int scalerFlags, const char* fileName);

// Bytes per BMP row of a 24-bit picture `width` pixels wide.
constexpr uint32_t BmpRowBytes(int32_t width) {
  return (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
}

}  // namespace strova::video
