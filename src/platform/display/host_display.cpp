// The host's C face of the display stand-in (host_display.h).
#include "platform/display/host_display.h"

#include <mutex>

#include "platform/display/display_stand_in.h"
#include "platform/display/display_state.h"
#include "platform/display/window_messages.h"
#include "platform/display/x11_backend.h"

namespace {

namespace p = strova::platform;

// Changes only the pointer's type, since the host's HWND and the library's are separate types for
// the same handle; nothing is checked here.
p::HWND ToPlatform(HWND window) { return reinterpret_cast<p::HWND>(window); }

}  // namespace

extern "C" {

STROVA_API void STROVA_CALL C_Display_GetScreenSize(strova_i32* width, strova_i32* height) {
  p::DisplayConfig config;
  {
    // Copying the whole configuration under one lock keeps width and height from the same setting.
    // The host's pointers are written after the lock is released.
    std::lock_guard<std::recursive_mutex> lock(p::DisplayMutex());
    config = p::CurrentDisplayConfig();
  }
  // Either pointer may be null when the host wants only one of the two sizes.
  if (width != nullptr) *width = config.width;
  if (height != nullptr) *height = config.height;
}

STROVA_API HWND STROVA_CALL C_Display_CreateWindow(strova_i32 x, strova_i32 y, strova_i32 width,
                                                   strova_i32 height) {
  return reinterpret_cast<HWND>(p::CreateStandInWindow(x, y, width, height));
}

STROVA_API void STROVA_CALL C_Display_DestroyWindow(HWND window) {
  p::DestroyStandInWindow(ToPlatform(window));
}

STROVA_API strova_u32 STROVA_CALL C_Display_PaintWindow(HWND window, COLORREF colour) {
  // The result rests on this check alone: PaintWindow's own outcome is not passed on.
  if (!p::IsStandInWindow(ToPlatform(window))) return 0;
  p::PaintWindow(ToPlatform(window), colour);
  return 1;
}

STROVA_API strova_u32 STROVA_CALL C_Display_TakeMessage(HWND window, strova_u32* message,
                                                        strova_u32* wParam) {
  p::WindowMessage m;
  // The message leaves the queue here, so passing null for both outputs discards it rather than
  // peeking.
  if (!p::TakeWindowMessage(ToPlatform(window), &m)) return 0;
  if (message != nullptr) *message = m.message;
  // wParam is pointer-sized inside the library and the host receives its low 32 bits: 0x100000005
  // arrives as 5. lParam is not handed over.
  if (wParam != nullptr) *wParam = static_cast<strova_u32>(m.wParam);
  return 1;
}

STROVA_API strova_u32 STROVA_CALL C_Display_SaveWindowImage(HWND window, const char* fileName,
                                                            strova_i32 png) {
  if (fileName == nullptr) return 0;
  // An exception must not cross into a C caller, so whatever is thrown becomes the failure result
  // 0.
  try {
    // Every nonzero png value selects PNG, not just 1.
    return p::SaveWindowImage(ToPlatform(window), fileName,
                              png != 0 ? p::ImageFileType::kPng : p::ImageFileType::kBmp)
               ? 1
               : 0;
  } catch (...) {
    return 0;  // out of memory for the picture
  }
}

STROVA_API strova_u32 STROVA_CALL C_Display_StartX11(const char* displayName) {
  return p::StartX11Backend(displayName) ? 1 : 0;
}

STROVA_API void STROVA_CALL C_Display_StopX11(void) { p::StopX11Backend(); }

STROVA_API strova_u32 STROVA_CALL C_Display_PumpX11(strova_u32 timeoutMs) {
  return p::PumpX11Events(timeoutMs) ? 1 : 0;
}

}  // extern "C"
