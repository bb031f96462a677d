// The channels' drawing records: open, close, set window and draw.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/display/gdi.h"
#include "video/render_kind.h"
#include "video/video_renderer.h"

namespace strova::video {

namespace p = strova::platform;

namespace {

// libswscale's vector paths write a few pixels past a row and up to ~32 bytes past the
// last one; every buffer it writes into gets this much more.
constexpr size_t kScalerSlack = 256;

AVPixelFormat OffscreenRgbFormat(const RendererState& s) {
  if (s.rgb555 || s.displayBits == 15) return AV_PIX_FMT_RGB555LE;
  if (s.displayBits == 16) return AV_PIX_FMT_RGB565LE;
  if (s.displayBits == 24) return AV_PIX_FMT_BGR24;
  return AV_PIX_FMT_BGRA;
}

AVPixelFormat OutputFormat(const RendererState& s) {
  if (s.renderKind == kOffscreenRgbKind) return OffscreenRgbFormat(s);
  return FindRenderKind(s.renderKind)->output;
}

}  // namespace

ChannelSurface* VideoRenderer::FindChannel(int32_t channel) const {
  for (ChannelSurface* record : state_.surfaces) {
    if (record->channel == channel) return record;
  }
  return nullptr;
}

bool VideoRenderer::ChannelInfo(int32_t channel, p::RECT* rect, bool* bound, int32_t* width,
                                int32_t* height) const {
  if (!started_) return false;
  p::CriticalSectionLock lock(&lock_);
  const ChannelSurface* record = FindChannel(channel);
  if (record == nullptr) return false;
  if (rect != nullptr) *rect = record->rect;
  if (bound != nullptr) *bound = record->windowBound;
  if (width != nullptr) *width = record->pictureWidth;
  if (height != nullptr) *height = record->pictureHeight;
  return true;
}

int32_t VideoRenderer::OpenChannel(int32_t channel, int32_t width, int32_t height) {
  if (!started_) return 0;
  if (width < kMinPictureSize || height < kMinPictureSize || width > kMaxPictureSize ||
      height > kMaxPictureSize) {
    return 0;
  }
  // The whole open holds the lock: the draw thread blits into surfaces made here.
  p::CriticalSectionLock lock(&lock_);
  if (ChannelSurface* existing = FindChannel(channel)) {
    if (existing->pictureWidth == width && existing->pictureHeight == height) return 1;
    // Another size needs a record of that size; the host binds the window again.
    CloseChannel(channel);
  }
  auto* record = new (std::nothrow) ChannelSurface;
  if (record == nullptr) return 0;
  record->channel = channel;
  record->pictureWidth = record->scaledWidth = width;
  record->pictureHeight = record->scaledHeight = height;
  if (!CreateChannelResources(record)) {
    DestroyChannel(record);
    return 0;
  }
  state_.surfaces.push_back(record);
  return 1;
}

bool VideoRenderer::CreateChannelResources(ChannelSurface* record) {
  const RendererState& s = state_;
  const int32_t kind = s.renderKind;
  const RenderKindInfo* info = FindRenderKind(kind);
  const int32_t w = record->pictureWidth, h = record->pictureHeight;
  const AVPixelFormat output = OutputFormat(s);

  if (IsDirectDrawKind(kind)) {
    if (s.directDraw == nullptr || s.primary == nullptr) return false;
    p::DDSURFACEDESC2 desc;
    desc.dwFlags = p::DDSD_CAPS | p::DDSD_HEIGHT | p::DDSD_WIDTH | p::DDSD_PIXELFORMAT;
    desc.ddsCaps.dwCaps = p::DDSCAPS_OFFSCREENPLAIN | p::DDSCAPS_VIDEOMEMORY;
    desc.dwWidth = static_cast<uint32_t>(w);
    desc.dwHeight = static_cast<uint32_t>(h);
    if (kind == kOffscreenRgbKind) {
      desc.ddpfPixelFormat = s.OffscreenRgbPixelFormat();
    } else {
      desc.ddpfPixelFormat.dwFlags = p::DDPF_FOURCC | p::DDPF_YUV;
      desc.ddpfPixelFormat.dwFourCC = info->fourCc;
      desc.ddpfPixelFormat.dwRGBBitCount = output == AV_PIX_FMT_YUV420P ? 12 : 16;
    }
    if (s.directDraw->CreateSurface(&desc, &record->surface, nullptr) != p::DD_OK) return false;
    record->scaler = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, output, s.scalerFlags,
                                    nullptr, nullptr, nullptr);
    record->blitTarget = IsOverlayKind(kind) ? s.overlay : s.primary;
    return record->scaler != nullptr && record->blitTarget != nullptr;
  }

