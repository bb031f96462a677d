// The stand-in display services on their own: what the video code relies on them doing.
#include "platform/display/display_stand_in.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/display/direct_draw.h"
#include "platform/display/draw_dib.h"
#include "platform/display/gdi.h"
#include "platform/display/modules.h"
#include "platform/display/registry.h"
#include "platform/display/window_messages.h"

namespace strova::platform {
namespace {

// reportedBits is what callers are told, apart from the format the pixels are stored in: both the
// display mode and BITSPIXEL must give 15 here.
TEST(Screen, MetricsAndSettings) {
  DisplayConfig d;
  d.width = 800;
  d.height = 600;
  d.format = ScreenFormat::kRgb555;
  d.reportedBits = 15;
  ResetDisplay(d);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 600);
  DEVMODEA mode;
  ASSERT_TRUE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmBitsPerPel, 15u);
  // Only the default display answers; a second one by name is refused.
  EXPECT_FALSE(EnumDisplaySettingsA("\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &mode));
  HDC dc = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 15);
  EXPECT_EQ(GetDeviceCaps(dc, PLANES), 1);
  ReleaseDC(nullptr, dc);
}

TEST(Screen, ColourRoundTripsThroughEveryFormat) {
  for (ScreenFormat f : {ScreenFormat::kPalette332, ScreenFormat::kRgb555, ScreenFormat::kRgb565,
                         ScreenFormat::kBgr24, ScreenFormat::kBgrx32}) {
    DisplayConfig d;
    d.format = f;
    ResetDisplay(d);
    HWND w = CreateStandInWindow(10, 10, 4, 4);
    HDC dc = GetDC(w);
    // SetPixel returns the colour as the format could hold it, which may differ from the one asked
    // for, so GetPixel is compared with that result and not with RGB(250, 128, 3).
    const COLORREF set = SetPixel(dc, 1, 2, RGB(250, 128, 3));
    EXPECT_EQ(GetPixel(dc, 1, 2), set);
    // The window stands at (10, 10), so client (1, 2) is screen (11, 12).
    EXPECT_EQ(ReadScreenPixel(11, 12), ColourToScreenPixel(f, RGB(250, 128, 3)));
    EXPECT_EQ(GetPixel(dc, 4, 0), CLR_INVALID);  // outside the client area
    ReleaseDC(w, dc);
  }
  // Low bits are dropped, not rounded: red and blue are 11 >> 3 = 1 and green is 11 >> 2 = 2, so
  // 0x0800 + 0x0040 + 1 = 0x0841. Rounding would make the green 3.
  EXPECT_EQ(ColourToScreenPixel(ScreenFormat::kRgb565, RGB(11, 11, 11)), 0x0841u);
  // Five bits for green as well: 0x0400 + 0x0020 + 1.
  EXPECT_EQ(ColourToScreenPixel(ScreenFormat::kRgb555, RGB(11, 11, 11)), 0x0421u);
  EXPECT_EQ(ColourToScreenPixel(ScreenFormat::kPalette332, RGB(255, 0, 0)), 0xE0u);
}

TEST(Windows, ClientRectanglesAndScreenPositions) {
  ResetDisplay(DisplayConfig{});
  HWND w = CreateStandInWindow(100, 50, 320, 240);
  RECT r;
  ASSERT_TRUE(GetClientRect(w, &r));
  EXPECT_EQ(r.right, 320);
  EXPECT_EQ(r.bottom, 240);
  POINT pt{5, 6};
  // Adds the window's origin in place: 100 + 5 and 50 + 6.
  ASSERT_TRUE(ClientToScreen(w, &pt));
  EXPECT_EQ(pt.x, 105);
  EXPECT_EQ(pt.y, 56);
  DestroyStandInWindow(w);
  // A destroyed window's handle stays harmless to pass: calls report failure through their
  // results.
  EXPECT_FALSE(GetClientRect(w, &r));
  EXPECT_EQ(GetDC(w), nullptr);
}

TEST(Gdi, StretchDibitsOrientationStretchAndClipping) {
  ResetDisplay(DisplayConfig{});  // 32 bits
  HWND w = CreateStandInWindow(0, 0, 4, 4);
  // A 2 x 2 24-bit DIB, rows padded to 8 bytes: red, green / blue, white (top row first
  // when the height is negative).
  const uint8_t bits[16] = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  BITMAPINFO info{};
  // Height -2 makes the first stored row the top one.
  info.bmiHeader = BITMAPINFOHEADER{40, 2, -2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = GetDC(w);
  EXPECT_EQ(SetStretchBltMode(dc, COLORONCOLOR), BLACKONWHITE);
  EXPECT_EQ(GetStretchBltMode(dc), COLORONCOLOR);
  // The return value counts the 2 source rows, not the 4 rows they are stretched to.
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 4, 4, 0, 0, 2, 2, bits, &info, DIB_RGB_COLORS, SRCCOPY), 2);
  // Doubling in both directions gives each source pixel a 2 x 2 block, so (0, 0) and (1, 1) are
  // both red.
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 3, 0), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(dc, 0, 3), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 3, 3), RGB(255, 255, 255));
  // Bottom-up: the first stored row is the bottom one.
  info.bmiHeader.biHeight = 2;
  StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 2, 2, bits, &info, DIB_RGB_COLORS, SRCCOPY);
  // The same bytes now read upside down: the red that was at the top left is at the bottom left.
  EXPECT_EQ(GetPixel(dc, 0, 1), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 255));
  // Drawing past the client area leaves the rest of the screen alone.
  StretchDIBits(dc, 3, 3, 2, 2, 0, 0, 2, 2, bits, &info, DIB_RGB_COLORS, SRCCOPY);
  // Of the 2 x 2 picture at (3, 3), only its first pixel falls inside the 4 x 4 client area. These
  // two screen pixels would be hit if the clipping failed, and are still 0 from the reset.
  EXPECT_EQ(ReadScreenPixel(4, 4), 0u);
  EXPECT_EQ(ReadScreenPixel(4, 3), 0u);
  ReleaseDC(w, dc);
}

