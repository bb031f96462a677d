#pragma once
// One channel's line of the live status.
#include <cstdint>
#include <string>

namespace strova::view {

enum class TileState { kPlaying, kPaused, kFast, kSlow, kEnded, kStopped };

struct TileStatus {
  int tile = 0;
  std::string label;  // which recording
  int32_t playedMs = 0;
  int32_t totalMs = -1;  // -1: unknown
  uint32_t playedFrames = 0;
  uint32_t totalFrames = 0;
  double framesPerSecond = 0;  // measured
  int32_t nominalRate = 0;     // the recording's
  TileState state = TileState::kPlaying;
};

// "0 C03 2010-08-17 15:13:12  00:01.20 / 00:02.00  frames   30/50    24.9 fps (25)  playing"
std::string FormatStatus(const TileStatus& status);
std::string FormatPlayTime(int32_t milliseconds);  // "mm:ss.cc", "--:--.--" when negative

}  // namespace strova::view
