/*
 * Draws DIBs, single pixels and solid fills into the in-memory screen, and answers queries about
 * the display, its windows and its contexts. GetDC supplies a context; ContextArea turns it into a
 * clip rectangle and an origin, and the drawing calls add that origin to their coordinates and
 * clip to the rectangle. StretchDIBits reads its source through DibReader, writes to the shared
 * screen pixels and then presents the changed area. Screen state is used under the display lock,
 * which is recursive, so these calls may nest.
 */
#include "platform/display/gdi.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/display/display_state.h"
#include "platform/display/x11_backend.h"

namespace strova::platform {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Number of colour entries that may be read. For 8 bits, biClrUsed 16 gives 16, while 0 or 300
// gives the full 256.
int ColourTableSize(const BITMAPINFOHEADER& h) {
  if (h.biBitCount > 8) return 0;
  const int full = 1 << h.biBitCount;
  return h.biClrUsed != 0 && static_cast<int>(h.biClrUsed) < full ? static_cast<int>(h.biClrUsed)
                                                                    : full;
}

// Extracts one channel and stretches it to 0..255. With mask 0x07E0 and value 0x0400 the shift is
// 5, the channel is 32 of at most 63, and the result is 32 * 255 / 63 = 129.
uint8_t ScaleMasked(uint32_t value, uint32_t mask) {
  // Without this exit the search for the lowest set bit would find none.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const uint32_t max = mask >> shift;
  return static_cast<uint8_t>(((value & mask) >> shift) * 255 / max);
}

// Reads pixels of one DIB as COLORREF values.
class DibReader {
 public:
  // Must succeed before the other methods are used. The reader keeps pointers to the caller's
  // colour table and pixels and copies neither, so both must outlive it.
  bool Init(const BITMAPINFO* info, const void* bits) {
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || bits == nullptr) return false;
    width_ = h.biWidth;
    height_ = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    topDown_ = h.biHeight < 0;
    bitCount_ = h.biBitCount;
    compression_ = h.biCompression;
    // DIB rows are padded to whole 32-bit words: 5 pixels of 24 bits take 15 bytes but a stride of
    // 16. The 64-bit product keeps wide rows from overflowing.
    stride_ = ((static_cast<int64_t>(width_) * bitCount_ + 31) / 32) * 4;
    bits_ = static_cast<const uint8_t*>(bits);
    colours_ = info->bmiColors;
    colourCount_ = ColourTableSize(h);
    // With BI_BITFIELDS the place of the colour table holds three 32-bit masks, in the order red,
    // green, blue.
    if (compression_ == BI_BITFIELDS && (bitCount_ == 16 || bitCount_ == 32)) {
      std::memcpy(masks_, info->bmiColors, sizeof(masks_));
    } else if (compression_ == BI_RGB && bitCount_ == 16) {
      masks_[0] = 0x7C00;
      masks_[1] = 0x03E0;
      masks_[2] = 0x001F;
    } else if (compression_ == BI_RGB && (bitCount_ == 24 || bitCount_ == 32)) {
      masks_[0] = 0xFF0000;
      masks_[1] = 0xFF00;
      masks_[2] = 0xFF;
    } else if (!(compression_ == BI_RGB && bitCount_ == 8)) {
      // Refused here are, among others, run-length compression, 1-bit and 4-bit pictures, and
      // BI_BITFIELDS with 8 or 24 bits.
      return false;
    }
    return true;
  }

  // Row `y` counted from the top of the picture.
  const uint8_t* Row(int32_t y) const {
    // A bottom-up DIB stores its last row first: with 4 rows, y 0 is stored row 3.
    const int32_t stored = topDown_ ? y : height_ - 1 - y;
    return bits_ + stored * stride_;
  }

