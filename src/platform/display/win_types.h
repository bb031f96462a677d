/*
 * Defines the handles, colours, records and constants that drawing code shares, without needing
 * the Windows headers. Handles are pointers to incomplete structs, so the compiler keeps window,
 * device and bitmap handles apart. The bitmap headers are written to files byte for byte, so their
 * sizes are checked at compile time.
 */
#pragma once
// The Win32 user32/gdi32 types and constants that the video code uses, as Win32 lays them out.
#include <cstdint>

#include "platform/windows_names_begin.h"

namespace strova::platform {

struct HWND__;
struct HDC__;
struct HBITMAP__;
using HWND = HWND__*;
using HDC = HDC__*;
using HBITMAP = HBITMAP__*;
using COLORREF = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

// Red sits in the lowest byte: RGB(0x11, 0x22, 0x33) gives 0x00332211, and GetRValue takes 0x11
// back out.
constexpr COLORREF RGB(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<COLORREF>(red) | static_cast<COLORREF>(green) << 8 |
         static_cast<COLORREF>(blue) << 16;
}
constexpr uint8_t GetRValue(COLORREF c) { return static_cast<uint8_t>(c); }
constexpr uint8_t GetGValue(COLORREF c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t GetBValue(COLORREF c) { return static_cast<uint8_t>(c >> 16); }
// RGB leaves the top byte zero, so no colour it makes can equal this.
constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;

struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct POINT {
  int32_t x = 0, y = 0;
};

#pragma pack(push, 1)
// Packed because bfSize follows a 16-bit field; normal alignment would insert two bytes and make
// the record 16 bytes long.
struct BITMAPFILEHEADER {
  uint16_t bfType;
  uint32_t bfSize;
  uint16_t bfReserved1;
  uint16_t bfReserved2;
  uint32_t bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  // Positive for rows stored bottom up, negative for top down.
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

// A header followed by as many colour-table entries as the caller allocated.
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  // Declared with one entry, so sizeof gives 44 bytes; a table of 256 colours needs 40 + 256 * 4 =
  // 1064.
  RGBQUAD bmiColors[1];
};

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;
constexpr uint32_t DIB_RGB_COLORS = 0;
constexpr uint32_t SRCCOPY = 0x00CC0020;
constexpr int COLORONCOLOR = 3;
constexpr int BLACKONWHITE = 1;
constexpr int HALFTONE = 4;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;

constexpr uint32_t ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;
struct DEVMODEA {
  // Six 32-bit fields, 24 bytes, not the longer record of the same name in Windows, so it cannot
  // be passed to the system by a cast.
  uint32_t dmSize = sizeof(DEVMODEA);
  uint32_t dmFields = 0;
  uint32_t dmBitsPerPel = 0;
  uint32_t dmPelsWidth = 0;
  uint32_t dmPelsHeight = 0;
  uint32_t dmDisplayFrequency = 0;
};

}  // namespace strova::platform

#include "platform/windows_names_end.h"
