// The simulated DirectDraw 7 device. Surfaces live in memory; the primary surface is the
// stand-in screen itself. What display hardware does (stretching, YUV to RGB, overlays)
// is done here with libswscale's nearest-pixel scaler.
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/display/direct_draw.h"
#include "platform/display/display_state.h"
#include "platform/display/gdi.h"
#include "platform/display/x11_backend.h"

namespace strova::platform {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

enum class SurfaceRole { kPrimary, kOverlay, kOffscreen };

// Where the planes of a surface lie in its memory.
struct SurfaceLayout {
  AVPixelFormat avFormat = AV_PIX_FMT_NONE;
  bool swapChroma = false;  // YV12 keeps V before U
  int planes = 1;
  int32_t pitch = 0;
  // Indexed Y, U, V whatever the order in memory; packed formats use entry 0 alone.
  int32_t strides[3] = {};
  size_t offsets[3] = {};
  int bytesPerPixel = 0;  // first plane; 0 for planar (one byte per luma sample)
  size_t bytes = 0;
  DDPIXELFORMAT pixelFormat;
};

// Rounds up to a multiple of `to` for non-negative values: 200 with 64 gives 263 / 64 * 64 = 256.
// The 64-bit input keeps width times bytes from overflowing before the rounding.
int32_t AlignUp(int64_t value, int64_t to) { return static_cast<int32_t>((value + to - 1) / to * to); }

// Works out plane positions for the YUV formats the device knows and returns false for others,
// leaving `out` untouched. For YV12 at 100 by 50 the pitch is 128, luma takes 6400 bytes and each
// chroma plane 64 * 25 = 1600, so V starts at 6400, U at 8000 and the total is 9600.
bool FourCcLayout(uint32_t fourCc, int32_t width, int32_t height, SurfaceLayout* out) {
  SurfaceLayout l;
  l.pixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
  l.pixelFormat.dwFourCC = fourCc;
  if (fourCc == kFourCcYuy2 || fourCc == kFourCcUyvy) {
    l.avFormat = fourCc == kFourCcYuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422;
    l.bytesPerPixel = 2;
    l.pitch = AlignUp(int64_t{width} * 2, 64);
    l.strides[0] = l.pitch;
    l.bytes = static_cast<size_t>(l.pitch) * height;
    l.pixelFormat.dwRGBBitCount = 16;
  } else if (fourCc == kFourCcYv12 || fourCc == kFourCcI420 || fourCc == kFourCcIyuv) {
    l.avFormat = AV_PIX_FMT_YUV420P;
    l.swapChroma = fourCc == kFourCcYv12;
    l.planes = 3;
    l.pitch = AlignUp(width, 64);
    const size_t luma = static_cast<size_t>(l.pitch) * height;
    // An odd height still needs a chroma row for its last line, so 51 rows give 26.
    const size_t chroma = static_cast<size_t>(l.pitch / 2) * ((height + 1) / 2);
    l.strides[0] = l.pitch;
    l.strides[1] = l.strides[2] = l.pitch / 2;
    // offsets[1] is U and offsets[2] is V, whichever comes first in memory.
    l.offsets[l.swapChroma ? 2 : 1] = luma;
    l.offsets[l.swapChroma ? 1 : 2] = luma + chroma;
    l.bytes = luma + 2 * chroma;
    l.pixelFormat.dwRGBBitCount = 12;
  } else {
    return false;
  }
  *out = l;
  return true;
}

// Describes the screen buffer as a surface. Both the primary and RGB offscreen surfaces start from
// this; CreateSurface then replaces the pitch and size for the offscreen ones, whose dimensions
// are their own.
void ScreenLayout(const ScreenState& screen, SurfaceLayout* out) {
  SurfaceLayout l;
  l.pitch = screen.pitch;
  l.strides[0] = screen.pitch;
  l.bytesPerPixel = screen.bytesPerPixel;
  l.bytes = static_cast<size_t>(screen.pitch) * screen.config.height;
  l.pixelFormat.dwFlags = DDPF_RGB;
  l.pixelFormat.dwRGBBitCount = static_cast<uint32_t>(screen.bytesPerPixel * 8);
  switch (screen.config.format) {
    case ScreenFormat::kPalette332:
      l.avFormat = AV_PIX_FMT_RGB8;
      l.pixelFormat.dwFlags |= DDPF_PALETTEINDEXED8;
      break;
    case ScreenFormat::kRgb555:
      l.avFormat = AV_PIX_FMT_RGB555LE;
      l.pixelFormat.dwRBitMask = 0x7C00, l.pixelFormat.dwGBitMask = 0x03E0;
      l.pixelFormat.dwBBitMask = 0x001F;
      break;
    case ScreenFormat::kRgb565:
      l.avFormat = AV_PIX_FMT_RGB565LE;
      l.pixelFormat.dwRBitMask = 0xF800, l.pixelFormat.dwGBitMask = 0x07E0;
      l.pixelFormat.dwBBitMask = 0x001F;
      break;
    case ScreenFormat::kBgr24:
    case ScreenFormat::kBgrx32:
      // Blue comes first in memory, which puts red in bits 16 to 23 when the pixel is read as a
      // little-endian number.
      l.avFormat = screen.bytesPerPixel == 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR0;
      l.pixelFormat.dwRBitMask = 0xFF0000, l.pixelFormat.dwGBitMask = 0xFF00;
      l.pixelFormat.dwBBitMask = 0xFF;
      break;
  }
  *out = l;
}

class SimClipper;
class SimSurface;

// State that the simulated objects share. Since settings, counters and the shown overlay are here,
// objects carry no pointer to a parent, and a surface stays usable after the IDirectDraw7 that
// made it is released.
struct Device {
  DirectDrawConfig config;
  DirectDrawStatistics stats;
  // Counts only the DirectDrawCreateEx calls with valid arguments, which is what
  // createFailuresFromCall is measured against.
  int createCalls = 0;
  int failSurfaceLocks = 0, surfaceLocksBeforeFailing = 0;
  int failPrimaryLocks = 0, primaryLocksBeforeFailing = 0;
  // Does not own: the SimSurface constructor adds itself and the destructor removes itself, so the
  // loops over it see living objects only.
  std::vector<SimSurface*> surfaces;
  // At most one overlay is shown at a time. This holds no reference, so the surface's destructor
  // has to clear it.
  SimSurface* shownOverlay = nullptr;
  OverlayState overlay;
  // Scratch of the hardware's stretcher, reused from blit to blit.
  SwsContext* bltScaler = nullptr;
  // Separate from bltScaler because a context is cached for one set of sizes and formats; sharing
  // one would rebuild it whenever blits and composition alternate with different ones.
  SwsContext* composeScaler = nullptr;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> composeScratch;  // the overlay scaled to its destination, BGR
};

Device& Dev() {
  static Device device;
  return device;
}

void Count() { ++Dev().stats.calls; }

// Holds a window handle for the primary surface to clip blits against. It starts with one
// reference for its creator, and a surface takes another in SetClipper, so the creator may release
// its own as soon as the clipper is attached.
class SimClipper final : public IDirectDrawClipper {
 public:
  SimClipper() { ++Dev().stats.liveClippers; }
  HRESULT SetHWnd(uint32_t, HWND window) override {
    Guard guard(DisplayMutex());
    Count();
    window_ = window;
    return DD_OK;
  }
  HRESULT GetHWnd(HWND* window) override {
    Guard guard(DisplayMutex());
    Count();
    if (window == nullptr) return DDERR_INVALIDPARAMS;
    *window = window_;
    return window_ == nullptr ? DDERR_NOCLIPLIST : DD_OK;
  }
  uint32_t AddRef() override {
    Guard guard(DisplayMutex());
    Count();
    return ++references_;
  }
  uint32_t Release() override {
    Guard guard(DisplayMutex());
    Count();
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HWND window() const { return window_; }

 private:
  ~SimClipper() override { --Dev().stats.liveClippers; }
  HWND window_ = nullptr;
  uint32_t references_ = 1;
};

// A block of memory, or a view of the screen, behind the DirectDraw surface methods. Blits work on
// the pixels at call time, and a lock hands out the same memory directly, so nothing is copied
// back later. A lost surface refuses locks, blits and overlay updates until Restore, but keeps its
// bytes.
class SimSurface final : public IDirectDrawSurface7 {
 public:
  SimSurface(SurfaceRole role, int32_t width, int32_t height, const SurfaceLayout& layout,
             uint32_t caps)
      : role_(role), width_(width), height_(height), layout_(layout), caps_(caps) {
    if (role_ != SurfaceRole::kPrimary) {
      // A spare row and a little more: converters write a few bytes past the last row.
      memory_.assign(layout_.bytes + static_cast<size_t>(layout_.pitch) + 64, 0);
      // Black in YUV: luma 16, chroma 128.
      if (layout_.avFormat == AV_PIX_FMT_YUV420P) {
        std::memset(memory_.data(), 16, static_cast<size_t>(layout_.pitch) * height_);
        std::memset(memory_.data() + static_cast<size_t>(layout_.pitch) * height_, 128,
                    layout_.bytes - static_cast<size_t>(layout_.pitch) * height_);
      } else if (layout_.avFormat == AV_PIX_FMT_YUYV422 || layout_.avFormat == AV_PIX_FMT_UYVY422) {
        const bool yFirst = layout_.avFormat == AV_PIX_FMT_YUYV422;
        for (size_t i = 0; i < layout_.bytes; ++i) {
          // In YUY2 the even bytes are luma, in UYVY the odd ones, so the comparison flips the
          // pattern.
          memory_[i] = ((i % 2 == 0) == yFirst) ? 16 : 128;
        }
      }
      Dev().stats.videoMemoryInUse += layout_.bytes;
    }
    ++Dev().stats.liveSurfaces;
    Dev().surfaces.push_back(this);
  }