  // Expects `row` from Row() and an x inside the picture; neither is checked here.
  COLORREF Pixel(const uint8_t* row, int32_t x) const {
    switch (bitCount_) {
      case 8: {
        const int index = row[x];
        // An index beyond a shortened colour table reads as black instead of reading past the
        // table.
        if (index >= colourCount_) return 0;
        const RGBQUAD& q = colours_[index];
        return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
      }
      case 16: {
        const uint32_t v = static_cast<uint32_t>(row[2 * x] | row[2 * x + 1] << 8);
        return RGB(ScaleMasked(v, masks_[0]), ScaleMasked(v, masks_[1]), ScaleMasked(v, masks_[2]));
      }
      case 24:
        return RGB(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
      case 32: {
        uint32_t v;
        // Copied rather than cast, so the caller's pixels need no particular alignment.
        std::memcpy(&v, row + 4 * x, 4);
        return RGB(ScaleMasked(v, masks_[0]), ScaleMasked(v, masks_[1]), ScaleMasked(v, masks_[2]));
      }
    }
    return 0;
  }

  // True when rows can be copied to the screen as they are.
  bool SameLayoutAs(ScreenFormat format) const {
    switch (format) {
      case ScreenFormat::kRgb555:
        // The masks decide, not the compression: a BI_RGB picture passes as well, because Init
        // gives it the 5-5-5 masks.
        return bitCount_ == 16 && masks_[0] == 0x7C00 && masks_[1] == 0x03E0 && masks_[2] == 0x1F;
      case ScreenFormat::kRgb565:
        return bitCount_ == 16 && masks_[0] == 0xF800 && masks_[1] == 0x07E0 && masks_[2] == 0x1F;
      case ScreenFormat::kBgr24:
        return bitCount_ == 24;
      case ScreenFormat::kBgrx32:
        // A 32-bit picture with BI_BITFIELDS takes the per-pixel path, even if its masks happen to
        // match the screen.
        return bitCount_ == 32 && compression_ == BI_RGB;
      case ScreenFormat::kPalette332:
        // Palette indices refer to the DIB's own colour table, not to the screen's fixed palette,
        // so they always need converting.
        return false;
    }
    return false;
  }

  // True for the usual picture on the usual screen: 24-bit rows onto 32-bit pixels.
  bool IsBgr24Onto(ScreenFormat format) const {
    return bitCount_ == 24 && compression_ == BI_RGB && format == ScreenFormat::kBgrx32;
  }

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  int32_t width_ = 0, height_ = 0;
  bool topDown_ = false;
  int bitCount_ = 0;
  uint32_t compression_ = 0;
  int64_t stride_ = 0;
  const uint8_t* bits_ = nullptr;
  const RGBQUAD* colours_ = nullptr;
  int colourCount_ = 0;
  uint32_t masks_[3] = {};
};

// Same pixels as the per-pixel path (blue, green, red, then a zero byte), in a loop the
// compiler can vectorise.
void ConvertBgr24RowToBgrx32(const uint8_t* source, uint8_t* target, int32_t pixels) {
  for (int32_t x = 0; x < pixels; ++x) {
    target[4 * x] = source[3 * x];
    target[4 * x + 1] = source[3 * x + 1];
    target[4 * x + 2] = source[3 * x + 2];
    target[4 * x + 3] = 0;
  }
}

// Released contexts are kept for the next GetDC: a renderer asks for one on every draw.
constexpr size_t kMaxSpareContexts = 64;

// Owns the contexts that are not handed out. A context is either here or in ScreenState::contexts,
// not in both; otherwise the two destructors would delete it twice.
struct SpareContexts {
  std::vector<HDC> list;
  // ReleaseDC stops adding at this size, so the list does not reallocate.
  SpareContexts() { list.reserve(kMaxSpareContexts); }
  ~SpareContexts() {
    for (HDC dc : list) delete dc;
  }
};

// Call with the display lock held; the list has no lock of its own.
SpareContexts& Spares() {
  static SpareContexts spares;
  return spares;
}

}  // namespace

int GetSystemMetrics(int index) {
  Lock lock(DisplayMutex());
  if (index == SM_CXSCREEN) return Screen().config.width;
  if (index == SM_CYSCREEN) return Screen().config.height;
  return 0;
}

