/*
 * Turns one tile's numbers into a fixed-layout text line, with the times formatted by
 * FormatPlayTime. It keeps no state.
 */
#include "status_line.h"

#include <cstdio>

namespace strova::view {

// 61230 ms gives 01:01.23: the divisions cut off, never round up. Minutes are not wrapped into
// hours, so they grow past two digits.
std::string FormatPlayTime(int32_t ms) {
  if (ms < 0) return "--:--.--";
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d.%02d", ms / 60000, ms / 1000 % 60, ms / 10 % 100);
  return text;
}

std::string FormatStatus(const TileStatus& s) {
  // Indexed by TileState, so the order must follow that enum.
  static constexpr const char* kStates[] = {"playing", "paused", "fast",
                                            "slow",    "ended",  "stopped"};
  // The end marker counts as one more frame; show the recording's own end.
  uint32_t frames = s.playedFrames;
  // Clamping applies only where the total is known: 51 frames of 50 show as 50, but a total of 0
  // frames or -1 ms leaves the count as it is.
  int32_t played = s.playedMs;
  if (s.totalFrames > 0 && frames > s.totalFrames) frames = s.totalFrames;
  if (s.totalMs >= 0 && played > s.totalMs) played = s.totalMs;
  char text[256];
  std::snprintf(text, sizeof text, "%2d %s  %s / %s  frames %5u/%-5u %5.1f fps (%d)  %s", s.tile,
                s.label.c_str(), FormatPlayTime(played).c_str(), FormatPlayTime(s.totalMs).c_str(),
                frames, s.totalFrames, s.framesPerSecond, s.nominalRate,
                kStates[static_cast<int>(s.state)]);
  return text;
}

}  // namespace strova::view
