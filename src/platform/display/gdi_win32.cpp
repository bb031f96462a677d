/*
 * Forwards the gdi.h calls to user32 and gdi32, so that the same callers work on a real desktop.
 * Handles and most records are passed on by casting pointers, which relies on our types matching
 * the system's; the display mode is copied field by field instead. No state is kept here, and
 * results come back from the system, with BOOL turned into bool.
 */
#include "platform/display/gdi.h"

#include <windows.h>

namespace strova::platform {
namespace {

// Our records have the system's layout; the handles are the system's handles.
::HWND Sys(HWND window) { return reinterpret_cast<::HWND>(window); }
::HDC Sys(HDC dc) { return reinterpret_cast<::HDC>(dc); }
::HBITMAP Sys(HBITMAP bitmap) { return reinterpret_cast<::HBITMAP>(bitmap); }

// These guard the pointer casts below. They compare sizes only, so the order and types of the
// fields must be kept equal by hand.
static_assert(sizeof(::RECT) == sizeof(RECT));
static_assert(sizeof(::POINT) == sizeof(POINT));
static_assert(sizeof(::BITMAPINFOHEADER) == sizeof(BITMAPINFOHEADER));
static_assert(sizeof(::RGBQUAD) == sizeof(RGBQUAD));

}  // namespace

// The leading :: matters in these wrappers: without it the name would find the wrapper itself,
// which would then call itself without end.
int GetSystemMetrics(int index) { return ::GetSystemMetrics(index); }

bool EnumDisplaySettingsA(const char* deviceName, uint32_t modeNumber, DEVMODEA* mode) {
  if (mode == nullptr) return false;
  ::DEVMODEA system{};
  // Must be set before the call: the system reads it to learn which size of the structure the
  // caller has.
  system.dmSize = sizeof system;
  if (::EnumDisplaySettingsA(deviceName, modeNumber, &system) == FALSE) return false;
  // Only these fields are handed on; after a failure the caller's record is left unchanged.
  mode->dmFields = system.dmFields;
  mode->dmBitsPerPel = system.dmBitsPerPel;
  mode->dmPelsWidth = system.dmPelsWidth;
  mode->dmPelsHeight = system.dmPelsHeight;
  mode->dmDisplayFrequency = system.dmDisplayFrequency;
  return true;
}

int GetDeviceCaps(HDC dc, int index) { return ::GetDeviceCaps(Sys(dc), index); }

bool GetClientRect(HWND window, RECT* rect) {
  return ::GetClientRect(Sys(window), reinterpret_cast<::RECT*>(rect)) != FALSE;
}

bool ClientToScreen(HWND window, POINT* point) {
  return ::ClientToScreen(Sys(window), reinterpret_cast<::POINT*>(point)) != FALSE;
}

// The context belongs to the system and must go back through ReleaseDC with the same window.
HDC GetDC(HWND window) { return reinterpret_cast<HDC>(::GetDC(Sys(window))); }

int ReleaseDC(HWND window, HDC dc) { return ::ReleaseDC(Sys(window), Sys(dc)); }

int SetStretchBltMode(HDC dc, int mode) { return ::SetStretchBltMode(Sys(dc), mode); }

int GetStretchBltMode(HDC dc) { return ::GetStretchBltMode(Sys(dc)); }

int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                  int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info,
                  uint32_t usage, uint32_t rop) {
  return ::StretchDIBits(Sys(dc), xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth,
                         srcHeight, bits, reinterpret_cast<const ::BITMAPINFO*>(info), usage, rop);
}

COLORREF GetPixel(HDC dc, int x, int y) { return ::GetPixel(Sys(dc), x, y); }

COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour) {
  return ::SetPixel(Sys(dc), x, y, colour);
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  return reinterpret_cast<HBITMAP>(::CreateCompatibleBitmap(Sys(dc), width, height));
}

bool DeleteObject(HBITMAP bitmap) { return ::DeleteObject(Sys(bitmap)) != FALSE; }

int GetDIBits(HDC dc, HBITMAP bitmap, uint32_t startLine, uint32_t lines, void* bits,
              BITMAPINFO* info, uint32_t usage) {
  // Unlike the in-memory version, this one passes non-null `bits` on, so the system can deliver
  // pixels as well.
  return ::GetDIBits(Sys(dc), Sys(bitmap), startLine, lines, bits,
                     reinterpret_cast<::BITMAPINFO*>(info), usage);
}

bool FillSolidRect(HDC dc, const RECT& rect, COLORREF colour) {
  ::HBRUSH brush = ::CreateSolidBrush(colour);
  if (brush == nullptr) return false;
  // The result is held in a local because the brush must be deleted whether or not the fill
  // worked; otherwise each call would leak a GDI object.
  const bool filled = ::FillRect(Sys(dc), reinterpret_cast<const ::RECT*>(&rect), brush) != 0;
  ::DeleteObject(brush);
  return filled;
}

}  // namespace strova::platform