bool EnumDisplaySettingsA(const char* deviceName, uint32_t modeNumber, DEVMODEA* mode) {
  Lock lock(DisplayMutex());
  const DisplayConfig& c = Screen().config;
  if (deviceName != nullptr || modeNumber != ENUM_CURRENT_SETTINGS || mode == nullptr ||
      c.enumDisplaySettingsFails) {
    return false;
  }
  // This is the reported depth, which the configuration may set apart from the depth in which
  // pixels are stored.
  mode->dmBitsPerPel = ScreenBitsOf(c);
  mode->dmPelsWidth = static_cast<uint32_t>(c.width);
  mode->dmPelsHeight = static_cast<uint32_t>(c.height);
  // A fixed rate, since DisplayConfig has none.
  mode->dmDisplayFrequency = 60;
  return true;
}

int GetDeviceCaps(HDC dc, int index) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  // The two rectangles serve no purpose here; the call only tests the context.
  if (!ContextArea(dc, &area, &origin)) return 0;
  if (index == BITSPIXEL) return static_cast<int>(ScreenBitsOf(Screen().config));
  if (index == PLANES) return 1;
  return 0;
}

bool GetClientRect(HWND window, RECT* rect) {
  Lock lock(DisplayMutex());
  if (!IsStandInWindow(window) || rect == nullptr) return false;
  *rect = RECT{0, 0, window->width, window->height};
  return true;
}

bool ClientToScreen(HWND window, POINT* point) {
  Lock lock(DisplayMutex());
  if (!IsStandInWindow(window) || point == nullptr) return false;
  // The point is changed in place: with the window at (100, 50), client point (5, 5) becomes (105,
  // 55).
  point->x += window->screenX;
  point->y += window->screenY;
  return true;
}

HDC GetDC(HWND window) {
  Lock lock(DisplayMutex());
  if (window != nullptr && !IsStandInWindow(window)) return nullptr;
  std::vector<HDC>& spares = Spares().list;
  HDC dc = nullptr;
  // A reused context is set back to its defaults below, or the stretch mode of its last user would
  // carry over.
  if (!spares.empty()) {
    dc = spares.back();
    spares.pop_back();
    *dc = HDC__{};
  } else {
    dc = new (std::nothrow) HDC__;
    if (dc == nullptr) return nullptr;
  }
  dc->window = window;
  // Listing the context is what lets ReleaseDC accept it, and it makes ScreenState delete it if it
  // is not released.
  Screen().contexts.push_back(dc);
  return dc;
}

// The window argument is ignored; the context is found by its pointer. One that is not in use,
// such as one already released, gives 0 and is left alone.
int ReleaseDC(HWND, HDC dc) {
  Lock lock(DisplayMutex());
  auto& contexts = Screen().contexts;
  auto it = std::find(contexts.begin(), contexts.end(), dc);
  if (it == contexts.end()) return 0;
  contexts.erase(it);
  std::vector<HDC>& spares = Spares().list;
  if (spares.size() < kMaxSpareContexts) {
    spares.push_back(dc);
  } else {
    delete dc;
  }
  return 1;
}

// The mode is only stored and given back: StretchDIBits picks the nearest pixel whatever it is.
int SetStretchBltMode(HDC dc, int mode) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin)) return 0;
  const int previous = dc->stretchMode;
  dc->stretchMode = mode;
  return previous;
}

int GetStretchBltMode(HDC dc) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin)) return 0;
  return dc->stretchMode;
}

