#include "platform/display/window_messages.h"

#include <windows.h>

namespace strova::platform {

bool PostMessageA(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageA(reinterpret_cast<::HWND>(window), message, wParam, lParam) != FALSE;
}

// The host's message loop reads the queue on Windows; these serve the stand-in's callers
// with the same meaning.
bool TakeWindowMessage(HWND window, WindowMessage* out) {
  MSG m;
  if (::PeekMessageA(&m, reinterpret_cast<::HWND>(window), 0, 0, PM_REMOVE) == FALSE) {
    return false;
  }
  *out = WindowMessage{reinterpret_cast<HWND>(m.hwnd), m.message, m.wParam, m.lParam};
  return true;
}

int PendingWindowMessages(HWND window) {
  MSG m;
  return ::PeekMessageA(&m, reinterpret_cast<::HWND>(window), 0, 0, PM_NOREMOVE) != FALSE ? 1 : 0;
}

}  // namespace strova::platform
