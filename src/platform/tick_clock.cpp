/*
 * Builds the time functions on the POSIX monotonic clock, so setting the wall clock does not
 * disturb measured spans.
 */
#include "platform/tick_clock.h"

#include <cerrno>
#include <ctime>

namespace strova::platform {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

}  // namespace

void Sleep(uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500,000,000 ns, as the nanosecond part must stay below one second.
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1'000'000L};
  // A signal leaves the unslept time in remaining, so the loop sleeps only the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

uint32_t GetTickCount() { return static_cast<uint32_t>(MonotonicNanoseconds() / 1'000'000); }

bool QueryPerformanceCounter(int64_t* counter) {
  if (counter == nullptr) return false;
  *counter = MonotonicNanoseconds();
  return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
  if (frequency == nullptr) return false;
  *frequency = kNanosecondsPerSecond;
  return true;
}

}  // namespace strova::platform
