/*
 * Chooses one drawing path for the process and owns the DirectDraw and DrawDib objects behind it.
 * Start begins at the mode asked for and moves down as trials fail: 0 overlay, 1 offscreen YUV, 2
 * offscreen RGB, 3 DrawDib or GDI. Trials give back the surfaces they make, so a winning overlay
 * is created again to be kept. The result is the render kind in state_, which later calls consult
 * to see whether there is an overlay to update. lock_ exists only between Start and Stop, so calls
 * outside that span must not take it.
 */
#include "video/video_renderer.h"

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "platform/display/gdi.h"
#include "video/display_environment.h"
#include "video/render_kind.h"

namespace strova::video {

namespace p = strova::platform;

namespace {

constexpr int kTrialSurfaces = 16;
constexpr uint32_t kTrialWidth = 352, kTrialHeight = 288;

// Clears the pointer too, so a second release does nothing. Start may already have released what
// Stop releases again.
template <typename T>
void ReleaseInterface(T** object) {
  if (*object != nullptr) (*object)->Release();
  *object = nullptr;
}

p::DDPIXELFORMAT FourCcFormat(uint32_t fourCc) {
  p::DDPIXELFORMAT f;
  f.dwFlags = p::DDPF_FOURCC | p::DDPF_YUV;
  f.dwFourCC = fourCc;
  // Packed 4:2:2 takes 16 bits a pixel. Planar 4:2:0 takes 12: 8 of luma and, averaged over four
  // pixels, 2 for each chroma plane.
  f.dwRGBBitCount = (fourCc == p::kFourCcYuy2 || fourCc == p::kFourCcUyvy) ? 16 : 12;
  return f;
}

}  // namespace

VideoRenderer::~VideoRenderer() {
  if (started_) Stop();
}

// A second call returns 1 and ignores its argument; changing the mode takes a Stop first.
int32_t VideoRenderer::Start(int32_t displayMode) {
  if (started_) return 1;
  RendererState& s = state_;
  // Everything starts from its load value except a key the host asked for already.
  const p::COLORREF requestedKey = s.requestedColourKey;
  s = RendererState{};
  s.requestedColourKey = requestedKey;
  s.screenWidth = p::GetSystemMetrics(p::SM_CXSCREEN);
  s.screenHeight = p::GetSystemMetrics(p::SM_CYSCREEN);
  s.surfaces.reserve(32);

  p::CoInitialize(nullptr);
  if (p::InitializeWithSpinCountFn init = p::LookupInitializeCriticalSectionAndSpinCount()) {
    init(&lock_, 4000);
  } else {
    p::InitializeCriticalSection(&lock_);
  }
  // Set before the path is chosen: nothing below makes Start fail, since each failure falls back
  // to another path, and Stop can now undo whatever was acquired.
  started_ = true;

  s.displayMode = (displayMode >= 0 && displayMode <= 3) ? displayMode : 1;
  // The capability word is still computed, but today's libswscale detects the processor
  // itself and has no flags for it: every context gets SWS_FAST_BILINEAR and no filters.
  s.processorCapabilities = ProcessorCapabilityWord();
  s.scalerFlags = SWS_FAST_BILINEAR;
  // libswscale writes its notices to stderr; the library prints nothing. The level is
  // process-wide, so this also quiets a host's own use of the FFmpeg libraries.
  av_log_set_level(AV_LOG_QUIET);

  const int32_t depth = DisplayDepth();
  // A display of 8 bits or fewer goes straight to the DIB kinds, without loading DirectDraw.
  if (depth <= 8) {
    s.displayMode = 3;
  } else if (s.displayMode != 3) {
    s.directDrawLibrary = p::LoadLibraryA("DDRAW.DLL");
    if (s.directDrawLibrary == nullptr) {
      s.displayMode = 3;
    } else {
      s.directDrawCreate = reinterpret_cast<p::DirectDrawCreateExFn>(
          p::GetProcAddress(s.directDrawLibrary, "DirectDrawCreateEx"));
      if (s.directDrawCreate == nullptr) {
        p::FreeLibrary(s.directDrawLibrary);
        s.directDrawLibrary = nullptr;
        s.displayMode = 3;
      }
    }
  }

  s.renderKind = kDefaultRenderKind;
  bool chosen = false;
  // A mode of 2 or less at this point means that directDrawCreate is set, which CreateDirectDraw
  // relies on without checking.
  if (s.displayMode <= 2) SetUpDirectDraw();

  // The first format that passes wins. If YUY2 fails and YV12 passes, i is 1 and the kind becomes
  // 0. If none passes, the mode drops to 1 and the next block runs its own trials.
  if (s.displayMode == 0) {
    for (int i = 0; i < kTrialFormatCount && !chosen; ++i) {
      if (TryOverlay(TrialFourCc(i), false)) {
        s.renderKind = OverlayKindOfTrial(i);
        chosen = true;
      }
    }
    if (!chosen) s.displayMode = 1;
  }
  if (s.displayMode == 1 && !chosen) {
    for (int i = 0; i < kTrialFormatCount && !chosen; ++i) {
      if (SixteenSurfacesFit(FourCcFormat(TrialFourCc(i)))) {
        s.renderKind = OffscreenKindOfTrial(i);
        chosen = true;
      }
    }
    if (!chosen) s.displayMode = 2;
  }
  if (s.displayMode == 2 && !chosen) {
    if (SixteenSurfacesFit(s.OffscreenRgbPixelFormat())) {
      s.renderKind = kOffscreenRgbKind;
      chosen = true;
    } else {
      s.displayMode = 3;
    }
  }
  if (s.displayMode == 3) ChooseGdiKind();

  // The trial released its overlay, so the real one is made here. Should that fail now, the choice
  // goes directly to a DIB kind and the offscreen modes are not tried.
  if (IsOverlayKind(s.renderKind)) {
    if (!TryOverlay(FindRenderKind(s.renderKind)->fourCc, true)) {
      s.displayMode = 3;
      ChooseGdiKind();
    }
  }

  // The DIB kinds use none of the DirectDraw objects. This also clears up after a setup that
  // stopped halfway; the library itself stays loaded until Stop.
  if (s.displayMode == 3) {
    ReleaseDirectDrawObjects();
  } else if (!IsOverlayKind(s.renderKind)) {
    ReleaseInterface(&s.overlay);
  }
  return 1;
}

bool VideoRenderer::CreateDirectDraw() {
  void* object = nullptr;
  if (state_.directDrawCreate(nullptr, &object, p::IID_IDirectDraw7, nullptr) != p::DD_OK ||
      object == nullptr) {
    return false;
  }
  state_.directDraw = static_cast<p::IDirectDraw7*>(object);
  return true;
}

// Reports failure only by setting displayMode to 3, which makes Start skip the trials. Objects
// made before the failure stay in state_ for Start to release.
void VideoRenderer::SetUpDirectDraw() {
  RendererState& s = state_;
  if (!CreateDirectDraw()) {
    WriteAccelerationSettings();
    s.displayMode = 3;
    return;
  }
  p::DDCAPS caps;
  if (s.directDraw->GetCaps(&caps, nullptr) != p::DD_OK) {
    s.displayMode = 3;  // the primary is still made; the trials are skipped
  } else {
    // The object is made anew once the settings are written. The checks below still use the
    // capabilities read from the first one.
    if (caps.dwCaps & p::DDCAPS_NOHARDWARE) {
      WriteAccelerationSettings();
      ReleaseInterface(&s.directDraw);
      if (!CreateDirectDraw()) {
        s.displayMode = 3;
        return;
      }
    }
    // Missing overlay support only rules out the overlay; a lower mode asked for stays.
    if ((caps.dwCaps & p::DDCAPS_OVERLAY) == 0 && s.displayMode == 0) s.displayMode = 1;
    // A reported boundary of 0 counts as 1, and without the capability bit the value is 2. A
    // boundary of 16 turns mode 0 into 1 but leaves mode 2 alone.
    if (caps.dwCaps & p::DDCAPS_ALIGNBOUNDARYDEST) {
      s.destinationAlignment = caps.dwAlignBoundaryDest == 0
                                   ? 1
                                   : static_cast<int32_t>(caps.dwAlignBoundaryDest);
      if (s.destinationAlignment > 8 && s.displayMode == 0) s.displayMode = 1;
    } else {
      s.destinationAlignment = 2;
    }
  }

  p::DDSURFACEDESC2 desc;
  desc.dwFlags = p::DDSD_CAPS;
  desc.ddsCaps.dwCaps = p::DDSCAPS_PRIMARYSURFACE;
  p::DDSURFACEDESC2 primaryDesc;
  // The order matters: DirectDraw wants the cooperative level set before it creates a surface, and
  // the description is read from the new primary.
  if (s.directDraw->SetCooperativeLevel(nullptr, p::DDSCL_NORMAL) != p::DD_OK ||
      s.directDraw->CreateSurface(&desc, &s.primary, nullptr) != p::DD_OK ||
      s.primary->GetSurfaceDesc(&primaryDesc) != p::DD_OK) {
    s.displayMode = 3;
    return;
  }
  s.displayBits = static_cast<int32_t>(primaryDesc.ddpfPixelFormat.dwRGBBitCount);
  // A 16-bit display is 5-5-5 when red sits in 0x7C00; in 5-6-5 it would be 0xF800. A depth
  // reported as 15 counts as well, and OffscreenRgbPixelFormat turns it into 16.
  s.rgb555 = (s.displayBits == 16 && primaryDesc.ddpfPixelFormat.dwRBitMask == 0x7C00) ||
             s.displayBits == 15;
  s.redMask = primaryDesc.ddpfPixelFormat.dwRBitMask;
  s.greenMask = primaryDesc.ddpfPixelFormat.dwGBitMask;
  s.blueMask = primaryDesc.ddpfPixelFormat.dwBBitMask;
  if (s.directDraw->CreateClipper(0, &s.clipper, nullptr) != p::DD_OK ||
      s.primary->SetClipper(s.clipper) != p::DD_OK) {
    s.displayMode = 3;
  }
}

// Holds all the surfaces at once, since making and freeing them singly would not show that they
// fit together. In YUY2 that is 16 x 352 x 288 x 2 = 3,244,032 bytes before any row padding. The
// loop stops at the first refusal, and the entries still null are skipped on release.
bool VideoRenderer::SixteenSurfacesFit(const p::DDPIXELFORMAT& format) {
  p::IDirectDrawSurface7* surfaces[kTrialSurfaces] = {};
  bool all = true;
  for (int i = 0; i < kTrialSurfaces && all; ++i) {
    p::DDSURFACEDESC2 desc;
    desc.dwFlags = p::DDSD_CAPS | p::DDSD_HEIGHT | p::DDSD_WIDTH | p::DDSD_PIXELFORMAT;
    desc.ddsCaps.dwCaps = p::DDSCAPS_OFFSCREENPLAIN | p::DDSCAPS_VIDEOMEMORY;
    desc.dwWidth = kTrialWidth;
    desc.dwHeight = kTrialHeight;
    desc.ddpfPixelFormat = format;
    all = state_.directDraw->CreateSurface(&desc, &surfaces[i], nullptr) == p::DD_OK;
  }
  for (p::IDirectDrawSurface7*& surface : surfaces) ReleaseInterface(&surface);
  return all;
}

// Sized to the whole screen, not to a picture. The caller owns the returned reference; null means
// that the surface was refused.
p::IDirectDrawSurface7* VideoRenderer::CreateOverlaySurface(uint32_t fourCc) {
  p::DDSURFACEDESC2 desc;
  desc.dwFlags = p::DDSD_CAPS | p::DDSD_HEIGHT | p::DDSD_WIDTH | p::DDSD_PIXELFORMAT;
  desc.ddsCaps.dwCaps = p::DDSCAPS_OVERLAY | p::DDSCAPS_VIDEOMEMORY;
  desc.dwWidth = static_cast<uint32_t>(state_.screenWidth);
  desc.dwHeight = static_cast<uint32_t>(state_.screenHeight);
  desc.ddpfPixelFormat = FourCcFormat(fourCc);
  p::IDirectDrawSurface7* overlay = nullptr;
  if (state_.directDraw->CreateSurface(&desc, &overlay, nullptr) != p::DD_OK) return nullptr;
  return overlay;
}

void VideoRenderer::UpdateSurfaceKey() {
  // A lock that fails keeps the key in force: a key of 0 would show the overlay through
  // every black pixel of the desktop.
  const SurfaceKey key = SurfaceColourKey(state_.primary, state_.requestedColourKey);
  if (key.valid) state_.surfaceColourKey = key.value;
}

// Source and destination are both the full screen, so overlay pixels map one to one onto the
// desktop and show where the primary holds the key colour. Equal low and high values make the key
// a single colour, taken from fx because of DDOVER_KEYDESTOVERRIDE.
bool VideoRenderer::ShowOverlay(p::IDirectDrawSurface7* overlay) {
  p::RECT whole{0, 0, state_.screenWidth, state_.screenHeight};
  overlay->AddOverlayDirtyRect(&whole);
  p::DDOVERLAYFX fx;
  fx.dckDestColorkey.dwColorSpaceLowValue = state_.surfaceColourKey;
  fx.dckDestColorkey.dwColorSpaceHighValue = state_.surfaceColourKey;
  p::RECT source = whole, dest = whole;
  return overlay->UpdateOverlay(&source, state_.primary, &dest,
                                p::DDOVER_SHOW | p::DDOVER_KEYDESTOVERRIDE | p::DDOVER_DDFX,
                                &fx) == p::DD_OK;
}

// The overlay trial of start (keep = false: a test that is undone again) and the making of
// the real overlay (keep = true).
bool VideoRenderer::TryOverlay(uint32_t fourCc, bool keep) {
  if (state_.directDraw == nullptr || state_.primary == nullptr) return false;
  p::IDirectDrawSurface7* overlay = CreateOverlaySurface(fourCc);
  if (overlay == nullptr) return false;
  // Must come before ShowOverlay, which hands surfaceColourKey to DirectDraw.
  UpdateSurfaceKey();
  bool passed = ShowOverlay(overlay);
  if (keep) {
    if (passed) {
      state_.overlay = overlay;
    } else {
      overlay->Release();
    }
    return passed;
  }
  // The overlay is still held during this test, so a format passes only if video memory has room
  // for both.
  passed = passed && SixteenSurfacesFit(FourCcFormat(fourCc));
  overlay->Release();
  return passed;
}

bool VideoRenderer::LoadDrawDib() {
  RendererState& s = state_;
  if (s.drawDibLibrary == nullptr) s.drawDibLibrary = p::LoadLibraryA("msvfw32.dll");
  if (s.drawDibLibrary == nullptr) return false;
  s.drawDibOpen =
      reinterpret_cast<p::DrawDibOpenFn>(p::GetProcAddress(s.drawDibLibrary, "DrawDibOpen"));
  s.drawDibDraw =
      reinterpret_cast<p::DrawDibDrawFn>(p::GetProcAddress(s.drawDibLibrary, "DrawDibDraw"));
  s.drawDibClose =
      reinterpret_cast<p::DrawDibCloseFn>(p::GetProcAddress(s.drawDibLibrary, "DrawDibClose"));
  // All three entry points or none: a partial set frees the library, so a true result means that
  // each pointer can be called.
  if (s.drawDibOpen == nullptr || s.drawDibDraw == nullptr || s.drawDibClose == nullptr) {
    FreeDrawDib();
    return false;
  }
  return true;
}

void VideoRenderer::FreeDrawDib() {
  RendererState& s = state_;
  if (s.drawDibLibrary != nullptr) p::FreeLibrary(s.drawDibLibrary);
  s.drawDibLibrary = nullptr;
  s.drawDibOpen = nullptr;
  s.drawDibDraw = nullptr;
  s.drawDibClose = nullptr;
}

// Picks by display depth. At 32 bits the kind is 18 with DrawDib and 21 without, both 24-bit DIBs;
// at 16 it is 22, and DrawDib is not tried. Other depths below 24, apart from 15 and 8, keep 21.
void VideoRenderer::ChooseGdiKind() {
  const int32_t depth = DisplayDepth();
  int32_t kind = 21;
  if (depth >= 24) {
    kind = LoadDrawDib() ? 18 : 21;
  } else if (depth == 16) {
    kind = 22;
  } else if (depth == 15) {
    kind = LoadDrawDib() ? 19 : 23;
  } else if (depth == 8) {
    kind = LoadDrawDib() ? 18 : 24;
  }
  if (!IsDrawDibKind(kind)) FreeDrawDib();
  state_.renderKind = kind;
}

void VideoRenderer::ReleaseDirectDrawObjects() {
  RendererState& s = state_;
  ReleaseInterface(&s.clipper);
  ReleaseInterface(&s.overlay);
  ReleaseInterface(&s.primary);
  ReleaseInterface(&s.directDraw);
}

// Channels are closed first, while the lock and the drawing objects still exist; the loop ends
// because CloseChannel takes each record off the list. No other thread may be inside a call or
// enter one, as the lock is deleted here.
int32_t VideoRenderer::Stop() {
  if (!started_) return 0;
  RendererState& s = state_;
  while (!s.surfaces.empty()) CloseChannel(s.surfaces.back()->channel);
  scratch_.Clear();
  p::DeleteCriticalSection(&lock_);
  // The interfaces run code inside the DirectDraw library, so they must be released before it is
  // unloaded.
  ReleaseDirectDrawObjects();
  if (s.directDrawLibrary != nullptr) p::FreeLibrary(s.directDrawLibrary);
  s.directDrawLibrary = nullptr;
  s.directDrawCreate = nullptr;
  FreeDrawDib();
  p::CoUninitialize();
  started_ = false;
  return 0;
}

int32_t VideoRenderer::SetOverlayColourKey(p::COLORREF colour) {
  // Before Start there is no lock to take and no surface to key, so the colour is only stored;
  // Start carries it over its reset.
  if (!started_) {
    state_.requestedColourKey = colour;
    return 1;
  }
  p::CriticalSectionLock lock(&lock_);
  RendererState& s = state_;
  if (colour == s.requestedColourKey) return 1;
  s.requestedColourKey = colour;
  if (IsOverlayKind(s.renderKind) && s.primary != nullptr) {
    const SurfaceKey key = SurfaceColourKey(s.primary, colour);
    if (!key.valid || key.value == s.surfaceColourKey) return 1;
    s.surfaceColourKey = key.value;
    // DirectDraw learns the key only through UpdateOverlay, so a visible overlay has to be shown
    // again.
    if (s.overlay != nullptr) ShowOverlay(s.overlay);
  }
  return 1;
}

int32_t VideoRenderer::RestoreSurfaces() {
  if (!started_) return 1;
  p::CriticalSectionLock lock(&lock_);
  RendererState& s = state_;
  bool primaryRestored = false;
  if (s.primary != nullptr && s.primary->IsLost() == p::DDERR_SURFACELOST) {
    s.directDraw->RestoreAllSurfaces();
    s.primary->Restore();
    primaryRestored = true;
  }
  // Once the primary has been restored, the overlay is restored and shown again even if it does
  // not report itself lost. With a DIB kind both pointers are null and nothing happens.
  if (s.overlay != nullptr &&
      (primaryRestored || s.overlay->IsLost() == p::DDERR_SURFACELOST)) {
    s.overlay->Restore();
    ShowOverlay(s.overlay);
  }
  return 1;
}

// Takes no lock. Before the first Start it gives 3, from the initial kind 18; after Stop it still
// answers for the last kind chosen.
int32_t VideoRenderer::PreviewMode() const { return PreviewModeOfKind(state_.renderKind); }

}  // namespace strova::video
