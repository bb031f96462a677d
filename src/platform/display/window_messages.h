#pragma once
// PostMessageA into a per-window queue, and the host's side of it.
#include <cstdint>

#include "platform/display/win_types.h"

namespace strova::platform {

struct WindowMessage {
  HWND window = nullptr;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// False for an unknown window or a full queue (10,000 messages, as Windows allows).
bool PostMessageA(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// Takes the oldest message of the window's queue; false when it is empty.
bool TakeWindowMessage(HWND window, WindowMessage* out);
int PendingWindowMessages(HWND window);

}  // namespace strova::platform
