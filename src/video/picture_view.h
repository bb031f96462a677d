#pragma once
// What drawing and still capture read of a decoded picture: planar YUV 4:2:0, plane
// addresses and line strides in the order Y, U, V and a fourth entry that is ignored.
// The decode loop fills it from the channel's decoded picture record.
#include <cstdint>

namespace strova::video {

struct PictureView {
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int32_t strides[4] = {0, 0, 0, 0};
  int32_t width = 0;
  int32_t height = 0;
};

}  // namespace strova::video
