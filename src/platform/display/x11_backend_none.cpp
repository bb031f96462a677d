// Built without libX11: the backend reports that it is not there.
#include "platform/display/x11_backend.h"

namespace strova::platform {

bool X11BackendBuilt() { return false; }
bool StartX11Backend(const char*) { return false; }
void StopX11Backend() {}
bool X11BackendActive() { return false; }
bool X11BackendUsesShm() { return false; }
unsigned long X11WindowOf(HWND) { return 0; }
bool PumpX11Events(uint32_t) { return false; }
std::vector<uint8_t> ReadX11WindowBgr(HWND) { return {}; }
void X11WindowCreated(HWND) {}
void X11WindowDestroyed(HWND) {}
void X11WindowMoved(HWND) {}
void X11PresentScreenArea(const RECT&) {}

}  // namespace strova::platform