  HRESULT Lock(RECT* rect, DDSURFACEDESC2* desc, uint32_t, void*) override {
    Guard guard(DisplayMutex());
    Count();
    ++Dev().stats.locks;
    if (desc == nullptr || rect != nullptr) return DDERR_INVALIDPARAMS;
    if (lost_) return DDERR_SURFACELOST;
    const bool primary = role_ == SurfaceRole::kPrimary;
    int& failures = primary ? Dev().failPrimaryLocks : Dev().failSurfaceLocks;
    int& before = primary ? Dev().primaryLocksBeforeFailing : Dev().surfaceLocksBeforeFailing;
    // With failures at 2 and `before` at 1, the first lock lowers `before` and succeeds, the
    // second and third are refused, and the fourth succeeds. Locks refused above for bad arguments
    // or a lost surface use up neither count.
    if (failures > 0 && before > 0) {
      --before;
    } else if (failures > 0) {
      --failures;
      return DDERR_SURFACEBUSY;
    }
    Describe(desc);
    desc->dwFlags |= DDSD_LPSURFACE;
    desc->lpSurface = Memory();
    return DD_OK;
  }
  // Nothing to write back: Lock gave out the surface's own memory.
  HRESULT Unlock(RECT*) override {
    Guard guard(DisplayMutex());
    Count();
    return DD_OK;
  }
  HRESULT Blt(RECT* destRect, IDirectDrawSurface7* source, RECT* sourceRect, uint32_t,
              void*) override;
  HRESULT UpdateOverlay(RECT* sourceRect, IDirectDrawSurface7* destSurface, RECT* destRect,
                        uint32_t flags, DDOVERLAYFX* fx) override;
  HRESULT AddOverlayDirtyRect(RECT*) override {
    Guard guard(DisplayMutex());
    Count();
    return role_ == SurfaceRole::kOverlay ? DD_OK : DDERR_INVALIDPARAMS;
  }
  HRESULT GetSurfaceDesc(DDSURFACEDESC2* desc) override {
    Guard guard(DisplayMutex());
    Count();
    if (desc == nullptr) return DDERR_INVALIDPARAMS;
    Describe(desc);
    return DD_OK;
  }
  HRESULT GetDC(HDC* dc) override {
    Guard guard(DisplayMutex());
    Count();
    if (dc == nullptr) return DDERR_INVALIDPARAMS;
    if (role_ != SurfaceRole::kPrimary) return DDERR_UNSUPPORTED;
    if (lost_) return DDERR_SURFACELOST;
    *dc = platform::GetDC(nullptr);
    return *dc == nullptr ? DDERR_GENERIC : DD_OK;
  }
  HRESULT ReleaseDC(HDC dc) override {
    Guard guard(DisplayMutex());
    Count();
    return platform::ReleaseDC(nullptr, dc) != 0 ? DD_OK : DDERR_INVALIDPARAMS;
  }
  HRESULT SetClipper(IDirectDrawClipper* clipper) override {
    Guard guard(DisplayMutex());
    Count();
    // Takes the new reference before dropping the old: attaching the same clipper again would
    // otherwise destroy it when the surface holds the last reference.
    if (clipper != nullptr) clipper->AddRef();
    if (clipper_ != nullptr) clipper_->Release();
    clipper_ = static_cast<SimClipper*>(clipper);
    return DD_OK;
  }
  HRESULT IsLost() override {
    Guard guard(DisplayMutex());
    Count();
    return lost_ ? DDERR_SURFACELOST : DD_OK;
  }
  HRESULT Restore() override {
    Guard guard(DisplayMutex());
    Count();
    lost_ = false;
    return DD_OK;
  }
  uint32_t AddRef() override {
    Guard guard(DisplayMutex());
    Count();
    return ++references_;
  }
  uint32_t Release() override {
    Guard guard(DisplayMutex());
    Count();
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

  void MarkLost() { lost_ = true; }
  bool lost() const { return lost_; }
  SurfaceRole role() const { return role_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  const SurfaceLayout& layout() const { return layout_; }
  uint8_t* Memory() { return role_ == SurfaceRole::kPrimary ? Screen().pixels.data() : memory_.data(); }

  // Plane pointers at pixel (x, y) in libswscale's order (Y, U, V).
  void PlanesAt(int32_t x, int32_t y, uint8_t* planes[4], int strides[4]) {
    uint8_t* base = Memory();
    for (int i = 0; i < 4; ++i) planes[i] = nullptr, strides[i] = 0;
    if (layout_.planes == 1) {
      planes[0] = base + static_cast<size_t>(y) * layout_.pitch +
                  static_cast<size_t>(x) * layout_.bytesPerPixel;
      strides[0] = layout_.pitch;
      return;
    }
    planes[0] = base + static_cast<size_t>(y) * layout_.pitch + x;
    for (int p = 1; p < 3; ++p) {
      // Chroma is halved in both directions, rounding down. At (10, 6) with a pitch of 128, luma
      // lies 6 * 128 + 10 = 778 bytes in, and each chroma sample 3 * 64 + 5 = 197 bytes into its
      // plane.
      planes[p] = base + layout_.offsets[p] + static_cast<size_t>(y / 2) * layout_.strides[p] + x / 2;
    }
    for (int p = 0; p < 3; ++p) strides[p] = layout_.strides[p];
  }

 private:
  // Reached only through Release, which holds the mutex. Clearing the overlay matters because
  // shownOverlay is a plain pointer that composition follows.
  ~SimSurface() override {
    Device& d = Dev();
    if (clipper_ != nullptr) clipper_->Release();
    if (role_ != SurfaceRole::kPrimary) d.stats.videoMemoryInUse -= layout_.bytes;
    if (d.shownOverlay == this) {
      d.shownOverlay = nullptr;
      d.overlay = OverlayState{};
    }
    d.surfaces.erase(std::find(d.surfaces.begin(), d.surfaces.end(), this));
    --d.stats.liveSurfaces;
  }

  void Describe(DDSURFACEDESC2* desc) const {
    *desc = DDSURFACEDESC2{};
    desc->dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT;
    desc->dwWidth = static_cast<uint32_t>(width_);
    desc->dwHeight = static_cast<uint32_t>(height_);
    desc->lPitch = layout_.pitch;
    desc->ddpfPixelFormat = layout_.pixelFormat;
    desc->ddsCaps.dwCaps = caps_;
  }

  SurfaceRole role_;
  int32_t width_, height_;
  SurfaceLayout layout_;
  uint32_t caps_;
  std::vector<uint8_t> memory_;
  bool lost_ = false;
  SimClipper* clipper_ = nullptr;
  uint32_t references_ = 1;

  friend HRESULT BltSurfaces(SimSurface*, RECT, SimSurface*, RECT);
};

RECT FullRect(const SimSurface& s) { return RECT{0, 0, s.width(), s.height()}; }

// Where a rectangle of the shown overlay's surface lands on the screen, rounded outwards: the
// part of the screen that a blit into the overlay changes.
RECT OverlayAreaOnScreen(const OverlayState& o, const RECT& surfaceArea) {
  // With a source of 0 to 300 shown at 0 to 400, a blit into columns 10 to 20 gives 13 and 27
  // after rounding, then 12 and 28 with the extra pixel.
  const RECT from = o.sourceRect, to = o.destRect;
  // An empty source would make the span zero and divide by it; the whole destination is the answer
  // that cannot be too small.
  if (from.right <= from.left || from.bottom <= from.top) return to;
  // v of [begin, end) onto [toBegin, toEnd), rounded down or up, and kept inside.
  auto map = [](int32_t v, int32_t begin, int32_t end, int32_t toBegin, int32_t toEnd, bool up) {
    // The clamp keeps areas outside the shown source from landing beyond the overlay, and 64 bits
    // hold the product.
    const int64_t scaled = int64_t{std::clamp(v, begin, end) - begin} * (toEnd - toBegin);
    const int64_t span = end - begin;
    return static_cast<int32_t>(toBegin + (up ? (scaled + span - 1) / span : scaled / span));
  };
  // One pixel more on each side: the scaler's point sampling may round the other way.
  RECT r;
  r.left = map(surfaceArea.left, from.left, from.right, to.left, to.right, false) - 1;
  r.right = map(surfaceArea.right, from.left, from.right, to.left, to.right, true) + 1;
  r.top = map(surfaceArea.top, from.top, from.bottom, to.top, to.bottom, false) - 1;
  r.bottom = map(surfaceArea.bottom, from.top, from.bottom, to.top, to.bottom, true) + 1;
  r.left = std::max(r.left, to.left), r.top = std::max(r.top, to.top);
  r.right = std::min(r.right, to.right), r.bottom = std::min(r.bottom, to.bottom);
  return r;
}

// Stretches `from` (a rectangle of `source`) onto `to` (a rectangle of `dest`), clipped to
// the destination surface and, for the primary, to the clipper's window.
HRESULT BltSurfaces(SimSurface* dest, RECT to, SimSurface* source, RECT from) {
  Device& d = Dev();
  const int32_t toWidth = to.right - to.left, toHeight = to.bottom - to.top;
  const int32_t fromWidth = from.right - from.left, fromHeight = from.bottom - from.top;
  // The source rectangle must lie inside its surface, because the scaler reads all of it. The
  // destination may hang over the edges and is clipped below.
  if (toWidth <= 0 || toHeight <= 0 || fromWidth <= 0 || fromHeight <= 0 || from.left < 0 ||
      from.top < 0 || from.right > source->width() || from.bottom > source->height()) {
    return DDERR_INVALIDPARAMS;
  }
  RECT clip = FullRect(*dest);
  if (dest->role() == SurfaceRole::kPrimary && dest->clipper_ != nullptr &&
      dest->clipper_->window() != nullptr) {
    const HWND w = dest->clipper_->window();
    // The clipper keeps a bare handle, so the window is checked before its position is read.
    if (!IsStandInWindow(w)) return DDERR_NOCLIPLIST;
    clip.left = std::max(clip.left, w->screenX);
    clip.top = std::max(clip.top, w->screenY);
    clip.right = std::min(clip.right, w->screenX + w->width);
    clip.bottom = std::min(clip.bottom, w->screenY + w->height);
  }
  clip.left = std::max(clip.left, to.left);
  clip.top = std::max(clip.top, to.top);
  clip.right = std::min(clip.right, to.right);
  clip.bottom = std::min(clip.bottom, to.bottom);
  const SurfaceLayout& dl = dest->layout();
  // Subsampled formats are written in whole chroma cells.
  const bool halfWidth = dl.planes == 3 || dl.avFormat == AV_PIX_FMT_YUYV422 ||
                         dl.avFormat == AV_PIX_FMT_UYVY422;
  const bool halfHeight = dl.planes == 3;
  if (halfWidth && ((clip.left - to.left) & 1)) ++clip.left;
  if (halfHeight && ((clip.top - to.top) & 1)) ++clip.top;
  // Nothing visible is still success. With blitMovesPixels off the call also ends here, so neither
  // the scaler nor the presentation runs.
  if (clip.left >= clip.right || clip.top >= clip.bottom || !d.config.blitMovesPixels) {
    return DD_OK;
  }

  // Returns the same context while sizes and formats match and otherwise frees it and builds
  // another, so the result must replace the stored pointer.
  d.bltScaler = sws_getCachedContext(d.bltScaler, fromWidth, fromHeight, source->layout().avFormat,
                                     toWidth, toHeight, dl.avFormat, SWS_POINT, nullptr, nullptr,
                                     nullptr);
  if (d.bltScaler == nullptr) return DDERR_GENERIC;
  // Scratch in the destination's format, rows of 64-byte multiples and a spare row.
  const int32_t scratchPitch = AlignUp(int64_t{toWidth} * 4, 64);
  // Four bytes per pixel cover the widest destination format, and each of the three planes gets
  // this full size even where chroma needs a quarter. For a width of 100 the row is 448 bytes.
  const size_t scratchPlane = static_cast<size_t>(scratchPitch) * (toHeight + 2);
  d.scratch.resize(scratchPlane * 3 + 64);
  uint8_t* scratchPlanes[4] = {d.scratch.data(), d.scratch.data() + scratchPlane,
                               d.scratch.data() + 2 * scratchPlane, nullptr};
  int scratchStrides[4] = {scratchPitch, scratchPitch, scratchPitch, 0};
  uint8_t* sourcePlanes[4];
  int sourceStrides[4];
  source->PlanesAt(from.left, from.top, sourcePlanes, sourceStrides);
  // The whole destination rectangle is scaled, even when only part is visible: that way clipping
  // does not change which source pixel a destination pixel shows.
  sws_scale(d.bltScaler, sourcePlanes, sourceStrides, 0, fromHeight, scratchPlanes,
            scratchStrides);

  uint8_t* destPlanes[4];
  int destStrides[4];
  dest->PlanesAt(0, 0, destPlanes, destStrides);
  const int planeCount = dl.planes;
  for (int p = 0; p < planeCount; ++p) {
    const int hs = p == 0 ? 0 : 1, vs = p == 0 ? 0 : 1;
    const int bytes = dl.planes == 1 ? dl.bytesPerPixel : 1;
    // The end rounds up in the chroma planes, so that a right edge of 101 includes column 50: (101
    // + 1) >> 1 = 51.
    const int32_t x0 = clip.left >> hs, x1 = (clip.right + hs) >> hs;
    const int32_t y0 = clip.top >> vs, y1 = (clip.bottom + vs) >> vs;
    const int32_t sx0 = (clip.left - to.left) >> hs, sy0 = (clip.top - to.top) >> vs;
    for (int32_t y = y0; y < y1; ++y) {
      std::memcpy(destPlanes[p] + static_cast<size_t>(y) * destStrides[p] +
                      static_cast<size_t>(x0) * bytes,
                  scratchPlanes[p] + static_cast<size_t>(sy0 + y - y0) * scratchStrides[p] +
                      static_cast<size_t>(sx0) * bytes,
                  static_cast<size_t>(x1 - x0) * bytes);
    }
  }
  if (dest->role() == SurfaceRole::kPrimary) {
    X11PresentScreenArea(clip);
  } else if (dest == d.shownOverlay && d.overlay.shown) {
    X11PresentScreenArea(OverlayAreaOnScreen(d.overlay, clip));  // what the overlay shows changed
  }
  return DD_OK;
}

HRESULT SimSurface::Blt(RECT* destRect, IDirectDrawSurface7* source, RECT* sourceRect, uint32_t,
                        void*) {
  Guard guard(DisplayMutex());
  Count();
  ++Dev().stats.blits;
  auto* from = static_cast<SimSurface*>(source);
  if (from == nullptr) return DDERR_INVALIDPARAMS;
  if (lost_ || from->lost()) return DDERR_SURFACELOST;
  // A null rectangle means the whole surface, so with both null the source is stretched to fill
  // this one.
  return BltSurfaces(this, destRect != nullptr ? *destRect : FullRect(*this), from,
                     sourceRect != nullptr ? *sourceRect : FullRect(*from));
}

HRESULT SimSurface::UpdateOverlay(RECT* sourceRect, IDirectDrawSurface7* destSurface,
                                  RECT* destRect, uint32_t flags, DDOVERLAYFX* fx) {
  Guard guard(DisplayMutex());
  Count();
  Device& d = Dev();
  ++d.stats.overlayUpdates;
  auto* target = static_cast<SimSurface*>(destSurface);
  if (role_ != SurfaceRole::kOverlay || target == nullptr ||
      target->role() != SurfaceRole::kPrimary) {
    return DDERR_INVALIDPARAMS;
  }
  if (lost_ || target->lost()) return DDERR_SURFACELOST;
  if (d.config.updateOverlayFails) return DDERR_GENERIC;
  // Hiding is tested first and so wins over DDOVER_SHOW. Hiding an overlay that is not the shown
  // one leaves the other in place.
  if (flags & DDOVER_HIDE) {
    if (d.shownOverlay == this) {
      // Saved first, because the reset below clears the rectangle that has to be presented without
      // the overlay.
      const RECT was = d.overlay.destRect;
      d.shownOverlay = nullptr, d.overlay = OverlayState{};
      X11PresentScreenArea(was);
    }
    return DD_OK;
  }
  if ((flags & DDOVER_SHOW) == 0) return DD_OK;
  OverlayState o;
  o.shown = true;
  o.sourceRect = sourceRect != nullptr ? *sourceRect : FullRect(*this);
  o.destRect = destRect != nullptr ? *destRect : FullRect(*target);
  if (flags & DDOVER_KEYDESTOVERRIDE) {
    // The key travels in `fx`, so it needs both the pointer and DDOVER_DDFX. This returns before
    // shared state changes: a bad call leaves the current overlay as it was.
    if (fx == nullptr || (flags & DDOVER_DDFX) == 0) return DDERR_INVALIDPARAMS;
    o.keyed = true;
    o.destKey = fx->dckDestColorkey;
  }
  d.shownOverlay = this;
  d.overlay = o;
  X11PresentScreenArea(o.destRect);
  return DD_OK;
}

// The factory object. It keeps only its reference count; settings, surfaces and totals are in
// Dev(), so several of these objects act on one device and share its video memory.
class SimDirectDraw final : public IDirectDraw7 {
 public:
  SimDirectDraw() {
    ++Dev().stats.objectsCreated;
    ++Dev().stats.liveObjects;
  }
  HRESULT GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) override {
    Guard guard(DisplayMutex());
    Count();
    const DirectDrawConfig& c = Dev().config;
    if (c.getCapsFails) return DDERR_GENERIC;
    if (driverCaps != nullptr) {
      *driverCaps = DDCAPS{};
      if (c.noHardware) driverCaps->dwCaps |= DDCAPS_NOHARDWARE;
      if (c.overlay) driverCaps->dwCaps |= DDCAPS_OVERLAY;
      if (c.alignBoundaryDest) {
        driverCaps->dwCaps |= DDCAPS_ALIGNBOUNDARYDEST;
        driverCaps->dwAlignBoundaryDest = c.alignBoundaryDestValue;
      }
      driverCaps->dwVidMemTotal = static_cast<uint32_t>(std::min<uint64_t>(c.videoMemoryBytes, 0xFFFFFFFFu));
      // Limiting the amount in use to the total stops the unsigned subtraction from wrapping when
      // a new configuration is smaller than what is already allocated; free memory is then 0.
      driverCaps->dwVidMemFree = static_cast<uint32_t>(std::min<uint64_t>(
          c.videoMemoryBytes - std::min(c.videoMemoryBytes, Dev().stats.videoMemoryInUse), 0xFFFFFFFFu));
    }
    if (emulationCaps != nullptr) *emulationCaps = DDCAPS{};
    return DD_OK;
  }
  HRESULT SetCooperativeLevel(HWND, uint32_t flags) override {
    Guard guard(DisplayMutex());
    Count();
    if (Dev().config.cooperativeLevelFails || flags != DDSCL_NORMAL) return DDERR_GENERIC;
    return DD_OK;
  }
  HRESULT CreateSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, void*) override;
  HRESULT CreateClipper(uint32_t, IDirectDrawClipper** clipper, void*) override {
    Guard guard(DisplayMutex());
    Count();
    if (clipper == nullptr) return DDERR_INVALIDPARAMS;
    if (Dev().config.clipperFails) return DDERR_GENERIC;
    *clipper = new SimClipper;
    return DD_OK;
  }
  HRESULT RestoreAllSurfaces() override {
    Guard guard(DisplayMutex());
    Count();
    // Each Restore locks the mutex again, which works because it is recursive, and adds its own
    // call to the count.
    for (SimSurface* s : Dev().surfaces) s->Restore();
    return DD_OK;
  }
  uint32_t AddRef() override {
    Guard guard(DisplayMutex());
    Count();
    return ++references_;
  }
  uint32_t Release() override {
    Guard guard(DisplayMutex());
    Count();
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~SimDirectDraw() override { --Dev().stats.liveObjects; }
  uint32_t references_ = 1;
};

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Checks the request in order: caps, then size, then pixel format, then memory. Once the arguments
// pass the first test, `*surface` is null on each failure. A new surface carries one reference,
// which belongs to the caller.
HRESULT SimDirectDraw::CreateSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, void*) {
  Guard guard(DisplayMutex());
  Count();
  Device& d = Dev();
  if (desc == nullptr || surface == nullptr || (desc->dwFlags & DDSD_CAPS) == 0) {
    return DDERR_INVALIDPARAMS;
  }
  *surface = nullptr;
  const uint32_t caps = desc->ddsCaps.dwCaps;
  const ScreenState& screen = Screen();
  // The primary takes its size and format from the screen and ignores those in the description. It
  // is not charged to video memory.
  if (caps & DDSCAPS_PRIMARYSURFACE) {
    if (d.config.primaryFails) return DDERR_GENERIC;
    SurfaceLayout layout;
    ScreenLayout(screen, &layout);
    *surface = new SimSurface(SurfaceRole::kPrimary, screen.config.width, screen.config.height,
                              layout, caps | DDSCAPS_VIDEOMEMORY);
    return DD_OK;
  }
  const bool overlay = (caps & DDSCAPS_OVERLAY) != 0;
  if (!overlay && (caps & DDSCAPS_OFFSCREENPLAIN) == 0) return DDERR_INVALIDPARAMS;
  if ((desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT) ||
      desc->dwWidth == 0 || desc->dwHeight == 0 || desc->dwWidth > 8192 || desc->dwHeight > 8192) {
    return DDERR_INVALIDPARAMS;
  }
  if (overlay && !d.config.overlay) return DDERR_NOOVERLAYHW;
  const int32_t width = static_cast<int32_t>(desc->dwWidth);
  const int32_t height = static_cast<int32_t>(desc->dwHeight);
  SurfaceLayout layout;
  const DDPIXELFORMAT& pf = desc->ddpfPixelFormat;
  if ((desc->dwFlags & DDSD_PIXELFORMAT) == 0 || (pf.dwFlags & DDPF_RGB)) {
    // A surface in the display's own format.
    SurfaceLayout screenLayout;
    ScreenLayout(screen, &screenLayout);
    if (overlay || !d.config.offscreenRgb) return DDERR_INVALIDPIXELFORMAT;
    // As the real service: an RGB format is the display's only with its bit count and masks.
    const DDPIXELFORMAT& own = screenLayout.pixelFormat;
    if ((desc->dwFlags & DDSD_PIXELFORMAT) &&
        (pf.dwRGBBitCount != own.dwRGBBitCount || pf.dwRBitMask != own.dwRBitMask ||
         pf.dwGBitMask != own.dwGBitMask || pf.dwBBitMask != own.dwBBitMask)) {
      return DDERR_INVALIDPIXELFORMAT;
    }
    layout = screenLayout;
    // The screen's pitch belongs to the screen's width, so the row size is worked out again for
    // this surface.
    layout.pitch = AlignUp(int64_t{width} * layout.bytesPerPixel, 64);
    layout.strides[0] = layout.pitch;
    layout.bytes = static_cast<size_t>(layout.pitch) * height;
  } else {
    if ((pf.dwFlags & DDPF_FOURCC) == 0) return DDERR_INVALIDPIXELFORMAT;
    const auto& accepted = overlay ? d.config.overlayFourCcs : d.config.offscreenFourCcs;
    // The configured list says what the card admits to, FourCcLayout what can really be laid out;
    // both must agree.
    if (!Contains(accepted, pf.dwFourCC) || !FourCcLayout(pf.dwFourCC, width, height, &layout)) {
      return DDERR_INVALIDPIXELFORMAT;
    }
  }
  // A 640 by 480 YUY2 surface takes 1280 * 480 = 614400 bytes, so the default 64 MiB holds 109 of
  // them and the next is refused.
  if (d.stats.videoMemoryInUse + layout.bytes > d.config.videoMemoryBytes) {
    return DDERR_OUTOFVIDEOMEMORY;
  }
  *surface = new SimSurface(overlay ? SurfaceRole::kOverlay : SurfaceRole::kOffscreen, width,
                            height, layout, caps | DDSCAPS_VIDEOMEMORY);
  return DD_OK;
}

}  // namespace

// Makes a new front object for the one shared device; the driver GUID is ignored.
HRESULT DirectDrawCreateEx(GUID*, void** object, const GUID& iid, void* outer) {
  Guard guard(DisplayMutex());
  Count();
  Device& d = Dev();
  if (object == nullptr) return DDERR_INVALIDPARAMS;
  *object = nullptr;
  if (outer != nullptr || std::memcmp(&iid, &IID_IDirectDraw7, sizeof(GUID)) != 0) {
    return DDERR_INVALIDPARAMS;
  }
  ++d.createCalls;
  // With a setting of 2 the first valid call succeeds and later ones fail, until a reset or a new
  // configuration; 0 turns this off.
  if (d.config.createFailuresFromCall > 0 && d.createCalls >= d.config.createFailuresFromCall) {
    return DDERR_GENERIC;
  }
  *object = static_cast<IDirectDraw7*>(new SimDirectDraw);
  return DD_OK;
}

// Takes effect for later calls. Existing surfaces keep their layout, and the counters of calls and
// pending lock failures are not reset.
void ConfigureDirectDraw(const DirectDrawConfig& config) {
  Guard guard(DisplayMutex());
  Dev().config = config;
}

const DirectDrawConfig& CurrentDirectDrawConfig() { return Dev().config; }

DirectDrawStatistics CurrentDirectDrawStatistics() {
  Guard guard(DisplayMutex());
  return Dev().stats;
}

void FailNextSurfaceLocks(int count, int succeeding) {
  Guard guard(DisplayMutex());
  Dev().failSurfaceLocks = count;
  Dev().surfaceLocksBeforeFailing = succeeding;
}

void FailNextPrimaryLocks(int count, int succeeding) {
  Guard guard(DisplayMutex());
  Dev().failPrimaryLocks = count;
  Dev().primaryLocksBeforeFailing = succeeding;
}

void LoseAllSurfaces() {
  Guard guard(DisplayMutex());
  for (SimSurface* s : Dev().surfaces) s->MarkLost();
  // The flag on each surface lasts until Restore, but the shown state is gone for good: after
  // restoring, UpdateOverlay has to show the overlay again.
  Dev().shownOverlay = nullptr;
  Dev().overlay = OverlayState{};
}

OverlayState CurrentOverlayState() {
  Guard guard(DisplayMutex());
  return Dev().overlay;
}

void ResetDirectDrawDevice() {
  Guard guard(DisplayMutex());
  Device& d = Dev();
  // Objects that a caller still holds stay valid; only the settings and counts start again.
  d.config = DirectDrawConfig{};
  // Objects that still exist subtract from the live figures when destroyed, so these are carried
  // over; starting at 0 would make videoMemoryInUse, which is unsigned, wrap around.
  const DirectDrawStatistics live = d.stats;
  d.stats = DirectDrawStatistics{};
  d.stats.liveObjects = live.liveObjects;
  d.stats.liveSurfaces = live.liveSurfaces;
  d.stats.liveClippers = live.liveClippers;
  d.stats.videoMemoryInUse = live.videoMemoryInUse;
  d.createCalls = 0;
  d.failSurfaceLocks = d.surfaceLocksBeforeFailing = 0;
  d.failPrimaryLocks = d.primaryLocksBeforeFailing = 0;
}

bool OverlayShown() {
  const Device& d = Dev();
  return d.shownOverlay != nullptr && !d.shownOverlay->lost() && d.overlay.shown;
}

// Draws the visible overlay over the screen picture in `bgrx`, whose first pixel is the top left
// corner of `area`. It takes no lock itself and uses shared scratch, so DisplayMutex() has to be
// held by the caller.
void ComposeOverlay(const RECT& area, uint8_t* bgrx, size_t stride) {
  Device& d = Dev();
  SimSurface* overlay = d.shownOverlay;
  if (overlay == nullptr || overlay->lost() || !d.overlay.shown) return;
  const ScreenState& screen = Screen();
  const RECT from = d.overlay.sourceRect, to = d.overlay.destRect;
  const int32_t toWidth = to.right - to.left, toHeight = to.bottom - to.top;
  const int32_t fromWidth = from.right - from.left, fromHeight = from.bottom - from.top;
  if (toWidth <= 0 || toHeight <= 0 || fromWidth <= 0 || fromHeight <= 0) return;
  const int32_t x0 = std::max({0, to.left, area.left});
  const int32_t x1 = std::min({screen.config.width, to.right, area.right});
  const int32_t y0 = std::max({0, to.top, area.top});
  const int32_t y1 = std::min({screen.config.height, to.bottom, area.bottom});
  if (x0 >= x1 || y0 >= y1) return;
  d.composeScaler = sws_getCachedContext(d.composeScaler, fromWidth, fromHeight,
                                         overlay->layout().avFormat, toWidth, toHeight,
                                         AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
  if (d.composeScaler == nullptr) return;
  const int32_t pitch = AlignUp(int64_t{toWidth} * 3, 64);
  // Sized for the whole overlay, not the area: scaling it in full gives each pixel the same source
  // whichever part is redrawn.
  d.composeScratch.resize(static_cast<size_t>(pitch) * (toHeight + 1) + 64);
  const uint8_t* shown = d.composeScratch.data();
  uint8_t* outPlanes[4] = {d.composeScratch.data(), nullptr, nullptr, nullptr};
  int outStrides[4] = {pitch, 0, 0, 0};
  uint8_t* planes[4];
  int strides[4];
  overlay->PlanesAt(from.left, from.top, planes, strides);
  sws_scale(d.composeScaler, planes, strides, 0, fromHeight, outPlanes, outStrides);
  for (int32_t y = y0; y < y1; ++y) {
    // Three origins meet here: `out` counts from the area, `in` from the overlay, and x and y from
    // the screen. With x = 110, an area at 100 and an overlay at 90, the byte offsets are 10 * 4 =
    // 40 and 20 * 3 = 60.
    uint8_t* out = bgrx + static_cast<size_t>(y - area.top) * stride;
    const uint8_t* in = shown + static_cast<size_t>(y - to.top) * pitch;
    for (int32_t x = x0; x < x1; ++x) {
      if (d.overlay.keyed) {
        // The key is compared with the screen's own pixel, not with the one in `bgrx`, so what is
        // already drawn there does not affect the test.
        const uint32_t pixel = LoadScreenPixel(screen, x, y);
        if (pixel < d.overlay.destKey.dwColorSpaceLowValue ||
            pixel > d.overlay.destKey.dwColorSpaceHighValue) {
          continue;
        }
      }
      // Copies blue, green and red and leaves the fourth byte alone.
      std::memcpy(out + static_cast<size_t>(x - area.left) * 4,
                  in + static_cast<size_t>(x - to.left) * 3, 3);
    }
  }
}

}  // namespace strova::platform
