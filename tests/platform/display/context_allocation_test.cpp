// A renderer takes a device context on every draw: once warm, that costs no allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/display/display_stand_in.h"
#include "platform/display/gdi.h"

namespace {

// Counts operator new while a window is open; the stand-in's contexts are C++ objects.
uint64_t gAllocations = 0;
bool gCounting = false;

void* CountedAllocate(std::size_t bytes) {
  if (gCounting) ++gAllocations;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

}  // namespace

#include "support/replace_operator_new.inc"

namespace strova::platform {
namespace {

TEST(DeviceContexts, DrawingEveryFrameAllocatesNothingOnceWarm) {
  ResetDisplay(DisplayConfig{});
  HWND windows[4];
  for (int i = 0; i < 4; ++i) windows[i] = CreateStandInWindow(40 * i, 0, 32, 24);
  std::vector<uint8_t> bits(32 * 3 * 24, 0x5A);
  BITMAPINFO info{};
  info.bmiHeader = BITMAPINFOHEADER{40, 32, 24, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  auto drawAll = [&](int frames) {
    for (int n = 0; n < frames; ++n) {
      for (HWND w : windows) {
        HDC dc = GetDC(w);
        ASSERT_NE(dc, nullptr);
        SetStretchBltMode(dc, COLORONCOLOR);
        EXPECT_EQ(StretchDIBits(dc, 0, 0, 32, 24, 0, 0, 32, 24, bits.data(), &info,
                                DIB_RGB_COLORS, SRCCOPY),
                  24);
        EXPECT_EQ(ReleaseDC(w, dc), 1);
      }
    }
  };
  gCounting = true;
  drawAll(2);
  gCounting = false;
  gAllocations = 0;
  gCounting = true;
  drawAll(200);
  gCounting = false;
  EXPECT_EQ(gAllocations, 0u);
}

TEST(DeviceContexts, AReleasedContextIsNoLongerValidAndAFreshOneStartsClean) {
  ResetDisplay(DisplayConfig{});
  HWND w = CreateStandInWindow(0, 0, 8, 8);
  HDC first = GetDC(w);
  EXPECT_EQ(SetStretchBltMode(first, COLORONCOLOR), BLACKONWHITE);
  EXPECT_EQ(ReleaseDC(w, first), 1);
  EXPECT_EQ(ReleaseDC(w, first), 0);
  EXPECT_EQ(GetStretchBltMode(first), 0);  // not a context any more
  HDC second = GetDC(nullptr);             // may reuse the record
  EXPECT_EQ(GetStretchBltMode(second), BLACKONWHITE);
  EXPECT_EQ(GetDeviceCaps(second, PLANES), 1);
  EXPECT_EQ(ReleaseDC(nullptr, second), 1);
}

}  // namespace
}  // namespace strova::platform
