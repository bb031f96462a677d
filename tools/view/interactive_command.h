#pragma once
// The commands typed while playing: one line each.
#include <optional>
#include <string>

namespace strova::view {

enum class Action { kPause, kResume, kFast, kSlow, kNormal, kSeek, kSnapshot, kMosaic, kQuit };

struct InteractiveCommand {
  Action action = Action::kQuit;
  int tile = -1;       // -1: every tile
  double seconds = 0;  // seek
};

// "p", "pause 2", "g 12.5 1", "seek 3", ...; nothing with `error` set for anything else.
// `tiles` is how many tiles there are.
std::optional<InteractiveCommand> ParseInteractiveCommand(const std::string& line, int tiles,
                                                          std::string* error);

}  // namespace strova::view
