/*
 * Keeps a simulated screen in memory, with the windows and device contexts on it, and gives its
 * pixels out as raw values, BGR pictures or image files. All of it lives in the one ScreenState
 * behind Screen(), guarded by one recursive mutex. ResetDisplay sets the format and size that the
 * pixel helpers rely on; painting converts a colour to that format and stores it, and reading goes
 * through BGRX rows, with the overlay laid on top if asked, before packing to BGR. Changes to
 * windows are also reported to the X11 side. ContextArea, ReadScreenAreaBgrx and the single-pixel
 * helpers take no lock themselves, so their callers should hold it.
 */
#include "platform/display/display_stand_in.h"

#include <algorithm>
#include <cstring>

#include "platform/display/display_state.h"
#include "platform/display/registry.h"
#include "platform/display/x11_backend.h"

namespace strova::platform {

// Recursive because locked functions call each other: SaveWindowImage holds it while ReadWindowBgr
// locks again and IsStandInWindow a third time. A plain mutex would deadlock there. As a local
// static it is built on first use, whatever the start-up order of other files.
std::recursive_mutex& DisplayMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The first call builds a screen from the default DisplayConfig, so drawing works before any
// ResetDisplay.
ScreenState& Screen() {
  static ScreenState screen = [] {
    ScreenState s;
    s.config = DisplayConfig{};
    s.bytesPerPixel = BytesPerScreenPixel(s.config.format);
    // Rounds a row up to a multiple of 4 bytes: 1366 pixels of 3 bytes are 4098, and (4098 + 3) &
    // ~3 gives 4100. ResetDisplay uses the same formula and buffer size, so the two must change
    // together.
    s.pitch = (s.config.width * s.bytesPerPixel + 3) & ~3;
    s.pixels.assign(static_cast<size_t>(s.pitch) * (s.config.height + 1) + 64, 0);
    return s;
  }();
  return screen;
}

int BytesPerScreenPixel(ScreenFormat format) {
  switch (format) {
    case ScreenFormat::kPalette332:
      return 1;
    case ScreenFormat::kRgb555:
    case ScreenFormat::kRgb565:
      return 2;
    case ScreenFormat::kBgr24:
      return 3;
    case ScreenFormat::kBgrx32:
      return 4;
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about a format that was added but not handled.
  return 4;
}

uint32_t ScreenBitsOf(const DisplayConfig& config) {
  // A non-zero setting overrides the depth told to callers without changing the memory layout:
  // kBgrx32 reported as 16 bits still takes 4 bytes a pixel.
  if (config.reportedBits != 0) return config.reportedBits;
  switch (config.format) {
    case ScreenFormat::kPalette332:
      return 8;
    case ScreenFormat::kRgb555:
    case ScreenFormat::kRgb565:
      return 16;
    case ScreenFormat::kBgr24:
      return 24;
    case ScreenFormat::kBgrx32:
      return 32;
  }
  return 32;
}

// Keeps the top bits of each channel and packs them with blue lowest. For RGB(255, 128, 0),
// kRgb565 gives 31 << 11 | 32 << 5 | 0 = 0xFC00 and kPalette332 gives 7 << 5 | 4 << 2 | 0 = 0xF0.
uint32_t ColourToScreenPixel(ScreenFormat format, COLORREF colour) {
  const uint32_t r = GetRValue(colour), g = GetGValue(colour), b = GetBValue(colour);
  switch (format) {
    case ScreenFormat::kPalette332:
      return (r >> 5) << 5 | (g >> 5) << 2 | (b >> 6);
    case ScreenFormat::kRgb555:
      return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
    case ScreenFormat::kRgb565:
      return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    case ScreenFormat::kBgr24:
    case ScreenFormat::kBgrx32:
      // A COLORREF has red in its low byte and the screen has blue there, so even the full-depth
      // formats must swap the two.
      return r << 16 | g << 8 | b;
  }
  return 0;
}

COLORREF ScreenPixelToColour(ScreenFormat format, uint32_t pixel) {
  // Scales so that the largest value becomes exactly 255 and 0 stays 0, which a plain shift would
  // not do. The way back is not exact: green 128 is stored as 32 in 6 bits and returns as 32 * 255
  // / 63 = 129.
  auto expand = [](uint32_t value, int bits) {
    const uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>(value * 255 / max);
  };
  switch (format) {
    case ScreenFormat::kPalette332:
      return RGB(expand(pixel >> 5 & 7, 3), expand(pixel >> 2 & 7, 3), expand(pixel & 3, 2));
    case ScreenFormat::kRgb555:
      return RGB(expand(pixel >> 10 & 31, 5), expand(pixel >> 5 & 31, 5), expand(pixel & 31, 5));
    case ScreenFormat::kRgb565:
      return RGB(expand(pixel >> 11 & 31, 5), expand(pixel >> 5 & 63, 6), expand(pixel & 31, 5));
    case ScreenFormat::kBgr24:
    case ScreenFormat::kBgrx32:
      return RGB(static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8),
                 static_cast<uint8_t>(pixel));
  }
  return 0;
}

// Does no bounds check, so x and y must lie on the screen. Bytes are joined low byte first, the
// reverse of StoreScreenPixel, which makes the value independent of the host's byte order.
uint32_t LoadScreenPixel(const ScreenState& screen, int32_t x, int32_t y) {
  const uint8_t* p = screen.pixels.data() + static_cast<size_t>(y) * screen.pitch +
                     static_cast<size_t>(x) * screen.bytesPerPixel;
  switch (screen.bytesPerPixel) {
    case 1:
      return p[0];
    case 2:
      return static_cast<uint32_t>(p[0] | p[1] << 8);
    case 3:
      return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
    default:
      // The fourth byte is left out, so the top 8 bits of the result are 0.
      return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
  }
}

void StoreScreenPixel(ScreenState& screen, int32_t x, int32_t y, uint32_t pixel) {
  uint8_t* p = screen.pixels.data() + static_cast<size_t>(y) * screen.pitch +
               static_cast<size_t>(x) * screen.bytesPerPixel;
  for (int i = 0; i < screen.bytesPerPixel; ++i) p[i] = static_cast<uint8_t>(pixel >> (8 * i));
  // Clears whatever the pixel had in its top 8 bits; ReadScreenRowBgrx copies 32-bit rows whole
  // and counts on this byte being 0.
  if (screen.bytesPerPixel == 4) p[3] = 0;
}

// Gives the part of the screen a context may draw on and where its (0, 0) lies. The handle is
// looked up by value before it is followed, and on false the outputs are left untouched.
bool ContextArea(HDC dc, RECT* screenArea, POINT* origin) {
  const ScreenState& screen = Screen();
  if (dc == nullptr ||
      std::find(screen.contexts.begin(), screen.contexts.end(), dc) == screen.contexts.end()) {
    return false;
  }
  RECT area{0, 0, screen.config.width, screen.config.height};
  POINT o{0, 0};
  if (dc->window != nullptr) {
    const HWND w = dc->window;
    if (std::find(screen.windows.begin(), screen.windows.end(), w) == screen.windows.end()) {
      return false;
    }
    // The origin is not clipped, only the area is. A window of 100 by 50 at (-10, 20) on a 640 by
    // 480 screen gives origin (-10, 20) and area 0, 20, 90, 70. A window wholly off the screen
    // gives true with right below left, such as 700 and 640, which callers must take as empty.
    o = POINT{w->screenX, w->screenY};
    area.left = std::max(area.left, w->screenX);
    area.top = std::max(area.top, w->screenY);
    area.right = std::min(area.right, w->screenX + w->width);
    area.bottom = std::min(area.bottom, w->screenY + w->height);
  }
  *screenArea = area;
  *origin = o;
  return true;
}

// Deletes all windows and contexts, so handles given out earlier must not be used afterwards. The
// X11 side hears of each window while its record still exists.
void ResetDisplay(const DisplayConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  ScreenState& screen = Screen();
  for (HWND w : screen.windows) {
    X11WindowDestroyed(w);
    delete w;
  }
  for (HDC dc : screen.contexts) delete dc;
  screen.windows.clear();
  screen.contexts.clear();
  screen.config = config;
  // Limits the buffer to about 268 MB at 4 bytes a pixel and rules out an empty screen. The pitch
  // below must use these clamped values, not the ones passed in.
  screen.config.width = std::clamp(config.width, 1, 8192);
  screen.config.height = std::clamp(config.height, 1, 8192);
  screen.bytesPerPixel = BytesPerScreenPixel(config.format);
  screen.pitch = (screen.config.width * screen.bytesPerPixel + 3) & ~3;
  // A spare row and some bytes: converters may write a little past the last row.
  screen.pixels.assign(static_cast<size_t>(screen.pitch) * (screen.config.height + 1) + 64, 0);
  // These run last and still under the lock, so other threads that take it see the device, modules
  // and registry reset together with the new screen.
  ResetDirectDrawDevice();
  ResetModules();
  ResetRegistry();
}

// The reference stays valid, as the screen is static, but its contents change with the next
// ResetDisplay.
const DisplayConfig& CurrentDisplayConfig() { return Screen().config; }

HWND CreateStandInWindow(int32_t screenX, int32_t screenY, int32_t clientWidth,
                         int32_t clientHeight) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  HWND w = new (std::nothrow) HWND__;
  if (w == nullptr) return nullptr;
  w->screenX = screenX;
  w->screenY = screenY;
  // A negative size becomes 0. The position isn't limited, so windows may lie partly or wholly off
  // the screen, and readers and painters clip for themselves.
  w->width = std::max(0, clientWidth);
  w->height = std::max(0, clientHeight);
  // Listed before the X11 side is told, so IsStandInWindow already accepts the handle during that
  // call.
  Screen().windows.push_back(w);
  X11WindowCreated(w);
  return w;
}