// Goes through the destination row by row and writes each visible row in one of three ways: a
// plain copy when size and layout match, a 24-to-32-bit conversion when only the size matches, or
// pixel by pixel with stretching and colour conversion. Mirrored drawing through negative sizes is
// refused.
int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc,
                  int ySrc, int srcWidth, int srcHeight, const void* bits,
                  const BITMAPINFO* info, uint32_t usage, uint32_t rop) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin) || info == nullptr || usage != DIB_RGB_COLORS ||
      rop != SRCCOPY || destWidth <= 0 || destHeight <= 0 || srcWidth <= 0 || srcHeight <= 0) {
    return 0;
  }
  DibReader dib;
  if (!dib.Init(info, bits)) return 0;
  // Source rectangle in top-down rows; a bottom-up DIB counts ySrc from its bottom.
  const int32_t srcTop = info->bmiHeader.biHeight < 0 ? ySrc : dib.height() - (ySrc + srcHeight);
  // For a bottom-up DIB of 10 rows, ySrc 2 and srcHeight 3 give srcTop 5, so rows 5 to 7 from the
  // top are read. A source rectangle that leaves the picture fails as a whole; only the
  // destination is clipped.
  if (xSrc < 0 || srcTop < 0 || xSrc + srcWidth > dib.width() ||
      srcTop + srcHeight > dib.height()) {
    return 0;
  }
  ScreenState& screen = Screen();
  const int bpp = screen.bytesPerPixel;
  const bool sameSize = srcWidth == destWidth && srcHeight == destHeight;
  const bool straightCopy = sameSize && dib.SameLayoutAs(screen.config.format);
  const bool rowConversion = sameSize && !straightCopy && dib.IsBgr24Onto(screen.config.format);
  for (int32_t dy = 0; dy < destHeight; ++dy) {
    const int32_t sy = origin.y + yDest + dy;
    if (sy < area.top || sy >= area.bottom) continue;
    // Nearest row, rounded down: 2 source rows on 4 destination rows are read as 0, 0, 1, 1. The
    // product is 64-bit so that large sizes do not overflow.
    const uint8_t* row = dib.Row(srcTop + static_cast<int32_t>(int64_t{dy} * srcHeight / destHeight));
    // Clipping moves the source start too: if the destination begins 3 pixels left of the area,
    // firstX is area.left and dx below is 3, so the first 3 source pixels are skipped.
    const int32_t firstX = std::max(area.left, origin.x + xDest);
    const int32_t endX = std::min(area.right, origin.x + xDest + destWidth);
    if (firstX >= endX) continue;
    if (straightCopy) {
      const int32_t dx = firstX - (origin.x + xDest);
      // Bytes per screen pixel also measure the source here, because both sides have the same
      // layout. The unused fourth byte of 32-bit pixels is copied as it is.
      std::memcpy(screen.pixels.data() + static_cast<size_t>(sy) * screen.pitch +
                      static_cast<size_t>(firstX) * bpp,
                  row + static_cast<size_t>(xSrc + dx) * bpp, static_cast<size_t>(endX - firstX) * bpp);
      continue;
    }
    if (rowConversion) {
      const int32_t dx = firstX - (origin.x + xDest);
      ConvertBgr24RowToBgrx32(row + static_cast<size_t>(xSrc + dx) * 3,
                              screen.pixels.data() + static_cast<size_t>(sy) * screen.pitch +
                                  static_cast<size_t>(firstX) * 4,
                              endX - firstX);
      continue;
    }
    for (int32_t x = firstX; x < endX; ++x) {
      const int32_t dx = x - (origin.x + xDest);
      // Scaled from the unclipped destination edge, so clipping does not shift the picture: 4
      // source pixels on 6 are read as 0, 0, 1, 2, 2, 3.
      const int32_t sx = xSrc + static_cast<int32_t>(int64_t{dx} * srcWidth / destWidth);
      StoreScreenPixel(screen, x, sy,
                       ColourToScreenPixel(screen.config.format, dib.Pixel(row, sx)));
    }
  }
  // Only what was drawn is shown anew.
  X11PresentScreenArea(RECT{std::max(area.left, origin.x + xDest),
                            std::max(area.top, origin.y + yDest),
                            std::min(area.right, origin.x + xDest + destWidth),
                            std::min(area.bottom, origin.y + yDest + destHeight)});
  // Counts the source lines asked for, not those visible: a draw that is clipped away entirely
  // still succeeds, and DrawDibDraw relies on a nonzero result.
  return srcHeight;
}

