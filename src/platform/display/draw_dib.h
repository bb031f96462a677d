#pragma once
// Video for Windows DrawDib, the entry points of "msvfw32.dll" (found through GetProcAddress).
#include <cstdint>

#include "platform/display/win_types.h"

#include "platform/windows_names_begin.h"

namespace strova::platform {

struct HDRAWDIB__;
using HDRAWDIB = HDRAWDIB__*;

constexpr uint32_t DDF_SAME_HDC = 0x0004;

HDRAWDIB DrawDibOpen();
// Draws like StretchDIBits with SRCCOPY; a positive height is a bottom-up DIB.
bool DrawDibDraw(HDRAWDIB drawDib, HDC dc, int xDst, int yDst, int dxDst, int dyDst,
                 BITMAPINFOHEADER* header, void* bits, int xSrc, int ySrc, int dxSrc, int dySrc,
                 uint32_t flags);
bool DrawDibClose(HDRAWDIB drawDib);

using DrawDibOpenFn = HDRAWDIB (*)();
using DrawDibDrawFn = bool (*)(HDRAWDIB, HDC, int, int, int, int, BITMAPINFOHEADER*, void*, int,
                               int, int, int, uint32_t);
using DrawDibCloseFn = bool (*)(HDRAWDIB);

int OpenDrawDibCount();  // handles open now

}  // namespace strova::platform

#include "platform/windows_names_end.h"
