/*
 * Drives the playback tick count by hand through hold, step and release.
 */
#include "core/playback_clock.h"

#include <gtest/gtest.h>

#include "platform/tick_clock.h"

namespace strova::core {
namespace {

TEST(PlaybackClock, HeldStandsStillStepsForwardWrapsAndFollowsTheTickCountWhenReleased) {
  HoldPlaybackClockForTesting(1000);
  EXPECT_EQ(PlaybackTickCount(), 1000u);
  platform::Sleep(5);
  EXPECT_EQ(PlaybackTickCount(), 1000u) << "held still";
  StepPlaybackClockForTesting(39);
  EXPECT_EQ(PlaybackTickCount(), 1039u);
  HoldPlaybackClockForTesting(0xFFFFFFF0u);
  // The sum passes 2^32 by 0x10.
  StepPlaybackClockForTesting(0x20);
  EXPECT_EQ(PlaybackTickCount(), 0x10u) << "wraps as the tick count does";
  ReleasePlaybackClockForTesting();
  const uint32_t ticks = platform::GetTickCount();
  // The tick count was read first, so the unsigned difference does not drop below zero and wrap.
  EXPECT_LE(PlaybackTickCount() - ticks, 1000u);
}

}  // namespace
}  // namespace strova::core
