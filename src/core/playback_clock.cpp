#include "core/playback_clock.h"

#include <atomic>

#include "platform/tick_clock.h"

namespace strova::core {
namespace {

std::atomic<bool> g_held{false};
std::atomic<uint32_t> g_heldMs{0};
std::atomic<void (*)()> g_moved{nullptr};

}  // namespace

uint32_t PlaybackTickCount() {
  if (g_held.load()) return g_heldMs.load();
  return platform::GetTickCount();
}

void HoldPlaybackClockForTesting(uint32_t ms) {
  g_heldMs.store(ms);
  g_held.store(true);
}

void StepPlaybackClockForTesting(uint32_t ms) {
  g_heldMs.fetch_add(ms);
  if (void (*moved)() = g_moved.load()) moved();
}

void ReleasePlaybackClockForTesting() {
  g_held.store(false);
  // Threads that waited for a tick of the held clock go back to waiting for time.
  if (void (*moved)() = g_moved.load()) moved();
}

bool PlaybackClockHeld() { return g_held.load(); }

void SetPlaybackClockListener(void (*moved)()) { g_moved.store(moved); }

}  // namespace strova::core