  // DIB kinds: the pixels are converted into a buffer lent for each draw (scratch_), kept
  // per drawing thread rather than per channel: 32 channels' buffers, each written cold,
  // cost more than the conversion.
  record->dibHeader.reset(new (std::nothrow) DibHeader{});
  if (!record->dibHeader) return false;
  if (IsDrawDibKind(kind)) {
    if (s.drawDibOpen == nullptr) return false;
    record->drawDib = s.drawDibOpen();
    if (record->drawDib == nullptr) return false;
  }
  record->scaler = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, output, s.scalerFlags, nullptr,
                                  nullptr, nullptr);
  if (record->scaler == nullptr) return false;
  p::BITMAPINFOHEADER& header = record->dibHeader->header;
  header.biSize = 40;
  header.biWidth = w;
  header.biHeight = IsDrawDibKind(kind) ? h : -h;
  header.biPlanes = 1;
  header.biBitCount = info->dibBits;
  header.biCompression = info->dibCompression;
  if (info->dibCompression == p::BI_BITFIELDS) {
    std::memcpy(record->dibHeader->colours, info->masks, sizeof(info->masks));
  }
  if (kind == 24) {
    // The colour table matches the scaler's 3-3-2 output.
    for (int i = 0; i < 256; ++i) {
      p::RGBQUAD& q = record->dibHeader->colours[i];
      q.rgbRed = static_cast<uint8_t>((i >> 5) * 255 / 7);
      q.rgbGreen = static_cast<uint8_t>(((i >> 2) & 7) * 255 / 7);
      q.rgbBlue = static_cast<uint8_t>((i & 3) * 255 / 3);
      q.rgbReserved = 0;
    }
  }
  return true;
}

void VideoRenderer::DestroyChannel(ChannelSurface* record) {
  if (record->drawDib != nullptr && state_.drawDibClose != nullptr) {
    state_.drawDibClose(record->drawDib);
  }
  if (record->surface != nullptr) record->surface->Release();
  if (record->scaler != nullptr) sws_freeContext(record->scaler);
  delete record;
}

void VideoRenderer::CloseChannel(int32_t channel) {
  if (!started_) return;
  p::CriticalSectionLock lock(&lock_);
  auto& table = state_.surfaces;
  auto it = std::find_if(table.begin(), table.end(),
                         [channel](const ChannelSurface* r) { return r->channel == channel; });
  if (it == table.end()) return;
  ChannelSurface* record = *it;
  table.erase(it);
  // A draw of this channel still in progress finishes first; no new one can find it.
  platform::EnterCriticalSection(&record->drawLock);
  platform::LeaveCriticalSection(&record->drawLock);
  DestroyChannel(record);
}

int32_t VideoRenderer::SetWindow(int32_t channel, p::HWND window, const p::RECT* clientRect) {
  if (!started_) return 0;
  p::CriticalSectionLock lock(&lock_);
  ChannelSurface* record = FindChannel(channel);
  if (record == nullptr) return 0;
  p::CriticalSectionLock recordLock(&record->drawLock);
  record->window = window;
  p::RECT r;
  if (clientRect != nullptr) {
    r = *clientRect;
  } else if (!p::GetClientRect(window, &r)) {
    r = p::RECT{};
  }
  if (IsDirectDrawKind(state_.renderKind)) {
    p::POINT topLeft{r.left, r.top}, bottomRight{r.right, r.bottom};
    p::ClientToScreen(window, &topLeft);
    p::ClientToScreen(window, &bottomRight);
    r = p::RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
    const int32_t alignment = std::max(1, state_.destinationAlignment);
    if ((alignment & (alignment - 1)) == 0) {
      r.left = (r.left + alignment - 1) & ~(alignment - 1);
    } else {
      const int32_t remainder = ((r.left % alignment) + alignment) % alignment;
      if (remainder != 0) r.left += alignment - remainder;
    }
    if ((r.right - r.left) & 1) --r.right;
    if ((r.bottom - r.top) & 1) --r.bottom;
  } else {
    const int32_t right = r.left + ((r.right - r.left) & ~3);
    if (r.right - right >= 2) {
      ++r.left;
      r.right = right + 1;
    } else {
      r.right = right;
    }
    const int32_t bottom = r.top + ((r.bottom - r.top) & ~3);
    if (r.bottom - bottom >= 2) {
      ++r.top;
      r.bottom = bottom + 1;
    } else {
      r.bottom = bottom;
    }
  }
  record->rect = r;
  record->windowBound = true;
  return 1;
}