TEST(Gdi, BitfieldsAndColourTables) {
  DisplayConfig d;
  d.format = ScreenFormat::kBgr24;
  ResetDisplay(d);
  HWND w = CreateStandInWindow(0, 0, 4, 1);
  HDC dc = GetDC(w);
  // BI_BITFIELDS expects the red, green and blue masks directly behind the header, which this
  // layout provides; the cast to BITMAPINFO relies on it.
  struct {
    BITMAPINFOHEADER header;
    uint32_t masks[3];
  } bitfields{{40, 2, -1, 1, 16, BI_BITFIELDS, 0, 0, 0, 0, 0}, {0xF800, 0x07E0, 0x001F}};
  // Two 16-bit pixels fill 4 bytes, so the row needs no padding.
  const uint16_t pixels565[2] = {0xF800, 0x07E0};
  StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 2, 1, pixels565,
                reinterpret_cast<const BITMAPINFO*>(&bitfields), DIB_RGB_COLORS, SRCCOPY);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 1, 0), RGB(0, 255, 0));
  // An 8-bit DIB whose count of used colours is 0 has a full table, so all 256 entries must be
  // there behind the header.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
  } table{{40, 2, -1, 1, 8, BI_RGB, 0, 0, 0, 0, 0}, {}};
  // RGBQUAD is ordered blue, green, red, so this entry is RGB(30, 20, 10).
  table.colours[7] = RGBQUAD{10, 20, 30, 0};
  // Two indices and two bytes of row padding. The second pixel uses entry 0, which is black.
  const uint8_t indices[4] = {7, 0, 0, 0};
  StretchDIBits(dc, 2, 0, 2, 1, 0, 0, 2, 1, indices, reinterpret_cast<const BITMAPINFO*>(&table),
                DIB_RGB_COLORS, SRCCOPY);
  EXPECT_EQ(GetPixel(dc, 2, 0), RGB(30, 20, 10));
  EXPECT_EQ(GetPixel(dc, 3, 0), RGB(0, 0, 0));
  ReleaseDC(w, dc);
}

