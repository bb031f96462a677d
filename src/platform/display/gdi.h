#pragma once
// The user32 and gdi32 calls that the video code makes, on the stand-in screen.
#include <cstdint>

#include "platform/display/win_types.h"

namespace strova::platform {

int GetSystemMetrics(int index);
// Only the current settings of the primary display (device name null) are known.
bool EnumDisplaySettingsA(const char* deviceName, uint32_t modeNumber, DEVMODEA* mode);
int GetDeviceCaps(HDC dc, int index);

bool GetClientRect(HWND window, RECT* rect);
bool ClientToScreen(HWND window, POINT* point);

// A null window gives the screen's device context.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int SetStretchBltMode(HDC dc, int mode);  // the previous mode, 0 on a bad context
int GetStretchBltMode(HDC dc);

// Draws a DIB (8 bits with a colour table, 16 BI_RGB or BI_BITFIELDS, 24, 32; top-down
// with a negative height) into the context, stretched by nearest pixel and clipped to the
// window. Returns the number of source lines, 0 on failure.
int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc,
                  int ySrc, int srcWidth, int srcHeight, const void* bits,
                  const BITMAPINFO* info, uint32_t usage, uint32_t rop);

COLORREF GetPixel(HDC dc, int x, int y);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour);  // the colour set, or CLR_INVALID

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
bool DeleteObject(HBITMAP bitmap);
// Only the format query is supported: with `bits` null it fills the header (biBitCount 0 in:
// the bitmap's bit count and compression; a second call with the bit count set also fills
// the three masks of BI_BITFIELDS into the first colour-table entries). Returns the lines.
int GetDIBits(HDC dc, HBITMAP bitmap, uint32_t startLine, uint32_t lines, void* bits,
              BITMAPINFO* info, uint32_t usage);

// Fills a rectangle of client coordinates with one colour (FillRect with a solid brush).
bool FillSolidRect(HDC dc, const RECT& rect, COLORREF colour);

}  // namespace strova::platform