// Compares pointers without following them, so a handle that was already destroyed can be asked
// about.
bool IsStandInWindow(HWND window) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  const auto& windows = Screen().windows;
  return window != nullptr && std::find(windows.begin(), windows.end(), window) != windows.end();
}

void DestroyStandInWindow(HWND window) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  auto& windows = Screen().windows;
  auto it = std::find(windows.begin(), windows.end(), window);
  // An unknown, null or already destroyed handle ends here without effect.
  if (it == windows.end()) return;
  windows.erase(it);
  X11WindowDestroyed(window);
  // Contexts stay in the list when their window goes; their pointers are cleared before the delete
  // so that none is left to freed memory.
  for (HDC dc : Screen().contexts) {
    if (dc->window == window) dc->window = nullptr;  // a stale context draws nowhere useful
  }
  delete window;
}

// Changes only the position. Pixels already in the screen memory stay where they were drawn, and
// nothing is repainted here.
void MoveStandInWindow(HWND window, int32_t screenX, int32_t screenY) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  if (!IsStandInWindow(window)) return;
  window->screenX = screenX;
  window->screenY = screenY;
  X11WindowMoved(window);
}

void PaintWindow(HWND window, COLORREF colour) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  if (!IsStandInWindow(window)) return;
  ScreenState& screen = Screen();
  const uint32_t pixel = ColourToScreenPixel(screen.config.format, colour);
  // The loop bounds clip the window to the screen, which StoreScreenPixel needs as it checks
  // nothing. A window at x = -10 of width 100 fills columns 0 to 89.
  for (int32_t y = std::max(0, window->screenY);
       y < std::min(screen.config.height, window->screenY + window->height); ++y) {
    for (int32_t x = std::max(0, window->screenX);
         x < std::min(screen.config.width, window->screenX + window->width); ++x) {
      StoreScreenPixel(screen, x, y, pixel);
    }
  }
  // Passes the window's full rectangle, including any part that lies off the screen.
  X11PresentScreenArea(RECT{window->screenX, window->screenY, window->screenX + window->width,
                            window->screenY + window->height});
}

