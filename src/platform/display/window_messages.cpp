/*
 * Queues messages per window under the display mutex: posting appends at the back and taking
 * removes from the front, so they come out in posting order.
 */
#include "platform/display/window_messages.h"

#include "platform/display/display_state.h"

namespace strova::platform {

namespace {
constexpr size_t kQueueLimit = 10000;
}

bool PostMessageA(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  // The window is checked before its queue is touched. With 10,000 messages waiting, the next is
  // refused and the older ones stay.
  if (!IsStandInWindow(window) || window->messages.size() >= kQueueLimit) return false;
  window->messages.push_back(WindowMessage{window, message, wParam, lParam});
  return true;
}

bool TakeWindowMessage(HWND window, WindowMessage* out) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  // On false, out is left as it was.
  if (!IsStandInWindow(window) || window->messages.empty()) return false;
  *out = window->messages.front();
  window->messages.pop_front();
  return true;
}

int PendingWindowMessages(HWND window) {
  std::lock_guard<std::recursive_mutex> lock(DisplayMutex());
  if (!IsStandInWindow(window)) return 0;
  return static_cast<int>(window->messages.size());
}

}  // namespace strova::platform
