#pragma once
// Decoded pictures for the video tests, laid out as the decoder lays them out: one block
// per plane with two spare rows above and below, stride = plane width.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "video/picture_view.h"

namespace strova::video::testing {

class TestPicture {
 public:
  TestPicture(int32_t width, int32_t height, uint32_t seed = 1) : width_(width), height_(height) {
    const int32_t cw = width / 2, ch = height / 2;
    luma_.assign(static_cast<size_t>(width) * (height + 4) + 64, 0);
    u_.assign(static_cast<size_t>(cw) * (ch + 4) + 64, 128);
    v_.assign(static_cast<size_t>(cw) * (ch + 4) + 64, 128);
    uint32_t state = seed;
    auto noise = [&state]() {
      state = state * 1664525u + 1013904223u;
      return static_cast<int>(state >> 28);  // 0..15
    };
    // Gradients with sharp bars and a little noise: every channel and edge matters.
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        int value = 16 + (x * 219) / width;
        if ((x / 24 + y / 24) % 5 == 0) value = 235 - value / 3;
        luma_[static_cast<size_t>(width) * (y + 2) + x] =
            static_cast<uint8_t>(std::min(255, value + noise()));
      }
    }
    for (int32_t y = 0; y < ch; ++y) {
      for (int32_t x = 0; x < cw; ++x) {
        u_[static_cast<size_t>(cw) * (y + 2) + x] = static_cast<uint8_t>(40 + (y * 180) / ch);
        v_[static_cast<size_t>(cw) * (y + 2) + x] =
            static_cast<uint8_t>(((x / 16) % 2) ? 60 + (x * 150) / cw : 200 - noise());
      }
    }
    view_.planes[0] = luma_.data() + 2 * width;
    view_.planes[1] = u_.data() + 2 * cw;
    view_.planes[2] = v_.data() + 2 * cw;
    view_.strides[0] = width;
    view_.strides[1] = view_.strides[2] = cw;
    view_.width = width;
    view_.height = height;
  }

  const PictureView& view() const { return view_; }
  PictureView& mutable_view() { return view_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  int32_t width_, height_;
  std::vector<uint8_t> luma_, u_, v_;
  PictureView view_;
};

// libswscale's own conversion of a picture: packed output, rows of `width x bytes` bytes.
inline std::vector<uint8_t> ConvertPacked(const PictureView& picture, int32_t width,
                                          int32_t height, AVPixelFormat format, int bytesPerPixel,
                                          int flags = SWS_FAST_BILINEAR) {
  const size_t row = static_cast<size_t>(width) * bytesPerPixel;
  std::vector<uint8_t> out(row * height + 256, 0);
  SwsContext* c = sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P, width, height,
                                 format, flags, nullptr, nullptr, nullptr);
  uint8_t* dest[4] = {out.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(row), 0, 0, 0};
  sws_scale(c, picture.planes, picture.strides, 0, picture.height, dest, strides);
  sws_freeContext(c);
  out.resize(row * height);
  return out;
}

}  // namespace strova::video::testing