uint32_t ReadScreenPixel(int32_t x, int32_t y) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  const ScreenState& screen = Screen();
  // Off the screen the answer is 0, which can't be told from a stored 0. Otherwise the value is in
  // the screen's own format, not a COLORREF.
  if (x < 0 || y < 0 || x >= screen.config.width || y >= screen.config.height) return 0;
  return LoadScreenPixel(screen, x, y);
}

// Returns the window's pixels in the screen's format, packed without the screen's row padding.
// Parts off the screen stay 0, and an unknown window gives an empty vector.
std::vector<uint8_t> ReadWindowNative(HWND window) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  std::vector<uint8_t> out;
  if (!IsStandInWindow(window)) return out;
  const ScreenState& screen = Screen();
  const int bpp = screen.bytesPerPixel;
  out.assign(static_cast<size_t>(window->width) * window->height * bpp, 0);
  for (int32_t y = 0; y < window->height; ++y) {
    const int32_t sy = window->screenY + y;
    if (sy < 0 || sy >= screen.config.height) continue;
    for (int32_t x = 0; x < window->width; ++x) {
      const int32_t sx = window->screenX + x;
      if (sx < 0 || sx >= screen.config.width) continue;
      // The target index uses the window's width, the source the screen's pitch. In a window 100
      // wide at 2 bytes a pixel, (3, 2) lands at (2 * 100 + 3) * 2 = 406.
      std::memcpy(&out[(static_cast<size_t>(y) * window->width + x) * bpp],
                  screen.pixels.data() + static_cast<size_t>(sy) * screen.pitch +
                      static_cast<size_t>(sx) * bpp,
                  bpp);
    }
  }
  return out;
}

