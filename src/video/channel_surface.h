#pragma once
// One opened channel's drawing record: its window, rectangle and the resources of the
// render kind (a DirectDraw surface, or a DIB header with its scaler; the DIB's pixels are
// lent by the renderer for each draw).
#include <cstdint>
#include <memory>

#include "platform/critical_section.h"
#include "platform/display/direct_draw.h"
#include "platform/display/draw_dib.h"
#include "platform/display/win_types.h"

struct SwsContext;

namespace strova::video {

struct DibHeader {
  platform::BITMAPINFOHEADER header;
  platform::RGBQUAD colours[256];
};

struct ChannelSurface {
  ChannelSurface() { platform::InitializeCriticalSection(&drawLock); }
  ~ChannelSurface() { platform::DeleteCriticalSection(&drawLock); }
  ChannelSurface(const ChannelSurface&) = delete;
  ChannelSurface& operator=(const ChannelSurface&) = delete;

  // Held by a DIB draw of this channel without the renderer's lock, so that channels are
  // drawn side by side; whoever changes or removes the record takes it after that lock.
  platform::CriticalSection drawLock;
  int32_t channel = 0;
  platform::HWND window = nullptr;
  platform::RECT rect;  // screen coordinates for DirectDraw kinds, client for DIB kinds
  bool windowBound = false;
  int32_t pictureWidth = 0, pictureHeight = 0;
  int32_t scaledWidth = 0, scaledHeight = 0;
  const uint8_t* sourcePlanes[4] = {};
  int32_t sourceStrides[4] = {};
  uint8_t* destPlanes[4] = {};
  int32_t destStrides[4] = {};
  SwsContext* scaler = nullptr;
  std::unique_ptr<DibHeader> dibHeader;
  platform::HDRAWDIB drawDib = nullptr;
  platform::IDirectDrawSurface7* surface = nullptr;
  platform::IDirectDrawSurface7* blitTarget = nullptr;  // not owned
  platform::DDSURFACEDESC2 surfaceDesc;
};

}  // namespace strova::video
