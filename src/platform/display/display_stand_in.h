#pragma once
// The screen and the windows that a host or a test sets up in place of a real desktop.
// Headless: the screen is memory in the display's own pixel format; windows are rectangles
// on it. Everything here is ours (Windows has no such calls); the Win32 calls that draw and
// read live in gdi.h, direct_draw.h and draw_dib.h.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/win_types.h"

namespace strova::platform {

// How the display stores a pixel.
enum class ScreenFormat {
  kPalette332,  // 8 bits, a fixed palette whose index is 3 bits red, 3 green, 2 blue
  kRgb555,      // 16-bit words, 5-5-5
  kRgb565,      // 16-bit words, 5-6-5
  kBgr24,       // blue, green, red bytes
  kBgrx32,      // blue, green, red, unused bytes
};

struct DisplayConfig {
  int32_t width = 1024;
  int32_t height = 768;
  ScreenFormat format = ScreenFormat::kBgrx32;
  // Bits that EnumDisplaySettingsA and GetDeviceCaps report; 0 means the format's own
  // (8, 16, 16, 24, 32). A 5-5-5 display may report 15 or 16.
  uint32_t reportedBits = 0;
  bool enumDisplaySettingsFails = false;
  // What GetDIBits reports for a 16-bit 5-5-5 screen bitmap: BI_BITFIELDS or BI_RGB.
  bool dibReports555AsBiRgb = false;
};

// Resets the whole stand-in (screen, windows, DirectDraw device, modules, registry).
void ResetDisplay(const DisplayConfig& config);
const DisplayConfig& CurrentDisplayConfig();
int BytesPerScreenPixel(ScreenFormat format);
uint32_t ScreenBitsOf(const DisplayConfig& config);  // the reported bits

// Conversions between COLORREF and the screen's pixel value.
uint32_t ColourToScreenPixel(ScreenFormat format, COLORREF colour);
COLORREF ScreenPixelToColour(ScreenFormat format, uint32_t pixel);

// Windows: a client area at a screen position, no frame. Null when out of memory.
HWND CreateStandInWindow(int32_t screenX, int32_t screenY, int32_t clientWidth,
                         int32_t clientHeight);
void DestroyStandInWindow(HWND window);
bool IsStandInWindow(HWND window);
void MoveStandInWindow(HWND window, int32_t screenX, int32_t screenY);
// Paints the whole client area with one colour (as a host fills its video windows with the
// overlay key colour).
void PaintWindow(HWND window, COLORREF colour);

// Read-back. Native: the screen's own pixel bytes of the client area, rows packed
// (width x bytes per pixel), what lies off screen reads as 0.
std::vector<uint8_t> ReadWindowNative(HWND window);
// What a person sees, as blue, green, red bytes, rows packed; with `composed` the overlay
// shows wherever the screen holds its destination key.
std::vector<uint8_t> ReadWindowBgr(HWND window, bool composed = true);
std::vector<uint8_t> ReadScreenBgr(bool composed = true);
uint32_t ReadScreenPixel(int32_t x, int32_t y);

enum class ImageFileType { kPng, kBmp };
// Saves what a person would see; false when the file cannot be written.
bool SaveWindowImage(HWND window, const std::string& path, ImageFileType type);
bool SaveScreenImage(const std::string& path, ImageFileType type);
// Writes blue-green-red rows (packed, top row first) as an image file.
bool WriteBgrImageFile(const std::string& path, ImageFileType type, int32_t width,
                       int32_t height, const std::vector<uint8_t>& bgr);

}  // namespace strova::platform