namespace {

// One screen row, pixels [x0, x1) of row y, as BGRX.
void ReadScreenRowBgrx(const ScreenState& screen, int32_t y, int32_t x0, int32_t x1, uint8_t* out) {
  const uint8_t* row = screen.pixels.data() + static_cast<size_t>(y) * screen.pitch;
  const size_t count = static_cast<size_t>(x1 - x0);
  switch (screen.config.format) {
    case ScreenFormat::kBgrx32:
      std::memcpy(out, row + static_cast<size_t>(x0) * 4, count * 4);  // the 4th byte is kept 0
      return;
    case ScreenFormat::kBgr24: {
      const uint8_t* p = row + static_cast<size_t>(x0) * 3;
      for (size_t i = 0; i < count; ++i, p += 3, out += 4) {
        out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 0;
      }
      return;
    }
    default:
      // The packed formats are widened pixel by pixel through a COLORREF, slower than the direct
      // copies above.
      for (int32_t x = x0; x < x1; ++x, out += 4) {
        const COLORREF c = ScreenPixelToColour(screen.config.format, LoadScreenPixel(screen, x, y));
        out[0] = GetBValue(c), out[1] = GetGValue(c), out[2] = GetRValue(c), out[3] = 0;
      }
      return;
  }
}

// Drops each fourth byte; the input length must be a multiple of 4.
std::vector<uint8_t> BgrxToBgr(const std::vector<uint8_t>& bgrx) {
  std::vector<uint8_t> bgr(bgrx.size() / 4 * 3);
  for (size_t i = 0, o = 0; i < bgrx.size(); i += 4, o += 3) {
    bgr[o] = bgrx[i], bgr[o + 1] = bgrx[i + 1], bgr[o + 2] = bgrx[i + 2];
  }
  return bgr;
}

// The result is still BGRX in spite of the name. Callers pack it with BgrxToBgr after letting go
// of the lock, which keeps the locked part short.
std::vector<uint8_t> ReadAreaBgr(const RECT& area, bool composed) {
  const int32_t width = std::max(0, area.right - area.left);
  const int32_t height = std::max(0, area.bottom - area.top);
  std::vector<uint8_t> bgrx(static_cast<size_t>(width) * height * 4);
  ReadScreenAreaBgrx(area, composed, bgrx.data(), static_cast<size_t>(width) * 4);
  return bgrx;
}

}  // namespace