int32_t VideoRenderer::Draw(const PictureView& picture, int32_t channel) {
  if (!started_) return 0;
  p::EnterCriticalSection(&lock_);
  ChannelSurface* record = FindChannel(channel);
  if (record == nullptr) {
    p::LeaveCriticalSection(&lock_);
    return 0;
  }
  p::EnterCriticalSection(&record->drawLock);
  // DirectDraw calls stay under the renderer's lock (its objects are shared and not made
  // for several threads); a DIB draw needs only its record and a buffer of its own.
  const bool directDraw = IsDirectDrawKind(state_.renderKind);
  if (!directDraw) p::LeaveCriticalSection(&lock_);
  DrawLocked(picture, record, directDraw);
  p::LeaveCriticalSection(&record->drawLock);
  if (directDraw) p::LeaveCriticalSection(&lock_);
  return 1;
}

void VideoRenderer::DrawLocked(const PictureView& picture, ChannelSurface* record,
                               bool directDraw) {
  if (!record->windowBound) return;
  // A picture of another size than the record was made for would be read out of bounds.
  if (picture.width != record->pictureWidth || picture.height != record->pictureHeight ||
      picture.planes[0] == nullptr || picture.planes[1] == nullptr ||
      picture.planes[2] == nullptr) {
    return;
  }
  for (int i = 0; i < 4; ++i) {
    record->sourcePlanes[i] = picture.planes[i];
    record->sourceStrides[i] = picture.strides[i];
  }
  if (directDraw) {
    DrawDirectDraw(record);
  } else {
    DrawDib(record);
  }
}

void VideoRenderer::DrawDirectDraw(ChannelSurface* record) {
  p::DDSURFACEDESC2& desc = record->surfaceDesc;
  if (record->surface->Lock(nullptr, &desc, p::DDLOCK_WAIT | p::DDLOCK_WRITEONLY, nullptr) !=
      p::DD_OK) {
    return;  // the picture is skipped
  }
  auto* s = static_cast<uint8_t*>(desc.lpSurface);
  const int32_t pitch = desc.lPitch;
  const size_t height = desc.dwHeight;
  const size_t luma = height * static_cast<size_t>(pitch);
  // The second chroma plane follows the first; an odd height has one more chroma row.
  const size_t chroma = (height + 1) / 2 * static_cast<size_t>(pitch / 2);
  const int32_t kind = state_.renderKind;
  for (int i = 0; i < 4; ++i) record->destPlanes[i] = nullptr, record->destStrides[i] = 0;
  record->destPlanes[0] = s;
  record->destStrides[0] = pitch;
  if (kind == 0 || kind == 1) {
    record->destPlanes[2] = s + luma;           // V
    record->destPlanes[1] = s + luma + chroma;  // U
    record->destStrides[1] = record->destStrides[2] = pitch / 2;
  } else if (kind == 6 || kind == 7 || kind == 10 || kind == 11) {
    record->destPlanes[1] = s + luma;
    record->destPlanes[2] = s + luma + chroma;
    record->destStrides[1] = record->destStrides[2] = pitch / 2;
  }
  if (record->sourcePlanes[0] == nullptr || record->sourceStrides[0] == 0 ||
      record->scaler == nullptr) {
    record->surface->Unlock(nullptr);
    return;
  }
  sws_scale(record->scaler, record->sourcePlanes, record->sourceStrides, 0,
            record->pictureHeight, record->destPlanes, record->destStrides);
  record->surface->Unlock(nullptr);
  if (state_.clipper != nullptr) state_.clipper->SetHWnd(0, record->window);
  p::RECT whole{0, 0, static_cast<int32_t>(desc.dwWidth), static_cast<int32_t>(desc.dwHeight)};
  record->blitTarget->Blt(&record->rect, record->surface, &whole, p::DDBLT_WAIT, nullptr);
}

