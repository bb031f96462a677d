#include "core/playback_clock.h"

#include <atomic>

#include "platform/tick_clock.h"

namespace strova::core {
namespace {

std::atomic<bool> g_held{false};
std::atomic<uint32_t> g_heldMs{0};

}  // namespace

uint32_t PlaybackTickCount() {
  if (g_held.load()) return g_heldMs.load();
  return platform::GetTickCount();
}

void HoldPlaybackClockForTesting(uint32_t ms) {
  g_heldMs.store(ms);
  g_held.store(true);
}

void StepPlaybackClockForTesting(uint32_t ms) { g_heldMs.fetch_add(ms); }

void ReleasePlaybackClockForTesting() { g_held.store(false); }

}  // namespace strova::core