COLORREF GetPixel(HDC dc, int x, int y) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin)) return CLR_INVALID;
  const int32_t sx = origin.x + x, sy = origin.y + y;
  if (sx < area.left || sx >= area.right || sy < area.top || sy >= area.bottom) return CLR_INVALID;
  return ScreenPixelToColour(Screen().config.format, LoadScreenPixel(Screen(), sx, sy));
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin)) return CLR_INVALID;
  const int32_t sx = origin.x + x, sy = origin.y + y;
  if (sx < area.left || sx >= area.right || sy < area.top || sy >= area.bottom) return CLR_INVALID;
  const ScreenFormat format = Screen().config.format;
  // Only the three colour bytes are used; the top byte of the COLORREF is dropped.
  const uint32_t pixel = ColourToScreenPixel(format, colour & 0xFFFFFF);
  StoreScreenPixel(Screen(), sx, sy, pixel);
  // Returns the colour as stored, which can differ from the one asked for when the format has
  // fewer bits.
  return ScreenPixelToColour(format, pixel);
}

bool FillSolidRect(HDC dc, const RECT& rect, COLORREF colour) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin)) return false;
  const uint32_t pixel = ColourToScreenPixel(Screen().config.format, colour);
  // The right and bottom edges are exclusive. An empty or inverted rectangle, or one outside the
  // area, draws nothing and still returns true.
  for (int32_t y = std::max(area.top, origin.y + rect.top);
       y < std::min(area.bottom, origin.y + rect.bottom); ++y) {
    for (int32_t x = std::max(area.left, origin.x + rect.left);
         x < std::min(area.right, origin.x + rect.right); ++x) {
      StoreScreenPixel(Screen(), x, y, pixel);
    }
  }
  // Presents the context's whole area, not just the filled rectangle.
  X11PresentScreenArea(area);
  return true;
}

// The bitmap has a size but no pixels, which is enough for the format query in GetDIBits. No list
// keeps track of it, so the caller must pass it to DeleteObject exactly once.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin) || width <= 0 || height <= 0) return nullptr;
  HBITMAP bitmap = new (std::nothrow) HBITMAP__;
  if (bitmap != nullptr) *bitmap = HBITMAP__{width, height};
  return bitmap;
}

bool DeleteObject(HBITMAP bitmap) {
  if (bitmap == nullptr) return false;
  delete bitmap;
  return true;
}

int GetDIBits(HDC dc, HBITMAP bitmap, uint32_t startLine, uint32_t lines, void* bits,
              BITMAPINFO* info, uint32_t usage) {
  Lock lock(DisplayMutex());
  RECT area;
  POINT origin;
  if (!ContextArea(dc, &area, &origin) || bitmap == nullptr || info == nullptr ||
      info->bmiHeader.biSize < 40 || usage != DIB_RGB_COLORS) {
    return 0;
  }
  if (bits != nullptr) return 0;  // only the format query is offered
  (void)startLine;
  const DisplayConfig& c = Screen().config;
  BITMAPINFOHEADER& h = info->bmiHeader;
  // Must be read before biBitCount is overwritten below, since it decides whether the masks are
  // written. A caller that sets the count needs room for three colour entries after the header.
  const bool firstCall = h.biBitCount == 0;
  h.biWidth = bitmap->width;
  h.biHeight = bitmap->height;
  h.biPlanes = 1;
  // Taken from the storage format, not from reportedBits: a 5-5-5 display that reports 15 bits
  // still gives 16 here.
  const int bpp = BytesPerScreenPixel(c.format);
  h.biBitCount = static_cast<uint16_t>(bpp * 8);
  // Rows are rounded up to 4 bytes: a width of 5 at 3 bytes per pixel gives 16 bytes a row.
  h.biSizeImage = static_cast<uint32_t>(((bitmap->width * bpp + 3) & ~3) * bitmap->height);
  h.biCompression = BI_RGB;
  uint32_t masks[3] = {};
  if (c.format == ScreenFormat::kRgb565) {
    h.biCompression = BI_BITFIELDS;
    masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F;
  } else if (c.format == ScreenFormat::kRgb555 && !c.dibReports555AsBiRgb) {
    h.biCompression = BI_BITFIELDS;
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  }
  // As the display driver does: the masks come only once the caller has asked with a count.
  if (!firstCall && h.biCompression == BI_BITFIELDS) std::memcpy(info->bmiColors, masks, 12);
  // Limited by the lines asked for, so a query with 0 lines fills the header and yet returns 0.
  return static_cast<int>(std::min<uint32_t>(lines, static_cast<uint32_t>(bitmap->height)));
}

}  // namespace strova::platform