// Follows the usual way to learn a screen's pixel layout: a first GetDIBits with an empty header
// fills the header in, and a second with that header adds the colour masks. A caller that stops
// after the first call sees no masks.
TEST(Gdi, DibitsReportTheScreenFormatOnTheSecondCall) {
  struct Case {
    ScreenFormat format;
    bool biRgb;
    uint32_t compression;
    uint32_t redMask;
  } cases[] = {{ScreenFormat::kRgb565, false, BI_BITFIELDS, 0xF800},
               {ScreenFormat::kRgb555, false, BI_BITFIELDS, 0x7C00},
               {ScreenFormat::kRgb555, true, BI_RGB, 0},
               {ScreenFormat::kBgrx32, false, BI_RGB, 0}};
  for (const Case& c : cases) {
    DisplayConfig d;
    d.format = c.format;
    // A 555 screen can be described in two ways, by masks or as plain BI_RGB with none; this
    // setting picks which, so that callers can be tried against both.
    d.dibReports555AsBiRgb = c.biRgb;
    ResetDisplay(d);
    HDC dc = GetDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 1, 1);
    struct {
      BITMAPINFOHEADER header;
      uint32_t masks[256];
    } info{};
    // Apart from the size the header is zero, and a zero bit count asks GetDIBits to describe the
    // bitmap, not to copy pixels.
    info.header.biSize = 40;
    EXPECT_EQ(GetDIBits(dc, bitmap, 0, 1, nullptr, reinterpret_cast<BITMAPINFO*>(&info),
                        DIB_RGB_COLORS),
              1);
    EXPECT_EQ(info.masks[0], 0u);  // not yet
    // The same `info` goes in again on purpose: the second call works from the header the first
    // one filled in.
    GetDIBits(dc, bitmap, 0, 1, nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    EXPECT_EQ(info.header.biCompression, c.compression);
    // For the BI_RGB rows the expected mask is 0: nothing is written behind the header.
    EXPECT_EQ(info.masks[0], c.redMask);
    DeleteObject(bitmap);
    ReleaseDC(nullptr, dc);
  }
}

TEST(DrawDib, DrawsLikeStretchDibitsAndCountsHandles) {
  ResetDisplay(DisplayConfig{});
  HWND w = CreateStandInWindow(0, 0, 2, 2);
  HDRAWDIB handle = DrawDibOpen();
  EXPECT_EQ(OpenDrawDibCount(), 1);
  const uint8_t bits[16] = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  BITMAPINFOHEADER header{40, 2, 2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = GetDC(w);
  // The cast is there only because the parameter is not const; the bits are the source of the
  // draw.
  EXPECT_TRUE(DrawDibDraw(handle, dc, 0, 0, 2, 2, &header, const_cast<uint8_t*>(bits), 0, 0, 2,
                          2, DDF_SAME_HDC));
  EXPECT_EQ(GetPixel(dc, 0, 1), RGB(255, 0, 0));  // bottom-up
  EXPECT_TRUE(DrawDibClose(handle));
  // A closed handle is refused, and the refused draw leaves the count of open handles at 0.
  EXPECT_FALSE(DrawDibDraw(handle, dc, 0, 0, 2, 2, &header, nullptr, 0, 0, 2, 2, 0));
  EXPECT_EQ(OpenDrawDibCount(), 0);
  ReleaseDC(w, dc);
}

// Each window has its own queue, first in first out: draining a's leaves b's message in place,
// although b's was posted before a's were taken.
TEST(Messages, PerWindowQueuesInOrder) {
  ResetDisplay(DisplayConfig{});
  HWND a = CreateStandInWindow(0, 0, 1, 1);
  HWND b = CreateStandInWindow(0, 0, 1, 1);
  EXPECT_TRUE(PostMessageA(a, 0x8001, 3, 0));
  EXPECT_TRUE(PostMessageA(a, 0x8002, 4, 5));
  EXPECT_TRUE(PostMessageA(b, 0x8003, 6, 0));
  EXPECT_EQ(PendingWindowMessages(a), 2);
  WindowMessage m;
  ASSERT_TRUE(TakeWindowMessage(a, &m));
  EXPECT_EQ(m.message, 0x8001u);
  EXPECT_EQ(m.wParam, 3u);
  ASSERT_TRUE(TakeWindowMessage(a, &m));
  EXPECT_EQ(m.lParam, 5);
  // An empty queue is reported by the return value, with no waiting.
  EXPECT_FALSE(TakeWindowMessage(a, &m));
  ASSERT_TRUE(TakeWindowMessage(b, &m));
  EXPECT_EQ(m.window, b);
  DestroyStandInWindow(b);
  // Neither a destroyed window nor a null one takes messages.
  EXPECT_FALSE(PostMessageA(b, 1, 0, 0));
  EXPECT_FALSE(PostMessageA(nullptr, 1, 0, 0));
}

TEST(Messages, QueueIsBounded) {
  ResetDisplay(DisplayConfig{});
  HWND a = CreateStandInWindow(0, 0, 1, 1);
  int accepted = 0;
  // Each accepted post adds 1, so of 10001 posts exactly the last must be refused. Nothing is
  // taken from the queue meanwhile.
  for (int i = 0; i < 10001; ++i) accepted += PostMessageA(a, 1, 0, 0);
  EXPECT_EQ(accepted, 10000);
}

TEST(Modules, LoadingCanBeMadeToFail) {
  ResetDisplay(DisplayConfig{});
  // Module names are matched without regard to case, while export names are matched exactly, as
  // the two GetProcAddress calls show.
  HMODULE ddraw = LoadLibraryA("ddraw.DLL");
  ASSERT_NE(ddraw, nullptr);
  EXPECT_NE(GetProcAddress(ddraw, "DirectDrawCreateEx"), nullptr);
  EXPECT_EQ(GetProcAddress(ddraw, "directdrawcreateex"), nullptr);
  // Withdrawing an export works on a module that is already loaded: the next lookup fails.
  SetModuleExportAvailable("DDRAW.DLL", "DirectDrawCreateEx", false);
  EXPECT_EQ(GetProcAddress(ddraw, "DirectDrawCreateEx"), nullptr);
  EXPECT_EQ(ModuleReferenceCount("DDRAW.DLL"), 1);
  // One load allows one free; the second finds no reference left.
  EXPECT_TRUE(FreeLibrary(ddraw));
  EXPECT_FALSE(FreeLibrary(ddraw));
  SetModuleLoadable("msvfw32.dll", false);
  EXPECT_EQ(LoadLibraryA("MSVFW32.DLL"), nullptr);
  EXPECT_EQ(LoadLibraryA("kernel33.dll"), nullptr);
  // A reset makes the module loadable again, so a failure set up by one test does not reach the
  // next.
  ResetDisplay(DisplayConfig{});
  EXPECT_NE(LoadLibraryA("msvfw32.dll"), nullptr);
}

TEST(Registry, OpenCreateSetAndInspect) {
  ResetRegistry();
  HKEY key = nullptr;
  // Opening does not create: the key has to be made by RegCreateKeyExA first.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_WRITE, &key),
            ERROR_FILE_NOT_FOUND);
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // 1 says the key was newly created, not opened.
  EXPECT_EQ(disposition, 1u);
  const uint32_t value = 7;
  EXPECT_EQ(RegSetValueExA(key, "Timeout", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&value),
                           4),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // Key paths and value names are both found without regard to case.
  EXPECT_EQ(RegistryDword("software\\x", "timeout"), 7u);
  EXPECT_EQ(OpenRegistryKeyCount(), 0);
  // The third flag makes setting a value fail while opening still works, so code under test can be
  // taken past the open and stopped at the write.
  SetRegistryFailures({false, false, true});
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_WRITE, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "Other", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // Still only "Timeout": the denied write left nothing behind.
  EXPECT_EQ(RegistryValueCount(), 1);
}

