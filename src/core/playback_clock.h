#pragma once
// The millisecond tick count that paces playback (the decode loop's "now"). Normally the
// system tick count; a test can hold it still and step it, so that frame intervals, speed
// changes and pause order are checked frame by frame instead of against the wall clock.
#include <cstdint>

namespace strova::core {

uint32_t PlaybackTickCount();

// Freezes the playback clock at `ms` until released; steps move it forward (and may wrap,
// as the real tick count does). Not part of the C interface.
void HoldPlaybackClockForTesting(uint32_t ms);
void StepPlaybackClockForTesting(uint32_t ms);
void ReleasePlaybackClockForTesting();
// True while held.
bool PlaybackClockHeld();
// Called after every step (null for none), so that threads waiting for a tick of the held
// clock see it come.
void SetPlaybackClockListener(void (*moved)());

}  // namespace strova::core