// Fills out with the area row by row, with zeros wherever it leaves the screen. The stride must be
// at least width * 4, and an empty area writes nothing.
void ReadScreenAreaBgrx(const RECT& area, bool composed, uint8_t* out, size_t stride) {
  const ScreenState& screen = Screen();
  const int32_t width = area.right - area.left;
  if (width <= 0 || area.bottom <= area.top) return;
  // Splits each row into zeros, pixels and zeros. An area from -10 to 90 on a screen 640 wide
  // gives x0 = 0 and x1 = 90: 10 zero pixels, 90 read ones, and none after.
  const int32_t x0 = std::clamp(area.left, 0, screen.config.width);
  const int32_t x1 = std::clamp(area.right, 0, screen.config.width);
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* row = out + static_cast<size_t>(y - area.top) * stride;
    // The test of x0 against x1 catches areas wholly beside the screen. From 700 to 800 on a width
    // of 640 both are 640, and x0 - area.left would be -60, a huge size once cast.
    if (y < 0 || y >= screen.config.height || x0 >= x1) {
      std::memset(row, 0, static_cast<size_t>(width) * 4);
      continue;
    }
    std::memset(row, 0, static_cast<size_t>(x0 - area.left) * 4);
    ReadScreenRowBgrx(screen, y, x0, x1, row + static_cast<size_t>(x0 - area.left) * 4);
    std::memset(row + static_cast<size_t>(x1 - area.left) * 4, 0,
                static_cast<size_t>(area.right - x1) * 4);
  }
  // Comes last, since the overlay goes on top of the finished screen pixels.
  if (composed) ComposeOverlay(area, out, stride);
}

std::vector<uint8_t> ReadScreenBgr(bool composed) {
  std::vector<uint8_t> bgrx;
  {
    std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
    const ScreenState& screen = Screen();
    bgrx = ReadAreaBgr(RECT{0, 0, screen.config.width, screen.config.height}, composed);
  }
  return BgrxToBgr(bgrx);
}

std::vector<uint8_t> ReadWindowBgr(HWND window, bool composed) {
  std::vector<uint8_t> bgrx;
  {
    std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
    // An unknown window gives an empty vector. For a known one the size is width * height * 3 even
    // when part of it is off the screen.
    if (!IsStandInWindow(window)) return {};
    bgrx = ReadAreaBgr(RECT{window->screenX, window->screenY, window->screenX + window->width,
                            window->screenY + window->height},
                       composed);
  }
  return BgrxToBgr(bgrx);
}

// The pixels are taken under the lock; encoding and writing the file are not, so a slow disk
// or a large picture never holds up drawing.
bool SaveWindowImage(HWND window, const std::string& path, ImageFileType type) {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgr;
  {
    // Size and pixels are taken under one lock, so no resize or reset can come between them and
    // the two agree when the file is written.
    std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
    if (!IsStandInWindow(window)) return false;
    width = window->width;
    height = window->height;
    bgr = ReadWindowBgr(window);
  }
  return WriteBgrImageFile(path, type, width, height, bgr);
}

bool SaveScreenImage(const std::string& path, ImageFileType type) {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgr;
  {
    // Held across the nested call, which locks again, so that width and height match the pixels
    // even if another thread wants to reset the display.
    std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
    width = Screen().config.width;
    height = Screen().config.height;
    bgr = ReadScreenBgr();
  }
  return WriteBgrImageFile(path, type, width, height, bgr);
}

}  // namespace strova::platform