// Holds a DirectDraw object, the primary surface and the surfaces a test creates, and releases
// them after it. SetUp builds a default device; a test that needs other settings calls Make again,
// which first releases what was there.
class Device : public ::testing::Test {
 protected:
  void SetUp() override { Make(DisplayConfig{}, DirectDrawConfig{}); }
  void Make(const DisplayConfig& display, const DirectDrawConfig& config) {
    // Must come before the reset, while the objects still belong to the display they were made on.
    Release();
    ResetDisplay(display);
    ConfigureDirectDraw(config);
    void* object = nullptr;
    ASSERT_EQ(DirectDrawCreateEx(nullptr, &object, IID_IDirectDraw7, nullptr), DD_OK);
    dd_ = static_cast<IDirectDraw7*>(object);
    DDSURFACEDESC2 desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    ASSERT_EQ(dd_->CreateSurface(&desc, &primary_, nullptr), DD_OK);
  }
  void TearDown() override { Release(); }
  // Releases the surfaces before the DirectDraw object that made them. Clearing the list and the
  // pointers makes a repeated call do nothing, which matters on the first Make, when there is
  // nothing to release.
  void Release() {
    for (IDirectDrawSurface7* s : surfaces_) s->Release();
    surfaces_.clear();
    if (primary_ != nullptr) primary_->Release();
    if (dd_ != nullptr) dd_->Release();
    primary_ = nullptr;
    dd_ = nullptr;
  }
  // Makes a YUV surface in video memory. On success the fixture takes over the reference, so a
  // test that releases the surface itself must also take it out of surfaces_. On failure nothing
  // is recorded.
  HRESULT Create(uint32_t caps, uint32_t fourCc, uint32_t width, uint32_t height,
                 IDirectDrawSurface7** out) {
    DDSURFACEDESC2 desc;
    desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    desc.ddsCaps.dwCaps = caps | DDSCAPS_VIDEOMEMORY;
    desc.dwWidth = width;
    desc.dwHeight = height;
    desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
    desc.ddpfPixelFormat.dwFourCC = fourCc;
    const HRESULT result = dd_->CreateSurface(&desc, out, nullptr);
    if (result == DD_OK) surfaces_.push_back(*out);
    return result;
  }
  IDirectDraw7* dd_ = nullptr;
  IDirectDrawSurface7* primary_ = nullptr;
  std::vector<IDirectDrawSurface7*> surfaces_;
};

