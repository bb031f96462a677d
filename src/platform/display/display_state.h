#pragma once
// Inside the stand-in only: the screen memory, the windows and the device contexts that all
// the display calls share, under one lock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/display/display_stand_in.h"
#include "platform/display/window_messages.h"

namespace strova::platform {

struct HWND__ {
  int32_t screenX = 0, screenY = 0;
  int32_t width = 0, height = 0;
  std::deque<WindowMessage> messages;
};

struct HDC__ {
  HWND window = nullptr;  // null: the whole screen
  int stretchMode = BLACKONWHITE;
};

struct HBITMAP__ {
  int32_t width = 0, height = 0;
};

struct ScreenState {
  DisplayConfig config;
  int bytesPerPixel = 4;
  int32_t pitch = 0;
  std::vector<uint8_t> pixels;  // with slack after the last row
  std::vector<HWND> windows;
  std::vector<HDC> contexts;

  ScreenState() = default;
  ScreenState(const ScreenState&) = delete;
  ScreenState(ScreenState&&) = default;
  ScreenState& operator=(const ScreenState&) = delete;
  ~ScreenState() {
    for (HWND w : windows) delete w;
    for (HDC dc : contexts) delete dc;
  }
};

std::recursive_mutex& DisplayMutex();
ScreenState& Screen();

uint32_t LoadScreenPixel(const ScreenState& screen, int32_t x, int32_t y);
void StoreScreenPixel(ScreenState& screen, int32_t x, int32_t y, uint32_t pixel);

// What a person sees in `area` of the screen, as blue, green, red, 0 bytes: rows of `stride`
// bytes at `out`, one for each row of the area; what lies off screen reads as 0. With
// `composed` the overlay shows wherever the screen holds its destination key. Under the lock.
// Only the area is read, so presenting one tile does not cost the whole screen.
void ReadScreenAreaBgrx(const RECT& area, bool composed, uint8_t* out, size_t stride);

// The screen rectangle that a context may touch, and its origin.
bool ContextArea(HDC dc, RECT* screenArea, POINT* origin);

// Hooks of the other parts of the stand-in.
void ResetDirectDrawDevice();
void ResetModules();
// Puts the shown overlay over `area` (BGRX rows as ReadScreenAreaBgrx writes). Under the lock.
void ComposeOverlay(const RECT& area, uint8_t* bgrx, size_t stride);
bool OverlayShown();  // under the lock

}  // namespace strova::platform
