#pragma once
// Time services: sleeping, the 32-bit millisecond tick count and the performance counter.
#include <cstdint>

namespace strova::platform {

void Sleep(uint32_t milliseconds);
// Milliseconds since an arbitrary start, wrapping after about 49.7 days.
uint32_t GetTickCount();
// A monotonic counter and its ticks per second (constant for the life of the process).
bool QueryPerformanceCounter(int64_t* counter);
bool QueryPerformanceFrequency(int64_t* frequency);

}  // namespace strova::platform
