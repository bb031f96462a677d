/*
 * Hands out DrawDib handles and draws a DIB on the in-memory screen by passing the call on to
 * StretchDIBits. Open handles sit in one list: opening adds to it, while drawing and closing
 * accept only what it holds. The display lock guards the list; it is recursive, so StretchDIBits
 * can take it again during a draw.
 */
#include "platform/display/draw_dib.h"

#include <algorithm>
#include <vector>

#include "platform/display/display_state.h"
#include "platform/display/gdi.h"

namespace strova::platform {

// Holds no drawing state; only its address counts, as the entry looked up in OpenHandles.
struct HDRAWDIB__ {
  int unused = 0;
};

namespace {
std::vector<HDRAWDIB>& OpenHandles() {
  static std::vector<HDRAWDIB> handles;
  return handles;
}
}  // namespace

HDRAWDIB DrawDibOpen() {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  HDRAWDIB handle = new (std::nothrow) HDRAWDIB__;
  if (handle != nullptr) OpenHandles().push_back(handle);
  return handle;
}

bool DrawDibDraw(HDRAWDIB drawDib, HDC dc, int xDst, int yDst, int dxDst, int dyDst,
                 BITMAPINFOHEADER* header, void* bits, int xSrc, int ySrc, int dxSrc, int dySrc,
                 uint32_t) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  auto& handles = OpenHandles();
  if (std::find(handles.begin(), handles.end(), drawDib) == handles.end() || header == nullptr) {
    return false;
  }
  // The header is followed by its colour table, as a BITMAPINFO.
  return StretchDIBits(dc, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, bits,
                       reinterpret_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS,
                       SRCCOPY) != 0;
}

bool DrawDibClose(HDRAWDIB drawDib) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  auto& handles = OpenHandles();
  auto it = std::find(handles.begin(), handles.end(), drawDib);
  // An unlisted handle, such as one already closed, fails here and is not deleted again.
  if (it == handles.end()) return false;
  handles.erase(it);
  delete drawDib;
  return true;
}

int OpenDrawDibCount() {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  return static_cast<int>(OpenHandles().size());
}

}  // namespace strova::platform
