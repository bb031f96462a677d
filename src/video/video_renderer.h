#pragma once
// The process-wide renderer: picks one drawing path at start, keeps the DirectDraw objects
// and the channels' drawing records, and draws decoded pictures into the host's windows.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/critical_section.h"
#include "platform/display/direct_draw.h"
#include "platform/display/draw_dib.h"
#include "platform/display/modules.h"
#include "platform/display/win_types.h"
#include "video/channel_surface.h"
#include "video/dib_scratch_pool.h"
#include "video/picture_view.h"

namespace strova::video {

constexpr platform::COLORREF kDefaultColourKey = 0x000B0B0B;  // RGB(11, 11, 11)
constexpr int32_t kMinPictureSize = 16;
constexpr int32_t kMaxPictureSize = 4096;

struct RendererState {
  // The RGB pixel format of offscreen surfaces: the display's bit count and masks.
  platform::DDPIXELFORMAT OffscreenRgbPixelFormat() const {
    platform::DDPIXELFORMAT f;
    f.dwFlags = platform::DDPF_RGB;
    f.dwRGBBitCount = rgb555 ? 16u : static_cast<uint32_t>(displayBits);
    f.dwRBitMask = redMask;
    f.dwGBitMask = greenMask;
    f.dwBBitMask = blueMask;
    return f;
  }

  int32_t displayMode = 1;
  int32_t renderKind = 18;
  platform::COLORREF requestedColourKey = kDefaultColourKey;
  uint32_t surfaceColourKey = 0;
  int32_t destinationAlignment = 2;
  int32_t screenWidth = 0, screenHeight = 0;
  int32_t displayBits = 0;
  bool rgb555 = false;
  // The primary surface's colour masks: an offscreen RGB surface is asked for in exactly the
  // screen's format (DirectDraw refuses an RGB format without masks).
  uint32_t redMask = 0, greenMask = 0, blueMask = 0;
  uint32_t processorCapabilities = 0;
  int scalerFlags = 0;
  platform::IDirectDraw7* directDraw = nullptr;
  platform::IDirectDrawSurface7* primary = nullptr;
  platform::IDirectDrawClipper* clipper = nullptr;
  platform::IDirectDrawSurface7* overlay = nullptr;
  platform::HMODULE directDrawLibrary = nullptr;
  platform::HMODULE drawDibLibrary = nullptr;
  platform::DirectDrawCreateExFn directDrawCreate = nullptr;
  platform::DrawDibOpenFn drawDibOpen = nullptr;
  platform::DrawDibDrawFn drawDibDraw = nullptr;
  platform::DrawDibCloseFn drawDibClose = nullptr;
  std::vector<ChannelSurface*> surfaces;
};

class VideoRenderer {
 public:
  VideoRenderer() = default;
  ~VideoRenderer();
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  int32_t Start(int32_t displayMode);  // 1
  int32_t Stop();                      // 0
  int32_t SetOverlayColourKey(platform::COLORREF colour);  // 1
  int32_t RestoreSurfaces();                                // 1
  int32_t PreviewMode() const;                              // 0 to 3

  // Channels (0 on failure as noted).
  int32_t OpenChannel(int32_t channel, int32_t width, int32_t height);  // 0: no resources
  void CloseChannel(int32_t channel);
  int32_t SetWindow(int32_t channel, platform::HWND window, const platform::RECT* clientRect);
  int32_t Draw(const PictureView& picture, int32_t channel);  // 0: no such channel

  // Read-only views for still capture, tests and tools.
  const RendererState& state() const { return state_; }
  bool started() const { return started_; }
  // A copy of a channel's record fields (window, rectangle, bound flag, sizes); false when
  // the channel has none.
  bool ChannelInfo(int32_t channel, platform::RECT* rect, bool* bound, int32_t* width,
                   int32_t* height) const;

 private:
  void SetUpDirectDraw();
  bool CreateDirectDraw();
  bool SixteenSurfacesFit(const platform::DDPIXELFORMAT& format);
  bool TryOverlay(uint32_t fourCc, bool keep);
  platform::IDirectDrawSurface7* CreateOverlaySurface(uint32_t fourCc);
  bool ShowOverlay(platform::IDirectDrawSurface7* overlay);
  void UpdateSurfaceKey();
  void ChooseGdiKind();
  bool LoadDrawDib();
  void FreeDrawDib();
  void ReleaseDirectDrawObjects();

  ChannelSurface* FindChannel(int32_t channel) const;
  bool CreateChannelResources(ChannelSurface* record);
  void DestroyChannel(ChannelSurface* record);
  // With the record's draw lock held (and the renderer's for DirectDraw kinds).
  void DrawLocked(const PictureView& picture, ChannelSurface* record, bool directDraw);
  void DrawDirectDraw(ChannelSurface* record);
  void DrawDib(ChannelSurface* record);

  RendererState state_;
  // DIB kinds: what each draw converts into, with slack, and a row for turning it over.
  DibScratchPool scratch_;
  // The table of records, the render kind's objects, and every DirectDraw call. DIB draws
  // hold it only to find their record (see ChannelSurface::drawLock).
  mutable platform::CriticalSection lock_;
  bool started_ = false;
};

}  // namespace strova::video
