#pragma once
// The X11 window backend: while it runs, every stand-in window is also an X11 window, and
// what the GDI and DrawDib calls (and blits to the primary surface) draw into a window's
// area is put on screen with XPutImage, through MIT-SHM when the server offers it. The
// headless screen stays the reference; X11 shows it. Built only when libX11 is found.
#include <cstdint>
#include <vector>

#include "platform/display/win_types.h"

namespace strova::platform {

bool X11BackendBuilt();
// Connects to the X server (e.g. ":57"); false when the backend is not built, the server
// cannot be reached, or its default visual is not 24-bit true colour in 32-bit little-endian
// pixels.
bool StartX11Backend(const char* displayName);
void StopX11Backend();
bool X11BackendActive();
bool X11BackendUsesShm();
// The X11 window id behind a stand-in window; 0 without the backend.
unsigned long X11WindowOf(HWND window);
// Handles pending events (exposures are drawn again) and waits until every window is
// mapped, at most `timeoutMs`.
bool PumpX11Events(uint32_t timeoutMs);
// What the X server shows in the window, as blue, green, red bytes, rows packed.
std::vector<uint8_t> ReadX11WindowBgr(HWND window);

// Hooks of the stand-in (under the display lock).
void X11WindowCreated(HWND window);
void X11WindowDestroyed(HWND window);
void X11WindowMoved(HWND window);
void X11PresentScreenArea(const RECT& screenArea);

}  // namespace strova::platform
