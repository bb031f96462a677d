// Channel records: open, close, set window and drawing on every render kind, with the
// window's pixels compared against libswscale's own conversion of the same picture.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/display/direct_draw.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/draw_dib.h"
#include "platform/display/gdi.h"
#include "platform/display/modules.h"
#include "video/render_kind.h"
#include "video/test_picture.h"
#include "video/video_renderer.h"

namespace strova::video {
namespace {

namespace p = strova::platform;
using testing::ConvertPacked;
using testing::TestPicture;

// One row of the parameter table: a screen format, a Start mode and a device setup that together
// must lead to render kind `kind`. StartKind applies the row and asserts that this kind came out.
// `device` edits a default DirectDrawConfig, and `drawDib` false makes msvfw32.dll fail to load.
struct KindSetup {
  int32_t kind;
  p::ScreenFormat format;
  int32_t mode;
  std::function<void(p::DirectDrawConfig*)> device;
  bool drawDib;
};

// Leaves the DirectDrawConfig at its defaults, for setups whose kind does not depend on an added
// FourCC.
void AnyDevice(p::DirectDrawConfig*) {}

// Kinds follow from mode, FourCC list, screen format and DrawDib together. YV12 as an overlay
// format in mode 0 gives kind 0, and the same FourCC as an offscreen format in mode 1 gives kind
// 1. In mode 3 the screen and DrawDib decide: Bgr24 gives 18 with DrawDib and 21 without it.
const KindSetup kSetups[] = {
    {0, p::ScreenFormat::kBgrx32, 0, [](auto* d) { d->overlayFourCcs = {p::kFourCcYv12}; }, true},
    {1, p::ScreenFormat::kBgrx32, 1, [](auto* d) { d->offscreenFourCcs = {p::kFourCcYv12}; }, true},
    {2, p::ScreenFormat::kRgb565, 0, AnyDevice, true},
    {3, p::ScreenFormat::kRgb565, 1, AnyDevice, true},
    {4, p::ScreenFormat::kBgr24, 0, [](auto* d) { d->overlayFourCcs = {p::kFourCcUyvy}; }, true},
    {5, p::ScreenFormat::kBgr24, 1, [](auto* d) { d->offscreenFourCcs = {p::kFourCcUyvy}; }, true},
    {6, p::ScreenFormat::kRgb555, 0, [](auto* d) { d->overlayFourCcs = {p::kFourCcI420}; }, true},
    {7, p::ScreenFormat::kRgb555, 1, [](auto* d) { d->offscreenFourCcs = {p::kFourCcI420}; }, true},
    {10, p::ScreenFormat::kBgrx32, 0, [](auto* d) { d->overlayFourCcs = {p::kFourCcIyuv}; }, true},
    {11, p::ScreenFormat::kBgrx32, 1, [](auto* d) { d->offscreenFourCcs = {p::kFourCcIyuv}; }, true},
    {16, p::ScreenFormat::kBgrx32, 2, AnyDevice, true},
    {16, p::ScreenFormat::kBgr24, 2, AnyDevice, true},
    {16, p::ScreenFormat::kRgb565, 2, AnyDevice, true},
    {16, p::ScreenFormat::kRgb555, 2, AnyDevice, true},
    {18, p::ScreenFormat::kBgrx32, 3, AnyDevice, true},
    {18, p::ScreenFormat::kBgr24, 3, AnyDevice, true},
    {19, p::ScreenFormat::kRgb555, 3, AnyDevice, true},
    {21, p::ScreenFormat::kBgr24, 3, AnyDevice, false},
    {22, p::ScreenFormat::kRgb565, 3, AnyDevice, true},
    {23, p::ScreenFormat::kRgb555, 3, AnyDevice, false},
    {24, p::ScreenFormat::kPalette332, 3, AnyDevice, false},
};

// gtest needs unique parameter names made of letters, digits and underscores. The kind alone would
// repeat, since 16 stands in four rows and 18 in two, so the screen format is added, as in
// "Kind16OnRgb565".
std::string SetupName(const KindSetup& s) {
  // Indexed by the numeric value of ScreenFormat, so the order of these names has to follow the
  // enum's values.
  static const char* kFormats[] = {"Palette332", "Rgb555", "Rgb565", "Bgr24", "Bgrx32"};
  return "Kind" + std::to_string(s.kind) + "On" + kFormats[static_cast<int>(s.format)];
}

// Builds the display and device first and starts the renderer last, because Start picks the kind
// from what it finds there. An ASSERT failing in here ends this function but not the test that
// called it.
void StartKind(VideoRenderer* renderer, const KindSetup& s, int32_t screenWidth = 1024,
               int32_t screenHeight = 768) {
  p::DisplayConfig display;
  display.format = s.format;
  display.width = screenWidth;
  display.height = screenHeight;
  p::ResetDisplay(display);
  // A fresh configuration for each call, so that FourCCs or alignments of an earlier setup do not
  // carry over into this one.
  p::DirectDrawConfig device;
  s.device(&device);
  p::ConfigureDirectDraw(device);
  // Nothing in this function makes the module loadable again. Tests that run kGdi24 and then
  // kDrawDib24 in one loop count on that state having been cleared in between.
  if (!s.drawDib) p::SetModuleLoadable("msvfw32.dll", false);
  ASSERT_EQ(renderer->Start(s.mode), 1);
  // Guards the premise of the tests: with another kind chosen, the pixel comparisons would test
  // the wrong drawing path.
  ASSERT_EQ(renderer->state().renderKind, s.kind);
}

// Names the libswscale format whose bytes in memory equal a pixel of the screen. For kBgrx32 that
// is BGR0, whose fourth byte carries no colour, so callers compare three bytes of it at most.
AVPixelFormat ScreenAvFormat(p::ScreenFormat f) {
  switch (f) {
    case p::ScreenFormat::kPalette332:
      return AV_PIX_FMT_RGB8;
    case p::ScreenFormat::kRgb555:
      return AV_PIX_FMT_RGB555LE;
    case p::ScreenFormat::kRgb565:
      return AV_PIX_FMT_RGB565LE;
    case p::ScreenFormat::kBgr24:
      return AV_PIX_FMT_BGR24;
    case p::ScreenFormat::kBgrx32:
      return AV_PIX_FMT_BGR0;
  }
  // The switch has no default, so a ScreenFormat value without a case of its own ends up here.
  return AV_PIX_FMT_NONE;
}

// The planes of a locked surface of a YUV or RGB kind, in libswscale's order (Y, U, V).
struct Planes {
  const uint8_t* data[4] = {};
  int strides[4] = {};
};

// Works out where the planes start inside one locked block. With 288 rows and a pitch of 352, luma
// takes 101376 bytes and a chroma plane 25344. U then starts at 101376 in the usual order, or at
// 126720 when swapChroma puts V first. Packed formats keep plane 0 alone. The pointers hold only
// while the surface stays locked.
Planes SurfacePlanes(int32_t kind, const p::DDSURFACEDESC2& desc) {
  Planes planes;
  auto* s = static_cast<const uint8_t*>(desc.lpSurface);
  const size_t luma = static_cast<size_t>(desc.dwHeight) * desc.lPitch;
  // Chroma rows are rounded up, so a surface of 289 rows has 145 of them. Sizes come from the
  // pitch and not the width, because surface rows may be padded.
  const size_t chroma = (desc.dwHeight + 1) / 2 * static_cast<size_t>(desc.lPitch / 2);
  planes.data[0] = s;
  planes.strides[0] = desc.lPitch;
  if (FindRenderKind(kind)->output == AV_PIX_FMT_YUV420P) {
    const bool yv12 = FindRenderKind(kind)->swapChroma;
    planes.data[1] = s + luma + (yv12 ? chroma : 0);
    planes.data[2] = s + luma + (yv12 ? 0 : chroma);
    planes.strides[1] = planes.strides[2] = desc.lPitch / 2;
  }
  return planes;
}

// Converts any planes to packed rows of `bytes` per pixel.
std::vector<uint8_t> Convert(const Planes& in, AVPixelFormat from, int32_t w, int32_t h,
                             AVPixelFormat to, int bytes, int flags) {
  const size_t row = static_cast<size_t>(w) * bytes;
  // The 256 spare bytes give libswscale's vector code room to write beyond the last row. The
  // resize at the end drops them, so that callers can compare whole vectors.
  std::vector<uint8_t> out(row * h + 256);
  // Source and destination sizes are equal, so `flags` matters just for how subsampled chroma is
  // spread over the pixels.
  SwsContext* c = sws_getContext(w, h, from, w, h, to, flags, nullptr, nullptr, nullptr);
  uint8_t* dest[4] = {out.data(), nullptr, nullptr, nullptr};
  // One destination plane is set up, so `to` has to be a packed format.
  int strides[4] = {static_cast<int>(row), 0, 0, 0};
  sws_scale(c, in.data, in.strides, 0, h, dest, strides);
  sws_freeContext(c);
  out.resize(row * h);
  return out;
}

// Counts pixels of a window region whose first `compareBytes` bytes differ from `expected`.
int CountDifferences(const std::vector<uint8_t>& window, int32_t windowWidth, int windowBytes,
                     const p::RECT& r, const std::vector<uint8_t>& expected, int expectedBytes,
                     int compareBytes) {
  // Counts pixels, not bytes: a pixel adds one however many of its bytes differ.
  int differences = 0;
  const int32_t w = r.right - r.left;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    for (int32_t x = r.left; x < r.right; ++x) {
      // `window` holds the whole client area and `expected` just the region, so their row lengths
      // differ. With a window 356 pixels wide, a region 352 wide and three bytes a pixel, the
      // second row starts at byte 1068 in `window` and at 1056 in `expected`.
      const uint8_t* got = &window[(static_cast<size_t>(y) * windowWidth + x) * windowBytes];
      const uint8_t* want =
          &expected[(static_cast<size_t>(y - r.top) * w + (x - r.left)) * expectedBytes];
      // A `compareBytes` below the pixel size leaves out the unused fourth byte of 32-bit pixels.
      if (std::memcmp(got, want, compareBytes) != 0) ++differences;
    }
  }
  return differences;
}

// Runs its tests once for each row of kSetups, with a new renderer for each run.
class DrawEveryKind : public ::testing::TestWithParam<KindSetup> {
 protected:
  // gtest calls this after a failed ASSERT too, so a test that breaks off midway still stops its
  // renderer before the next one resets the display.
  void TearDown() override { renderer_.Stop(); }
  VideoRenderer renderer_;
};

// The check depends on the kind. DIB kinds and the offscreen RGB kind are compared in the window
// against one direct conversion. YUV kinds are checked in two steps: first the channel surface
// against libswscale, then the window or the overlay against that surface. A failure thus tells
// the conversion apart from the blit.
TEST_P(DrawEveryKind, WindowShowsLibswscalesConversion) {
  const KindSetup& setup = GetParam();
  StartKind(&renderer_, setup);
  const int32_t kind = setup.kind;
  const TestPicture picture(352, 288);
  const int screenBytes = p::BytesPerScreenPixel(setup.format);
  // The window does not start at the screen's origin, so mixing up client and screen coordinates
  // shows as wrong pixels. The overlay check below adds the same 64 and 32.
  p::HWND window = p::CreateStandInWindow(64, 32, 352, 288);
  if (IsOverlayKind(kind)) {
    // The host fills its video window with the key colour, here all but a top strip.
    p::PaintWindow(window, p::RGB(11, 11, 11));
    p::HDC dc = p::GetDC(window);
    // These ten rows are not in the key colour, so the overlay must not show there. The last loop
    // checks them separately.
    p::FillSolidRect(dc, p::RECT{0, 0, 352, 10}, p::RGB(200, 40, 0));
    p::ReleaseDC(window, dc);
  }
  ASSERT_EQ(renderer_.OpenChannel(5, 352, 288), 1);
  const p::RECT client{0, 0, 352, 288};
  ASSERT_EQ(renderer_.SetWindow(5, window, &client), 1);
  ASSERT_EQ(renderer_.Draw(picture.view(), 5), 1);

  // Pixels in the screen's own format, as the DIB and offscreen kinds leave them. Overlay kinds
  // use ReadWindowBgr further down instead.
  const std::vector<uint8_t> native = p::ReadWindowNative(window);
  const RenderKindInfo* info = FindRenderKind(kind);
  if (IsDibKind(kind)) {
    const std::vector<uint8_t> expected =
        ConvertPacked(picture.view(), 352, 288, info->output, info->bytesPerPixel);
    // The pixel sizes of window and expectation are passed separately because one kind can serve
    // several screens: kind 18 runs on a 24-bit and on a 32-bit one.
    EXPECT_EQ(CountDifferences(native, 352, screenBytes, client, expected, info->bytesPerPixel,
                               info->bytesPerPixel),
              0);
    return;
  }
  if (kind == kOffscreenRgbKind) {
    const int bytes = screenBytes;
    // On a 32-bit screen the expected pixels carry an alpha byte. The comparison stops after three
    // bytes, so its value does not matter.
    const AVPixelFormat format = setup.format == p::ScreenFormat::kBgrx32
                                     ? AV_PIX_FMT_BGRA
                                     : ScreenAvFormat(setup.format);
    const std::vector<uint8_t> expected = ConvertPacked(picture.view(), 352, 288, format, bytes);
    EXPECT_EQ(CountDifferences(native, 352, screenBytes, client, expected, bytes,
                               std::min(bytes, 3)),
              0);
    return;
  }

  // YUV kinds: the channel surface holds libswscale's conversion exactly...
  ChannelSurface* record = renderer_.state().surfaces.at(0);
  p::DDSURFACEDESC2 desc;
  // `surface` will point into the locked memory, so each branch below unlocks it only after its
  // last read.
  ASSERT_EQ(record->surface->Lock(nullptr, &desc, p::DDLOCK_WAIT | p::DDLOCK_READONLY, nullptr),
            p::DD_OK);
  const Planes surface = SurfacePlanes(kind, desc);
  const bool planar = info->output == AV_PIX_FMT_YUV420P;
  {
    // Compare each plane with a direct conversion into tightly packed planes.
    std::vector<uint8_t> y(704 * 288 + 256), u(176 * 144 + 256), v(176 * 144 + 256);
    // `y` is sized for the larger case: a packed row takes two bytes a pixel, 704 for 352 pixels,
    // while a planar luma row takes 352. Packed output leaves the chroma pointers null.
    uint8_t* dest[4] = {y.data(), planar ? u.data() : nullptr, planar ? v.data() : nullptr,
                        nullptr};
    int strides[4] = {planar ? 352 : 704, planar ? 176 : 0, planar ? 176 : 0, 0};
    // The planes must match byte for byte, without tolerance, so sizes and scaler flags are part
    // of what is expected here.
    SwsContext* c = sws_getContext(352, 288, AV_PIX_FMT_YUV420P, 352, 288, info->output,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    sws_scale(c, picture.view().planes, picture.view().strides, 0, 288, dest, strides);
    sws_freeContext(c);
    int planeDifferences = 0;
    const int planes = planar ? 3 : 1;
    // Goes row by row because the surface's pitch may be larger than the tight rows of `dest`.
    // Padding bytes at the end of a surface row are not compared.
    for (int pl = 0; pl < planes; ++pl) {
      const int rows = pl == 0 ? 288 : 144;
      const int bytesPerRow = strides[pl];
      for (int r = 0; r < rows; ++r) {
        // A differing row counts once, so the sum is a number of rows, at most 288 + 144 + 144 for
        // planar formats.
        planeDifferences += std::memcmp(surface.data[pl] + static_cast<size_t>(r) * surface.strides[pl],
                                        dest[pl] + static_cast<size_t>(r) * bytesPerRow,
                                        bytesPerRow) != 0;
      }
    }
    EXPECT_EQ(planeDifferences, 0);
  }
  const AVPixelFormat surfaceFormat = info->output;

  if (!IsOverlayKind(kind)) {
    // ...and the window shows it as the display's hardware converts it.
    const std::vector<uint8_t> expected =
        Convert(surface, surfaceFormat, 352, 288, ScreenAvFormat(setup.format), screenBytes,
                SWS_POINT);
    // The surface itself was the input of the conversion above, so it could not be unlocked
    // earlier. `expected` is a copy and stays valid.
    record->surface->Unlock(nullptr);
    EXPECT_EQ(CountDifferences(native, 352, screenBytes, client, expected, screenBytes,
                               std::min(screenBytes, 3)),
              0);
    return;
  }
  record->surface->Unlock(nullptr);

  // Overlay kinds: the picture lies in the overlay at the window's screen rectangle, and it
  // shows wherever the screen holds the key colour.
  p::IDirectDrawSurface7* overlay = renderer_.state().overlay;
  // The one overlay belongs to the renderer's state and not to the channel record. The pointer is
  // borrowed, so the test does not release it.
  ASSERT_NE(overlay, nullptr);
  ASSERT_EQ(overlay->Lock(nullptr, &desc, p::DDLOCK_WAIT | p::DDLOCK_READONLY, nullptr), p::DD_OK);
  const Planes whole = SurfacePlanes(kind, desc);
  // The overlay is converted at the full 1024 by 768 of StartKind's default screen. A window pixel
  // is then found in it by adding the window's position.
  const std::vector<uint8_t> seen =
      Convert(whole, surfaceFormat, 1024, 768, AV_PIX_FMT_BGR24, 3, SWS_POINT);
  overlay->Unlock(nullptr);
  // Unlike the native read, this gives what a viewer sees, three bytes a pixel in the order blue,
  // green, red, with the overlay showing through the key colour.
  const std::vector<uint8_t> composed = p::ReadWindowBgr(window);
  // A 15-bit or 16-bit screen cannot hold the strip's colour with all its bits, so the expected
  // colour makes the same trip to a screen pixel and back.
  const uint32_t stripPixel = p::ColourToScreenPixel(setup.format, p::RGB(200, 40, 0));
  const p::COLORREF strip = p::ScreenPixelToColour(setup.format, stripPixel);
  int wrong = 0;
  for (int32_t y = 0; y < 288; ++y) {
    for (int32_t x = 0; x < 352; ++x) {
      const uint8_t* got = &composed[(static_cast<size_t>(y) * 352 + x) * 3];
      if (y < 10) {
        wrong += got[0] != p::GetBValue(strip) || got[1] != p::GetGValue(strip) ||
                 got[2] != p::GetRValue(strip);
      } else {
        // Window pixel (0, 10) lies at screen position (64, 42), so it is compared with byte (42 *
        // 1024 + 64) * 3 = 129216 of `seen`.
        wrong += std::memcmp(got, &seen[(static_cast<size_t>(y + 32) * 1024 + x + 64) * 3], 3) != 0;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // And the picture is not just black: the overlay does differ from the key colour.
  EXPECT_NE(std::memcmp(&composed[(100 * 352 + 100) * 3], &composed[(101 * 352 + 300) * 3], 3), 0);
}

// Draw answers 1 for a known channel even when it shows nothing, so the result cannot tell a
// skipped draw. The unchanged window pixels do.
TEST_P(DrawEveryKind, LockFailureOrMissingPictureSkipsTheDraw) {
  const KindSetup& setup = GetParam();
  StartKind(&renderer_, setup);
  const TestPicture picture(352, 288);
  p::HWND window = p::CreateStandInWindow(0, 0, 352, 288);
  ASSERT_EQ(renderer_.OpenChannel(0, 352, 288), 1);
  ASSERT_EQ(renderer_.SetWindow(0, window, nullptr), 1);
  // Taken after SetWindow, so that whatever binding does to the window is not mistaken for
  // drawing.
  const std::vector<uint8_t> blank = p::ReadWindowBgr(window);

  PictureView missing = picture.view();
  // `missing` is a copy of the view, so the picture stays whole for the draws that follow.
  missing.planes[2] = nullptr;
  EXPECT_EQ(renderer_.Draw(missing, 0), 1);
  PictureView otherSize = picture.view();
  // The width no longer matches the 352 the channel was opened with, although the planes are
  // valid.
  otherSize.width = 704;
  EXPECT_EQ(renderer_.Draw(otherSize, 0), 1);
  // For the other kinds this draw would succeed and change the window, and the comparison with
  // `blank` would fail.
  if (IsDirectDrawKind(setup.kind)) {
    p::FailNextSurfaceLocks(1);
    EXPECT_EQ(renderer_.Draw(picture.view(), 0), 1);
  }
  EXPECT_EQ(p::ReadWindowBgr(window), blank);
  // The window is not filled with the key colour in this test, so an overlay picture would not
  // show in it. For the other kinds a good draw now shows that the skipped ones left the channel
  // usable.
  if (!IsOverlayKind(setup.kind)) {
    EXPECT_EQ(renderer_.Draw(picture.view(), 0), 1);
    EXPECT_NE(p::ReadWindowBgr(window), blank);
  }
}

// The 21 rows of kSetups each run both TEST_P bodies, 42 tests in all.
INSTANTIATE_TEST_SUITE_P(Kinds, DrawEveryKind, ::testing::ValuesIn(kSetups),
                         [](const auto& param) { return SetupName(param.param); });

// kGdi24 and kDrawDib24 differ just in whether DrawDib can be loaded, so a loop over both runs the
// same checks on the two DIB paths.
const KindSetup kGdi24 = {21, p::ScreenFormat::kBgr24, 3, AnyDevice, false};
const KindSetup kDrawDib24 = {18, p::ScreenFormat::kBgr24, 3, AnyDevice, true};
// The same kind as the Rgb565 row in kSetups, here on a 32-bit screen.
const KindSetup kOffscreenYuy2 = {3, p::ScreenFormat::kBgrx32, 1, AnyDevice, true};

class ChannelSurfaces : public ::testing::Test {
 protected:
  // Some tests have stopped the renderer themselves by then, so Stop has to bear being called
  // twice.
  void TearDown() override { renderer_.Stop(); }
  VideoRenderer renderer_;
};

TEST_F(ChannelSurfaces, ScaledDrawIntoADoubleSizeWindow) {
  for (const KindSetup& setup : {kGdi24, kDrawDib24}) {
    // The renderer still runs from the previous round. It has to let go of its device objects
    // before StartKind resets the display under it.
    renderer_.Stop();
    StartKind(&renderer_, setup);
    const TestPicture picture(352, 288, 7);
    p::HWND window = p::CreateStandInWindow(8, 8, 704, 576);
    ASSERT_EQ(renderer_.OpenChannel(1, 352, 288), 1);
    // A null rectangle stands for the whole client area, here 704 by 576, twice the picture in
    // both directions.
    ASSERT_EQ(renderer_.SetWindow(1, window, nullptr), 1);
    ASSERT_EQ(renderer_.Draw(picture.view(), 1), 1);
    const std::vector<uint8_t> expected =
        ConvertPacked(picture.view(), 704, 576, AV_PIX_FMT_BGR24, 3);
    EXPECT_EQ(CountDifferences(p::ReadWindowNative(window), 704, 3, p::RECT{0, 0, 704, 576},
                               expected, 3, 3),
              0)
        << "kind " << setup.kind;
  }
}

// DrawDib's DIB is bottom-up; whichever way the renderer gets its rows there, the window
// shows exactly libswscale's top-down conversion. An odd height (a screen one row shorter
// than the window crops the rectangle to the picture's 287 rows) pairs luma and chroma
// rows like a top-down conversion does.
TEST_F(ChannelSurfaces, DrawDibRowsComeOutInOrder) {
  struct Case {
    int32_t pictureWidth, pictureHeight, windowWidth, windowHeight, screenHeight;
  } cases[] = {
      {352, 288, 352, 288, 768},  // same size
      {704, 576, 704, 576, 768},
      {176, 144, 352, 288, 768},  // scaled
      {352, 287, 352, 288, 287},  // same size, odd height
  };
  for (const Case& c : cases) {
    renderer_.Stop();
    StartKind(&renderer_, kDrawDib24, 1024, c.screenHeight);
    const TestPicture picture(c.pictureWidth, c.pictureHeight, 5);
    p::HWND window = p::CreateStandInWindow(0, 0, c.windowWidth, c.windowHeight);
    ASSERT_EQ(renderer_.OpenChannel(2, c.pictureWidth, c.pictureHeight), 1);
    ASSERT_EQ(renderer_.SetWindow(2, window, nullptr), 1);
    // Twice: the second draw must not depend on what the first left in the DIB.
    ASSERT_EQ(renderer_.Draw(picture.view(), 2), 1);
    ASSERT_EQ(renderer_.Draw(picture.view(), 2), 1);
    // In the last case 287 of the window's 288 rows lie on the screen, so the expected picture is
    // made 287 rows high, not cut from one of 288.
    const int32_t shownHeight = std::min(c.windowHeight, c.screenHeight);
    const std::vector<uint8_t> expected =
        ConvertPacked(picture.view(), c.windowWidth, shownHeight, AV_PIX_FMT_BGR24, 3);
    EXPECT_EQ(CountDifferences(p::ReadWindowNative(window), c.windowWidth, 3,
                               p::RECT{0, 0, c.windowWidth, shownHeight}, expected, 3, 3),
              0)
        << c.pictureWidth << "x" << c.pictureHeight << " into " << c.windowWidth << "x"
        << c.windowHeight;
    p::DestroyStandInWindow(window);
  }
}

// The DIB kinds' channels take turns in one DIB: each window still shows its own picture,
// whatever size and scaling the channel drawn before it had.
TEST_F(ChannelSurfaces, ChannelsTakingTurnsShowTheirOwnPictures) {
  for (const KindSetup& setup : {kGdi24, kDrawDib24}) {
    renderer_.Stop();
    StartKind(&renderer_, setup);
    const TestPicture large(352, 288, 3), small(176, 144, 9);
    p::HWND left = p::CreateStandInWindow(0, 0, 352, 288);
    // The small picture is stretched three times, 176 to 528 and 144 to 432, while the large one
    // is drawn at its own size.
    p::HWND right = p::CreateStandInWindow(400, 0, 528, 432);
    ASSERT_EQ(renderer_.OpenChannel(0, 352, 288), 1);
    ASSERT_EQ(renderer_.OpenChannel(1, 176, 144), 1);
    ASSERT_EQ(renderer_.SetWindow(0, left, nullptr), 1);
    ASSERT_EQ(renderer_.SetWindow(1, right, nullptr), 1);
    // Small, large, small: the shared DIB changes its size and scaling in both directions, and the
    // last draw must not find leftovers of the large picture.
    ASSERT_EQ(renderer_.Draw(small.view(), 1), 1);
    ASSERT_EQ(renderer_.Draw(large.view(), 0), 1);
    ASSERT_EQ(renderer_.Draw(small.view(), 1), 1);
    EXPECT_EQ(CountDifferences(p::ReadWindowNative(left), 352, 3, p::RECT{0, 0, 352, 288},
                               ConvertPacked(large.view(), 352, 288, AV_PIX_FMT_BGR24, 3), 3, 3),
              0)
        << "kind " << setup.kind;
    EXPECT_EQ(CountDifferences(p::ReadWindowNative(right), 528, 3, p::RECT{0, 0, 528, 432},
                               ConvertPacked(small.view(), 528, 432, AV_PIX_FMT_BGR24, 3), 3, 3),
              0)
        << "kind " << setup.kind;
    p::DestroyStandInWindow(left);
    p::DestroyStandInWindow(right);
  }
}

TEST_F(ChannelSurfaces, OddPictureSizes) {
  // Odd sizes: chroma planes are a pixel short of what libswscale reads, and a YV12 surface
  // of odd height has one more chroma row than half its height.
  const TestPicture picture(353, 289, 11);
  StartKind(&renderer_, kGdi24);
  p::HWND window = p::CreateStandInWindow(0, 0, 356, 292);
  ASSERT_EQ(renderer_.OpenChannel(0, 353, 289), 1);
  // The rectangle is a pixel smaller than the picture each way and smaller than the window, so the
  // picture is scaled to 352 by 288 and the window's outer pixels are not compared.
  const p::RECT client{0, 0, 352, 288};
  ASSERT_EQ(renderer_.SetWindow(0, window, &client), 1);
  ASSERT_EQ(renderer_.Draw(picture.view(), 0), 1);
  const std::vector<uint8_t> expected =
      ConvertPacked(picture.view(), 352, 288, AV_PIX_FMT_BGR24, 3);
  EXPECT_EQ(CountDifferences(p::ReadWindowNative(window), 356, 3, client, expected, 3, 3), 0);
  renderer_.Stop();

  const KindSetup yv12 = {1, p::ScreenFormat::kBgrx32, 1,
                          [](p::DirectDrawConfig* d) { d->offscreenFourCcs = {p::kFourCcYv12}; },
                          true};
  StartKind(&renderer_, yv12);
  p::HWND other = p::CreateStandInWindow(0, 0, 400, 300);
  ASSERT_EQ(renderer_.OpenChannel(0, 353, 289), 1);
  ASSERT_EQ(renderer_.SetWindow(0, other, nullptr), 1);
  // The count is read after opening and binding, so the difference below belongs to the draw
  // alone.
  const int blits = p::CurrentDirectDrawStatistics().blits;
  ASSERT_EQ(renderer_.Draw(picture.view(), 0), 1);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().blits, blits + 1);
  const std::vector<uint8_t> shown = p::ReadWindowBgr(other);
  // Exact pixels are not checked for this surface, just that the blit brought something other than
  // black into the window.
  EXPECT_NE(shown, std::vector<uint8_t>(shown.size(), 0));
}

TEST_F(ChannelSurfaces, RectangleWiderThanTheScreenIsCropped) {
  // At three bytes a pixel, 1366 pixels make 4098 bytes, which is no multiple of four. 1364 pixels
  // make 4092, exactly 1023 DWORDs.
  StartKind(&renderer_, kGdi24, 1366, 768);
  const TestPicture picture(352, 288);
  p::HWND window = p::CreateStandInWindow(0, 0, 1400, 700);
  ASSERT_EQ(renderer_.OpenChannel(0, 352, 288), 1);
  ASSERT_EQ(renderer_.SetWindow(0, window, nullptr), 1);
  ASSERT_EQ(renderer_.Draw(picture.view(), 0), 1);
  // 1366 is cut to 1364 so that DIB rows stay whole DWORDs.
  const std::vector<uint8_t> expected =
      ConvertPacked(picture.view(), 1364, 700, AV_PIX_FMT_BGR24, 3);
  const std::vector<uint8_t> native = p::ReadWindowNative(window);
  EXPECT_EQ(CountDifferences(native, 1400, 3, p::RECT{0, 0, 1364, 700}, expected, 3, 3), 0);
  for (int32_t y = 0; y < 700; y += 50) {
    // Columns 1364 and 1365 are on the screen but cut from the rectangle, so they stay black.
    // Columns from 1366 on are off the screen and not looked at. Every fiftieth row serves as a
    // sample.
    for (int32_t x = 1364; x < 1366; ++x) {
      EXPECT_EQ(native[(static_cast<size_t>(y) * 1400 + x) * 3], 0) << x << "," << y;
    }
  }
}

// `in` goes to SetWindow in client coordinates, and `out` is what ChannelInfo must report
// afterwards.
struct RectCase {
  p::RECT in;
  p::RECT out;
};

// Width and height are cut to multiples of four and half the rest, rounded down, moves the top
// left corner. 703 leaves 700 and a rest of 3, so left becomes 1. 701 leaves a rest of 1, so left
// stays 0. The window stands at (100, 100), yet the results stay in client coordinates.
TEST_F(ChannelSurfaces, GdiRectangleIsCutToMultiplesOfFour) {
  StartKind(&renderer_, kGdi24);
  p::HWND window = p::CreateStandInWindow(100, 100, 800, 600);
  ASSERT_EQ(renderer_.OpenChannel(3, 352, 288), 1);
  const RectCase cases[] = {
      {{0, 0, 703, 575}, {1, 1, 701, 573}},
      {{0, 0, 702, 574}, {1, 1, 701, 573}},
      {{0, 0, 701, 573}, {0, 0, 700, 572}},
      {{10, 20, 110, 220}, {10, 20, 110, 220}},
  };
  for (const RectCase& c : cases) {
    ASSERT_EQ(renderer_.SetWindow(3, window, &c.in), 1);
    p::RECT r;
    bool bound = false;
    ASSERT_TRUE(renderer_.ChannelInfo(3, &r, &bound, nullptr, nullptr));
    EXPECT_TRUE(bound);
    EXPECT_EQ(r.left, c.out.left);
    EXPECT_EQ(r.top, c.out.top);
    EXPECT_EQ(r.right, c.out.right);
    EXPECT_EQ(r.bottom, c.out.bottom);
  }
}

// ChannelInfo reports screen coordinates for this kind. In these cases left goes up to the next
// multiple of the alignment, then width and height are cut to even numbers. With alignment 8, 100
// becomes 104 and right stays 200, while the height of 99 becomes 98, so bottom is 139.
TEST_F(ChannelSurfaces, DirectDrawRectangleIsAlignedInScreenCoordinates) {
  struct Case {
    uint32_t alignment;
    p::RECT client;
    p::RECT screen;
  } cases[] = {
      {4, {1, 0, 355, 201}, {104, 40, 454, 240}},  // 101..455 becomes 104..454
      {0, {1, 0, 355, 200}, {102, 40, 454, 240}},  // without the capability: alignment 2
      {8, {0, 1, 100, 100}, {104, 41, 200, 139}},
  };
  for (const Case& c : cases) {
    renderer_.Stop();
    // The lambda holds `c` by reference. That is enough because StartKind calls it within the same
    // round of the loop.
    const KindSetup setup = {3, p::ScreenFormat::kBgrx32, 1,
                             [&c](p::DirectDrawConfig* d) {
                               // An alignment of 0 in the table means that the device does not
                               // report the capability at all.
                               d->alignBoundaryDest = c.alignment != 0;
                               d->alignBoundaryDestValue = c.alignment;
                             },
                             true};
    StartKind(&renderer_, setup);
    p::HWND window = p::CreateStandInWindow(100, 40, 400, 300);
    ASSERT_EQ(renderer_.OpenChannel(0, 352, 288), 1);
    ASSERT_EQ(renderer_.SetWindow(0, window, &c.client), 1);
    p::RECT r;
    ASSERT_TRUE(renderer_.ChannelInfo(0, &r, nullptr, nullptr, nullptr));
    EXPECT_EQ(r.left, c.screen.left) << c.alignment;
    EXPECT_EQ(r.top, c.screen.top) << c.alignment;
    EXPECT_EQ(r.right, c.screen.right) << c.alignment;
    EXPECT_EQ(r.bottom, c.screen.bottom) << c.alignment;
  }
}

TEST_F(ChannelSurfaces, BlitStaysInsideTheClippersWindow) {
  StartKind(&renderer_, kOffscreenYuy2);
  const TestPicture picture(352, 288);
  // The window is smaller than the rectangle the host gives: the rest of the screen stays.
  p::HWND window = p::CreateStandInWindow(200, 100, 200, 150);
  // Starts at x = 400, exactly where the first window ends. The rectangle bound below would reach
  // x = 552, so an unclipped blit would run into this window.
  p::HWND neighbour = p::CreateStandInWindow(400, 100, 200, 150);
  ASSERT_EQ(renderer_.OpenChannel(0, 352, 288), 1);
  const p::RECT big{0, 0, 352, 288};
  ASSERT_EQ(renderer_.SetWindow(0, window, &big), 1);
  ASSERT_EQ(renderer_.Draw(picture.view(), 0), 1);
  const std::vector<uint8_t> mine = p::ReadWindowBgr(window);
  EXPECT_NE(mine, std::vector<uint8_t>(mine.size(), 0));
  const std::vector<uint8_t> theirs = p::ReadWindowBgr(neighbour);
  EXPECT_EQ(theirs, std::vector<uint8_t>(theirs.size(), 0));
}

// An opened channel without a window is no error: Draw still answers 1, but neither pixels nor the
// blit count may change.
TEST_F(ChannelSurfaces, DrawBeforeSetWindowDrawsNothing) {
  for (const KindSetup& setup : {kGdi24, kOffscreenYuy2}) {
    renderer_.Stop();
    StartKind(&renderer_, setup);
    const TestPicture picture(352, 288);
    p::HWND window = p::CreateStandInWindow(0, 0, 352, 288);
    ASSERT_EQ(renderer_.OpenChannel(2, 352, 288), 1);
    EXPECT_EQ(renderer_.Draw(picture.view(), 2), 1);
    const std::vector<uint8_t> pixels = p::ReadWindowBgr(window);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
    EXPECT_EQ(p::CurrentDirectDrawStatistics().blits, 0);
  }
}

// Here SetWindow and Draw answer 0, unlike a known channel whose picture is merely skipped.
TEST_F(ChannelSurfaces, UnknownChannel) {
  StartKind(&renderer_, kGdi24);
  const TestPicture picture(352, 288);
  p::HWND window = p::CreateStandInWindow(0, 0, 352, 288);
  EXPECT_EQ(renderer_.SetWindow(9, window, nullptr), 0);
  EXPECT_EQ(renderer_.Draw(picture.view(), 9), 0);
  renderer_.CloseChannel(9);  // nothing to close, nothing happens
  EXPECT_TRUE(renderer_.state().surfaces.empty());
}

// Opening again with the same size keeps the record and its window. The DrawDib count staying at 1
// shows that no second handle was made. Closing discards the binding, so the channel is unbound
// after the next open.
TEST_F(ChannelSurfaces, OpenTwiceKeepsTheBindingReopenNeedsANewOne) {
  StartKind(&renderer_, kDrawDib24);
  p::HWND window = p::CreateStandInWindow(0, 0, 352, 288);
  ASSERT_EQ(renderer_.OpenChannel(4, 352, 288), 1);
  ASSERT_EQ(renderer_.SetWindow(4, window, nullptr), 1);
  ASSERT_EQ(renderer_.OpenChannel(4, 352, 288), 1);
  bool bound = false;
  ASSERT_TRUE(renderer_.ChannelInfo(4, nullptr, &bound, nullptr, nullptr));
  EXPECT_TRUE(bound);
  EXPECT_EQ(p::OpenDrawDibCount(), 1);

  renderer_.CloseChannel(4);
  EXPECT_FALSE(renderer_.ChannelInfo(4, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(p::OpenDrawDibCount(), 0);
  ASSERT_EQ(renderer_.OpenChannel(4, 352, 288), 1);
  // `bound` is still true from above, so the false expected below has to be written by this call.
  ASSERT_TRUE(renderer_.ChannelInfo(4, nullptr, &bound, nullptr, nullptr));
  EXPECT_FALSE(bound);
}

// A new size replaces the record instead of adding one: the list keeps one entry, the window
// binding is gone, and the larger surface takes more video memory.
TEST_F(ChannelSurfaces, OpenWithAnotherSizeMakesANewRecord) {
  StartKind(&renderer_, kOffscreenYuy2);
  p::HWND window = p::CreateStandInWindow(0, 0, 704, 576);
  ASSERT_EQ(renderer_.OpenChannel(4, 352, 288), 1);
  ASSERT_EQ(renderer_.SetWindow(4, window, nullptr), 1);
  const uint64_t cifMemory = p::CurrentDirectDrawStatistics().videoMemoryInUse;
  ASSERT_EQ(renderer_.OpenChannel(4, 704, 576), 1);
  // Starts as the opposite of the expected answer, so a call that leaves it untouched is noticed.
  bool bound = true;
  int32_t width = 0, height = 0;
  ASSERT_TRUE(renderer_.ChannelInfo(4, nullptr, &bound, &width, &height));
  EXPECT_FALSE(bound);
  EXPECT_EQ(width, 704);
  EXPECT_EQ(height, 576);
  EXPECT_GT(p::CurrentDirectDrawStatistics().videoMemoryInUse, cifMemory);
  EXPECT_EQ(renderer_.state().surfaces.size(), 1u);
  // A D1 picture is drawn now, a CIF one no more.
  const TestPicture d1(704, 576), cif(352, 288);
  ASSERT_EQ(renderer_.SetWindow(4, window, nullptr), 1);
  const int blits = p::CurrentDirectDrawStatistics().blits;
  // The result is not checked, since a skipped draw answers 1 as well. The blit count shows
  // whether the picture was drawn.
  renderer_.Draw(cif.view(), 4);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().blits, blits);
  renderer_.Draw(d1.view(), 4);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().blits, blits + 1);
}

// Tries both sides of the limits: 15 and 4097 are refused, 16 and 4096 accepted. A negative width
// is refused like one that is too small.
TEST_F(ChannelSurfaces, SizesOutsideTheRangeAreRefused) {
  StartKind(&renderer_, kGdi24);
  EXPECT_EQ(renderer_.OpenChannel(0, 15, 288), 0);
  EXPECT_EQ(renderer_.OpenChannel(0, 352, 4097), 0);
  EXPECT_EQ(renderer_.OpenChannel(0, -352, 288), 0);
  EXPECT_EQ(renderer_.OpenChannel(0, 16, 16), 1);
  EXPECT_EQ(renderer_.OpenChannel(1, 4096, 4096), 1);
}

TEST_F(ChannelSurfaces, OpenFailsWhenTheSurfaceCannotBeMade) {
  StartKind(&renderer_, kOffscreenYuy2);
  p::DirectDrawConfig device;
  // Set after Start, when the primary already exists. It leaves 1000 bytes free, far less than a
  // 352 by 288 surface needs, so OpenChannel is what fails.
  device.videoMemoryBytes = p::CurrentDirectDrawStatistics().videoMemoryInUse + 1000;
  p::ConfigureDirectDraw(device);
  EXPECT_EQ(renderer_.OpenChannel(0, 352, 288), 0);
  // A failed open must leave no record behind, or later calls would find a channel without a
  // surface.
  EXPECT_FALSE(renderer_.ChannelInfo(0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(p::CurrentDirectDrawStatistics().liveSurfaces, 1);  // the primary only
}

// Removing the middle one of 7, 3, 12 must leave 7 before 12. There is one DrawDib handle for each
// open channel, so the count goes from 3 to 2, and Stop brings it to 0.
TEST_F(ChannelSurfaces, CloseKeepsTheOrderAndStopClosesAll) {
  StartKind(&renderer_, kDrawDib24);
  for (int c : {7, 3, 12}) ASSERT_EQ(renderer_.OpenChannel(c, 352, 288), 1);
  renderer_.CloseChannel(3);
  ASSERT_EQ(renderer_.state().surfaces.size(), 2u);
  EXPECT_EQ(renderer_.state().surfaces[0]->channel, 7);
  EXPECT_EQ(renderer_.state().surfaces[1]->channel, 12);
  EXPECT_EQ(p::OpenDrawDibCount(), 2);
  renderer_.Stop();
  EXPECT_EQ(p::OpenDrawDibCount(), 0);
}

TEST_F(ChannelSurfaces, StopReleasesChannelSurfaces) {
  StartKind(&renderer_, kOffscreenYuy2);
  for (int c = 0; c < 4; ++c) ASSERT_EQ(renderer_.OpenChannel(c, 352, 288), 1);
  // The primary and the four channel surfaces.
  EXPECT_EQ(p::CurrentDirectDrawStatistics().liveSurfaces, 5);
  renderer_.Stop();
  EXPECT_EQ(p::CurrentDirectDrawStatistics().liveSurfaces, 0);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().videoMemoryInUse, 0u);
}

TEST_F(ChannelSurfaces, LostSurfacesDrawNothingUntilRestored) {
  StartKind(&renderer_, kOffscreenYuy2);
  const TestPicture picture(352, 288);
  p::HWND window = p::CreateStandInWindow(0, 0, 352, 288);
  ASSERT_EQ(renderer_.OpenChannel(0, 352, 288), 1);
  ASSERT_EQ(renderer_.SetWindow(0, window, nullptr), 1);
  // The channel and its window binding stay. RestoreSurfaces alone makes drawing work again,
  // without another OpenChannel or SetWindow.
  p::LoseAllSurfaces();
  EXPECT_EQ(renderer_.Draw(picture.view(), 0), 1);
  const std::vector<uint8_t> pixels = p::ReadWindowBgr(window);
  EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
  renderer_.RestoreSurfaces();
  EXPECT_EQ(renderer_.Draw(picture.view(), 0), 1);
  EXPECT_NE(p::ReadWindowBgr(window), pixels);
}

}  // namespace
}  // namespace strova::video
