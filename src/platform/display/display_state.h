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

// The screen rectangle that a context may touch, and its origin.
bool ContextArea(HDC dc, RECT* screenArea, POINT* origin);

// Hooks of the other parts of the stand-in.
void ResetDirectDrawDevice();
void ResetModules();
void ComposeOverlay(std::vector<uint8_t>* bgrScreen);  // screen-sized BGR, under the lock
bool OverlayShown();                                   // under the lock

}  // namespace strova::platform