TEST_F(Device, PrimaryShowsTheScreen) {
  DDSURFACEDESC2 desc;
  ASSERT_EQ(primary_->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_EQ(desc.dwWidth, 1024u);
  EXPECT_EQ(desc.ddpfPixelFormat.dwRGBBitCount, 32u);
  EXPECT_EQ(desc.ddpfPixelFormat.dwRBitMask, 0xFF0000u);
  // 32-bit pixels lie in memory as blue, green, red and an unused byte, so red is at offset 2 of
  // its pixel. Rows are lPitch bytes apart, which need not equal width times 4.
  static_cast<uint8_t*>(desc.lpSurface)[desc.lPitch * 3 + 2 * 4 + 2] = 0x7F;  // red of (2, 3)
  primary_->Unlock(nullptr);
  EXPECT_EQ(ReadScreenPixel(2, 3), 0x7F0000u);
}

TEST_F(Device, CapabilitiesAsConfigured) {
  DirectDrawConfig config;
  config.noHardware = true;
  config.overlay = false;
  config.alignBoundaryDest = true;
  config.alignBoundaryDestValue = 16;
  // The configuration is taken up when the device is made, so the one from SetUp has to be
  // replaced.
  Make(DisplayConfig{}, config);
  DDCAPS caps;
  ASSERT_EQ(dd_->GetCaps(&caps, nullptr), DD_OK);
  EXPECT_NE(caps.dwCaps & DDCAPS_NOHARDWARE, 0u);
  EXPECT_EQ(caps.dwCaps & DDCAPS_OVERLAY, 0u);
  EXPECT_EQ(caps.dwAlignBoundaryDest, 16u);
  IDirectDrawSurface7* s = nullptr;
  // With the overlay turned off, creating an overlay surface fails too, in step with the missing
  // capability bit.
  EXPECT_EQ(Create(DDSCAPS_OVERLAY, kFourCcYuy2, 64, 64, &s), DDERR_NOOVERLAYHW);
}

TEST_F(Device, FourCcsAndVideoMemoryBudget) {
  DirectDrawConfig config;
  config.offscreenFourCcs = {kFourCcYv12};
  // 384 x 288 x 3 / 2 = 165888 bytes, three times: 497664. A 352 x 288 YV12 picture needs 152064
  // bytes, or 165888 with rows padded to 384, so three fit and a fourth does not in either case.
  // The primary surface cannot count against this budget, as it alone is larger.
  config.videoMemoryBytes = 3 * (384 * 288 * 3 / 2);
  Make(DisplayConfig{}, config);
  IDirectDrawSurface7* s = nullptr;
  // YUY2 is not among the configured formats, and the error says so instead of blaming memory.
  EXPECT_EQ(Create(DDSCAPS_OFFSCREENPLAIN, kFourCcYuy2, 352, 288, &s), DDERR_INVALIDPIXELFORMAT);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Create(DDSCAPS_OFFSCREENPLAIN, kFourCcYv12, 352, 288, &s), DD_OK);
  EXPECT_EQ(Create(DDSCAPS_OFFSCREENPLAIN, kFourCcYv12, 352, 288, &s), DDERR_OUTOFVIDEOMEMORY);
  // Released by hand to give its memory back, then taken off the list, or TearDown would release
  // it a second time.
  surfaces_.back()->Release();
  surfaces_.pop_back();
  EXPECT_EQ(Create(DDSCAPS_OFFSCREENPLAIN, kFourCcYv12, 352, 288, &s), DD_OK);
}

