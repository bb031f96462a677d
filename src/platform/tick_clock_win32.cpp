/*
 * Forwards to the Windows functions of the same names; the leading :: is needed because the plain
 * name would find the wrapper itself.
 */
#include "platform/tick_clock.h"

#include <windows.h>

namespace strova::platform {

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

uint32_t GetTickCount() { return ::GetTickCount(); }

bool QueryPerformanceCounter(int64_t* counter) {
  if (counter == nullptr) return false;
  LARGE_INTEGER now;
  // On failure the caller's value stays untouched.
  if (::QueryPerformanceCounter(&now) == FALSE) return false;
  *counter = now.QuadPart;
  return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
  if (frequency == nullptr) return false;
  LARGE_INTEGER perSecond;
  if (::QueryPerformanceFrequency(&perSecond) == FALSE) return false;
  *frequency = perSecond.QuadPart;
  return true;
}

}  // namespace strova::platform
