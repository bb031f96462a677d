// 24-bit pictures drawn 1:1 onto a 32-bit screen go through a row conversion; it must give
// the pixels the per-pixel path gives (SetPixel shares that path's conversion and clipping).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/display/display_stand_in.h"
#include "platform/display/gdi.h"

namespace strova::platform {
namespace {

constexpr int32_t kScreenWidth = 48;
constexpr int32_t kScreenHeight = 36;
// The colour that marks a pixel as untouched when the test counts what was drawn.
constexpr COLORREF kBackground = RGB(7, 77, 177);

// One drawing. It has no separate destination size because each case is drawn 1:1, the condition
// for the row conversion.
struct Case {
  const char* name;
  int32_t width, height;
  bool topDown;
  int32_t windowX, windowY, windowWidth, windowHeight;  // window 0 0 0 0: the whole screen
  int32_t xDest, yDest;
  int32_t xSrc, ySrc, srcWidth, srcHeight;  // srcWidth 0: the whole picture
};

// Rows are padded to a multiple of 4 bytes, as a DIB needs: width 7 is 21 bytes, stored in 24. The
// padding gets pattern bytes too, so reading it as picture shows up as wrong pixels.
std::vector<uint8_t> Picture(int32_t width, int32_t height, int32_t* stride) {
  *stride = (width * 3 + 3) / 4 * 4;
  std::vector<uint8_t> bits(static_cast<size_t>(*stride) * height);
  // i * 37 alone would repeat every 256 bytes; i / 7 shifts the pattern so that rows mixed up with
  // one another differ.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 37 + i / 7);
  return bits;
}

// Row by row from the top, so pixel (x, y) is at y * kScreenWidth + x in both snapshots.
std::vector<uint32_t> Screen() {
  std::vector<uint32_t> pixels;
  for (int32_t y = 0; y < kScreenHeight; ++y) {
    for (int32_t x = 0; x < kScreenWidth; ++x) pixels.push_back(ReadScreenPixel(x, y));
  }
  return pixels;
}

// Sets up the screen and the window of a case; returns the context to draw into.
HDC Prepare(const Case& c, HWND* window) {
  DisplayConfig config;
  config.width = kScreenWidth;
  config.height = kScreenHeight;
  config.format = ScreenFormat::kBgrx32;
  ResetDisplay(config);
  *window = c.windowWidth == 0 ? nullptr
                               : CreateStandInWindow(c.windowX, c.windowY, c.windowWidth,
                                                     c.windowHeight);
  // The background goes on through a whole-screen context, so it also covers the pixels outside
  // the window, where a clipping mistake would show.
  HDC whole = GetDC(nullptr);
  const RECT all{0, 0, kScreenWidth, kScreenHeight};
  EXPECT_TRUE(FillSolidRect(whole, all, kBackground));
  ReleaseDC(nullptr, whole);
  // A null window gives the whole screen. The caller releases this context with the same window.
  return GetDC(*window);
}

TEST(DibRowConversion, SameAsThePerPixelPath) {
  const Case cases[] = {
      {"whole screen, bottom-up", kScreenWidth, kScreenHeight, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"whole screen, top-down", kScreenWidth, kScreenHeight, true, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"odd width 1", 1, 5, false, 3, 4, 10, 10, 2, 1, 0, 0, 0, 0},
      {"odd width 7, padded rows", 7, 3, true, 3, 4, 10, 10, 1, 2, 0, 0, 0, 0},
      {"odd width 33", 33, 9, false, 2, 2, 40, 20, 0, 0, 0, 0, 0, 0},
      {"part of the picture, bottom-up", 21, 17, false, 0, 0, 0, 0, 5, 6, 3, 2, 11, 9},
      {"part of the picture, top-down", 21, 17, true, 0, 0, 0, 0, 5, 6, 3, 2, 11, 9},
      {"clipped by the window", 30, 20, false, 10, 8, 12, 9, -4, -3, 0, 0, 0, 0},
      {"past the right and bottom screen edges", 25, 19, true, 35, 25, 25, 19, 0, 0, 0, 0, 0, 0},
      {"past the left and top screen edges", 25, 19, false, 0, 0, 0, 0, -9, -7, 0, 0, 0, 0},
      {"window partly off screen", 17, 13, true, -5, -4, 17, 13, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t stride = 0;
    const std::vector<uint8_t> bits = Picture(c.width, c.height, &stride);
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{40, c.width, c.topDown ? -c.height : c.height, 1, 24,
                                      BI_RGB, 0, 0, 0, 0, 0};
    // srcWidth alone decides for both sizes: when it is 0, srcHeight is not looked at.
    const int32_t srcWidth = c.srcWidth == 0 ? c.width : c.srcWidth;
    const int32_t srcHeight = c.srcWidth == 0 ? c.height : c.srcHeight;

    HWND window = nullptr;
    HDC dc = Prepare(c, &window);
    // The result counts source rows, not the rows left after clipping, so srcHeight is expected
    // for the clipped cases too.
    ASSERT_EQ(StretchDIBits(dc, c.xDest, c.yDest, srcWidth, srcHeight, c.xSrc, c.ySrc, srcWidth,
                            srcHeight, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY),
              srcHeight);
    ReleaseDC(window, dc);
    const std::vector<uint32_t> drawn = Screen();

    // The same picture, pixel by pixel. ySrc counts from the bottom of a bottom-up DIB.
    dc = Prepare(c, &window);
    // For the bottom-up part, height 17, ySrc 2 and srcHeight 9 give srcTop 17 - 11 = 6. Its
    // picture row 6 is then stored row 17 - 1 - 6 = 10.
    const int32_t srcTop = c.topDown ? c.ySrc : c.height - (c.ySrc + srcHeight);
    for (int32_t y = 0; y < srcHeight; ++y) {
      const int32_t pictureRow = srcTop + y;
      const int32_t stored = c.topDown ? pictureRow : c.height - 1 - pictureRow;
      const uint8_t* row = bits.data() + static_cast<size_t>(stored) * stride;
      for (int32_t x = 0; x < srcWidth; ++x) {
        const uint8_t* p = row + static_cast<size_t>(c.xSrc + x) * 3;
        // The DIB stores blue, green, red, while RGB takes red first. Pixels outside the window or
        // screen are left to SetPixel to drop.
        SetPixel(dc, c.xDest + x, c.yDest + y, RGB(p[2], p[1], p[0]));
      }
    }
    ReleaseDC(window, dc);
    const std::vector<uint32_t> expected = Screen();

    ASSERT_EQ(drawn.size(), expected.size());
    int differing = 0, touched = 0;
    for (size_t i = 0; i < drawn.size(); ++i) {
      differing += drawn[i] != expected[i];
      // Without this count, two paths that both drew nothing would pass as equal.
      touched += drawn[i] != ColourToScreenPixel(ScreenFormat::kBgrx32, kBackground);
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(touched, 0);  // something was drawn in every case
  }
}

}  // namespace
}  // namespace strova::platform