void VideoRenderer::DrawDib(ChannelSurface* record) {
  const RendererState& s = state_;
  const RenderKindInfo* info = FindRenderKind(s.renderKind);
  const bool drawDib = IsDrawDibKind(s.renderKind);
  // The buffer holds a screen: a larger rectangle is cropped, and rows stay whole DWORDs.
  const int32_t width = std::min(record->rect.right - record->rect.left, s.screenWidth) & ~3;
  const int32_t height = std::min(record->rect.bottom - record->rect.top, s.screenHeight);
  if (width < 1 || height < 1) return;
  if (width != record->scaledWidth || height != record->scaledHeight || record->scaler == nullptr) {
    if (record->scaler != nullptr) sws_freeContext(record->scaler);
    record->scaler = sws_getContext(record->pictureWidth, record->pictureHeight,
                                    AV_PIX_FMT_YUV420P, width, height, info->output,
                                    s.scalerFlags, nullptr, nullptr, nullptr);
    if (record->scaler == nullptr) return;
    record->scaledWidth = width;
    record->scaledHeight = height;
    record->dibHeader->header.biWidth = width;
    record->dibHeader->header.biHeight = drawDib ? height : -height;
  }
  const size_t rowBytes = static_cast<size_t>(width) * info->bytesPerPixel;
  const ScopedScratch scratch(scratch_, rowBytes * static_cast<size_t>(height) + kScalerSlack,
                              rowBytes);
  if (scratch.get() == nullptr) return;  // no memory: the picture is skipped
  uint8_t* buffer = scratch.get()->dib.get();
  for (int i = 0; i < 4; ++i) record->destPlanes[i] = nullptr, record->destStrides[i] = 0;
  record->destPlanes[0] = buffer;
  record->destStrides[0] = static_cast<int32_t>(rowBytes);
  if (record->sourcePlanes[0] == nullptr || record->sourceStrides[0] == 0) return;
  // Always a positive destination stride: libswscale's overshoot past a row end lands in
  // the next row, which it writes afterwards (a negative stride would let it spoil rows).
  // DrawDib wants the rows bottom-up. Unscaled BGR24 (no dithering, each row converted on
  // its own) comes out the same when the source is read bottom-up, which saves turning
  // the DIB over afterwards; an odd height would pair the rows with other chroma rows.
  const bool readBottomUp = drawDib && info->output == AV_PIX_FMT_BGR24 &&
                            width == record->pictureWidth && height == record->pictureHeight &&
                            height % 2 == 0;
  if (readBottomUp) {
    const uint8_t* planes[4] = {};
    int32_t strides[4] = {};
    for (int i = 0; i < 3; ++i) {
      const int32_t rows = i == 0 ? height : height / 2;
      planes[i] = record->sourcePlanes[i] +
                  static_cast<ptrdiff_t>(rows - 1) * record->sourceStrides[i];
      strides[i] = -record->sourceStrides[i];
    }
    sws_scale(record->scaler, planes, strides, 0, height, record->destPlanes,
              record->destStrides);
  } else {
    sws_scale(record->scaler, record->sourcePlanes, record->sourceStrides, 0,
              record->pictureHeight, record->destPlanes, record->destStrides);
  }
  if (drawDib && !readBottomUp) {
    // DrawDib takes bottom-up DIBs.
    uint8_t* row = scratch.get()->row.get();
    for (int32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      uint8_t* a = buffer + static_cast<size_t>(top) * rowBytes;
      uint8_t* b = buffer + static_cast<size_t>(bottom) * rowBytes;
      std::memcpy(row, a, rowBytes);
      std::memcpy(a, b, rowBytes);
      std::memcpy(b, row, rowBytes);
    }
  }
  p::HDC dc = p::GetDC(record->window);
  if (dc == nullptr) return;
  const int previousMode = p::SetStretchBltMode(dc, p::COLORONCOLOR);
  const p::RECT& r = record->rect;
  if (drawDib) {
    s.drawDibDraw(record->drawDib, dc, r.left, r.top, width, height, &record->dibHeader->header,
                  buffer, 0, 0, width, height, p::DDF_SAME_HDC);
  } else {
    p::StretchDIBits(dc, r.left, r.top, width, height, 0, 0, width, height, buffer,
                     reinterpret_cast<const p::BITMAPINFO*>(record->dibHeader.get()),
                     p::DIB_RGB_COLORS, p::SRCCOPY);
  }
  p::SetStretchBltMode(dc, previousMode);
  p::ReleaseDC(record->window, dc);
}

}  // namespace strova::video