TEST_F(Device, LockFailuresAndLostSurfaces) {
  IDirectDrawSurface7* s = nullptr;
  ASSERT_EQ(Create(DDSCAPS_OFFSCREENPLAIN, kFourCcYuy2, 64, 64, &s), DD_OK);
  DDSURFACEDESC2 desc;
  FailNextSurfaceLocks(1, 1);
  EXPECT_EQ(s->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_NE(s->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_EQ(s->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_EQ(primary_->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  // Loss hits every surface at once, the primary included. Locks and blits report it until
  // RestoreAllSurfaces brings them back.
  LoseAllSurfaces();
  EXPECT_EQ(s->IsLost(), DDERR_SURFACELOST);
  EXPECT_EQ(s->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
  EXPECT_EQ(primary_->Blt(nullptr, s, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACELOST);
  EXPECT_EQ(dd_->RestoreAllSurfaces(), DD_OK);
  EXPECT_EQ(s->IsLost(), DD_OK);
  EXPECT_EQ(primary_->IsLost(), DD_OK);
}

// The destination rectangle is in screen coordinates and larger than the window, so the clipper
// alone keeps the picture inside it.
TEST_F(Device, BltStretchesIntoTheClippersWindowOnly) {
  IDirectDrawSurface7* s = nullptr;
  ASSERT_EQ(Create(DDSCAPS_OFFSCREENPLAIN, kFourCcYuy2, 2, 2, &s), DD_OK);
  DDSURFACEDESC2 desc;
  ASSERT_EQ(s->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  auto* p = static_cast<uint8_t*>(desc.lpSurface);
  for (int row = 0; row < 2; ++row) {  // white, white
    // YUY2 order: luma, U, luma, V. Luma 235 with neutral chroma 128 is video-range white, and
    // must come out as full 0xFFFFFF.
    const uint8_t white[4] = {235, 128, 235, 128};
    std::memcpy(p + row * desc.lPitch, white, 4);
  }
  s->Unlock(nullptr);
  HWND window = CreateStandInWindow(10, 10, 20, 20);
  IDirectDrawClipper* clipper = nullptr;
  ASSERT_EQ(dd_->CreateClipper(0, &clipper, nullptr), DD_OK);
  primary_->SetClipper(clipper);
  // The window is set after the clipper was attached, and the blit still follows it.
  clipper->SetHWnd(0, window);
  RECT to{0, 0, 40, 40};
  ASSERT_EQ(primary_->Blt(&to, s, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  // The window covers 10 to 29 in both directions, so 9 and 30 are the first pixels outside, and
  // 10 and 29 the outermost ones inside.
  EXPECT_EQ(ReadScreenPixel(9, 9), 0u);
  EXPECT_EQ(ReadScreenPixel(30, 30), 0u);
  EXPECT_EQ(ReadScreenPixel(10, 10), 0xFFFFFFu);
  EXPECT_EQ(ReadScreenPixel(29, 29), 0xFFFFFFu);
  // The clipper is not in surfaces_, so its reference is given up here.
  clipper->Release();
}

TEST_F(Device, OverlayShowsThroughTheKeyColour) {
  IDirectDrawSurface7* overlay = nullptr;
  ASSERT_EQ(Create(DDSCAPS_OVERLAY, kFourCcUyvy, 1024, 768, &overlay), DD_OK);
  DDSURFACEDESC2 desc;
  ASSERT_EQ(overlay->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  for (uint32_t y = 0; y < 768; ++y) {
    auto* row = static_cast<uint8_t*>(desc.lpSurface) + y * desc.lPitch;
    for (uint32_t x = 0; x < 1024; x += 2) {
      // UYVY puts chroma first, so the same white has its bytes the other way round from YUY2.
      // Four bytes hold two pixels, hence the step of 2 and the offset x * 2.
      const uint8_t white[4] = {128, 235, 128, 235};
      std::memcpy(row + x * 2, white, 4);
    }
  }
  overlay->Unlock(nullptr);
  HWND window = CreateStandInWindow(0, 0, 4, 1);
  HDC dc = GetDC(window);
  SetPixel(dc, 0, 0, RGB(11, 11, 11));
  // One step of red away from the key, to show that the match is exact.
  SetPixel(dc, 1, 0, RGB(12, 11, 11));
  ReleaseDC(window, dc);
  DDOVERLAYFX fx;
  // Low and high end are equal, so the key is the single colour RGB(11, 11, 11).
  fx.dckDestColorkey = DDCOLORKEY{0x0B0B0B, 0x0B0B0B};
  RECT whole{0, 0, 1024, 768};
  ASSERT_EQ(overlay->UpdateOverlay(&whole, primary_, &whole,
                                   DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE | DDOVER_DDFX, &fx),
            DD_OK);
  const std::vector<uint8_t> seen = ReadWindowBgr(window);
  EXPECT_EQ(seen[0], 255);  // the key pixel shows the overlay's white
  // Index 3 is the blue of the second pixel: 3 bytes per pixel, blue first.
  EXPECT_EQ(seen[3], 11);   // a near colour does not
  // With false the overlay is left out, and the key colour that was really drawn can be seen.
  const std::vector<uint8_t> plain = ReadWindowBgr(window, false);
  EXPECT_EQ(plain[0], 11);
}

// A window over part of a scaled overlay shows the same pixels as the whole screen does there:
// the overlay is put over the window's area alone, at the right place.
TEST_F(Device, OverlayOverPartOfTheScreenMatchesTheWholeScreen) {
  IDirectDrawSurface7* overlay = nullptr;
  ASSERT_EQ(Create(DDSCAPS_OVERLAY, kFourCcUyvy, 256, 128, &overlay), DD_OK);
  DDSURFACEDESC2 desc;
  ASSERT_EQ(overlay->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  for (uint32_t y = 0; y < 128; ++y) {
    auto* row = static_cast<uint8_t*>(desc.lpSurface) + y * desc.lPitch;
    for (uint32_t x = 0; x < 256; x += 2) {
      // Chroma changes along x and luma along y, so a picture shifted or scaled wrongly in either
      // direction gives different pixels.
      const uint8_t pair[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(16 + y),
                               static_cast<uint8_t>(255 - x), static_cast<uint8_t>(20 + y)};
      std::memcpy(row + x * 2, pair, 4);
    }
  }
  overlay->Unlock(nullptr);
  HWND window = CreateStandInWindow(90, 60, 200, 100);
  PaintWindow(window, RGB(11, 11, 11));  // the key, but for a stripe and a corner
  HDC dc = GetDC(window);
  for (int y = 0; y < 100; ++y) SetPixel(dc, 50, y, RGB(200, 0, 0));
  RECT corner{0, 0, 10, 10};
  FillSolidRect(dc, corner, RGB(0, 200, 0));
  ReleaseDC(window, dc);
  DDOVERLAYFX fx;
  fx.dckDestColorkey = DDCOLORKEY{0x0B0B0B, 0x0B0B0B};
  // 224 x 112 source pixels are stretched to 460 x 270, a factor that is not whole and differs by
  // direction. The window, at 90 to 289 across and 60 to 159 down, lies wholly inside the
  // destination.
  RECT source{16, 8, 240, 120}, dest{40, 30, 500, 300};
  ASSERT_EQ(overlay->UpdateOverlay(&source, primary_, &dest,
                                   DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE | DDOVER_DDFX, &fx),
            DD_OK);
  const std::vector<uint8_t> seen = ReadWindowBgr(window);
  const std::vector<uint8_t> screen = ReadScreenBgr();
  ASSERT_EQ(seen.size(), 200u * 100u * 3u);
  int wrong = 0, overlaid = 0;
  for (int y = 0; y < 100; ++y) {
    const uint8_t* a = &seen[static_cast<size_t>(y) * 200 * 3];
    // The start of the window's row y within the whole screen, which is 1024 pixels wide with 3
    // bytes each.
    const uint8_t* b = &screen[(static_cast<size_t>(60 + y) * 1024 + 90) * 3];
    wrong += std::memcmp(a, b, 200 * 3) != 0;
    // Blue 11 marks the key colour and green 200 the corner. More than half of the 20000 pixels
    // must be neither, or two readings without overlay would pass as equal.
    for (int x = 0; x < 200; ++x) overlaid += a[x * 3] != 11 && a[x * 3 + 1] != 200;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(overlaid, 200 * 100 / 2) << "the overlay shows through most of the window";
  EXPECT_EQ(seen[(5 * 200 + 5) * 3 + 1], 200) << "the corner holds no key";
  EXPECT_EQ(seen[(50 * 200 + 50) * 3 + 2], 200) << "nor does the stripe";
}

// Reading a window back converts only its own area; the reference is the screen read pixel by
// pixel. Windows that stand partly or wholly off the screen read 0 there.
TEST(Screen, WindowsReadBackInEveryFormatWhereverTheyStand) {
  struct Place {
    int32_t x, y;
  };
  // In order: inside the screen; over the left edge; over the right and bottom edges (1000 + 37 >
  // 1024, 760 + 11 > 768); wholly off at the top left; wholly off at the right; over the top edge.
  const Place places[] = {{5, 7}, {-9, 3}, {1000, 760}, {-20, -20}, {1030, 10}, {3, -5}};
  for (ScreenFormat f : {ScreenFormat::kPalette332, ScreenFormat::kRgb555, ScreenFormat::kRgb565,
                         ScreenFormat::kBgr24, ScreenFormat::kBgrx32}) {
    DisplayConfig d;
    d.format = f;
    ResetDisplay(d);
    HDC screen = GetDC(nullptr);
    uint32_t seed = 12345;
    // A fixed seed gives the same pseudo-random colours on each run and for each format, so a
    // failure can be repeated.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    // Only rows that the windows reach need content: the upper ones end at row 10 + 10 = 20, and
    // the lowest starts at 760. Filling the whole screen pixel by pixel would only cost time.
    for (int32_t y : {0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,  12,
                      13, 14, 15, 16, 17, 18, 19, 20, 750, 755, 760, 765, 767}) {
      for (int32_t x = 0; x < 1024; ++x) SetPixel(screen, x, y, next() & 0xFFFFFF);
    }
    ReleaseDC(nullptr, screen);
    for (const Place& place : places) {
      SCOPED_TRACE(::testing::Message()
                   << "format " << static_cast<int>(f) << " at " << place.x << "," << place.y);
      HWND window = CreateStandInWindow(place.x, place.y, 37, 11);
      const std::vector<uint8_t> seen = ReadWindowBgr(window, false);
      ASSERT_EQ(seen.size(), 37u * 11u * 3u);
      int wrong = 0;
      for (int32_t y = 0; y < 11; ++y) {
        for (int32_t x = 0; x < 37; ++x) {
          const int32_t sx = place.x + x, sy = place.y + y;
          const bool on = sx >= 0 && sy >= 0 && sx < 1024 && sy < 768;
          // The expected colour goes through the screen format, since what was drawn may have lost
          // bits in it.
          const COLORREF c = on ? ScreenPixelToColour(f, ReadScreenPixel(sx, sy)) : 0;
          const uint8_t* p = &seen[(static_cast<size_t>(y) * 37 + x) * 3];
          if (p[0] != GetBValue(c) || p[1] != GetGValue(c) || p[2] != GetRValue(c)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0);
      DestroyStandInWindow(window);
    }
  }
}

TEST(ImageFiles, PngAndBmpOfAWindow) {
  ResetDisplay(DisplayConfig{});
  HWND window = CreateStandInWindow(0, 0, 3, 2);
  PaintWindow(window, RGB(1, 2, 3));
  const std::string png = ::testing::TempDir() + "strova_window.png";
  const std::string bmp = ::testing::TempDir() + "strova_window.bmp";
  ASSERT_TRUE(SaveWindowImage(window, png, ImageFileType::kPng));
  ASSERT_TRUE(SaveWindowImage(window, bmp, ImageFileType::kBmp));
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<uint8_t> p = read(png), b = read(bmp);
  ASSERT_GE(p.size(), 8u);
  // The fixed 8-byte PNG signature.
  EXPECT_EQ(std::memcmp(p.data(), "\x89PNG\r\n\x1A\n", 8), 0);
  // IHDR width and height, big-endian.
  EXPECT_EQ(p[16 + 3], 3);
  // 20 is 8 bytes of signature, 4 of chunk length, 4 of chunk type and 4 of width; the last byte
  // of the big-endian height holds the 2.
  EXPECT_EQ(p[20 + 3], 2);
  // 14 + 40 bytes of headers, then two rows of 3 x 3 = 9 bytes, each padded to 12: 78 in all.
  ASSERT_EQ(b.size(), 54u + 12u * 2u);
  EXPECT_EQ(b[54], 3);  // blue of the first pixel
  EXPECT_EQ(b[56], 1);  // red
  // A file that cannot be created is reported by the return value.
  EXPECT_FALSE(SaveScreenImage("/nonexistent/dir/screen.png", ImageFileType::kPng));
  std::remove(png.c_str());
  std::remove(bmp.c_str());
}

}  // namespace
}  // namespace strova::platform
