/*
 * Splits a typed line at white space and reads it as a command word, a time if the command is
 * seek, and an optional tile number.
 */
#include "interactive_command.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace strova::view {

std::optional<InteractiveCommand> ParseInteractiveCommand(const std::string& line, int tiles,
                                                          std::string* error) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) {
    *error = "empty command";
    return std::nullopt;
  }
  struct Name {
    const char* key;
    const char* word;
    Action action;
  };
  static constexpr Name kNames[] = {
      {"p", "pause", Action::kPause},       {"r", "resume", Action::kResume},
      {"f", "fast", Action::kFast},         {"s", "slow", Action::kSlow},
      {"n", "normal", Action::kNormal},     {"g", "seek", Action::kSeek},
      {"c", "snapshot", Action::kSnapshot}, {"m", "mosaic", Action::kMosaic},
      {"q", "quit", Action::kQuit},
  };
  InteractiveCommand command;
  bool known = false;
  for (const Name& n : kNames) {
    if (words[0] == n.key || words[0] == n.word) {
      command.action = n.action;
      known = true;
    }
  }
  if (!known) {
    *error = "unknown command '" + words[0] + "' (p r f s n g c m q)";
    return std::nullopt;
  }
  // Index of the first word not yet used: "g 12.5 1" moves it to 2, so the tile is read from "1".
  size_t next = 1;
  if (command.action == Action::kSeek) {
    if (words.size() < 2) {
      *error = "seek needs a time in seconds";
      return std::nullopt;
    }
    const std::string& t = words[1];
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), command.seconds);
    // The whole word must be a number. The negated comparison also turns away NaN, which fails
    // every comparison. The upper limit keeps the time in milliseconds within 32 bits when the
    // player converts it: 4294967 s is 4294967000 ms.
    if (ec != std::errc() || ptr != t.data() + t.size() || !(command.seconds >= 0) ||
        command.seconds > 4294967.0) {
      *error = "'" + t + "' is not a time in seconds";
      return std::nullopt;
    }
    next = 2;
  }
  const bool takesTile = command.action != Action::kMosaic && command.action != Action::kQuit;
  if (next < words.size()) {
    const std::string& t = words[next];
    int tile = -1;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), tile);
    // With 4 tiles, "pause 4" fails the range, "pause 2 3" has a word too many, and "q 1" names a
    // tile for a command that takes none.
    if (!takesTile || ec != std::errc() || ptr != t.data() + t.size() || tile < 0 ||
        tile >= tiles || next + 1 < words.size()) {
      *error = takesTile
                   ? "'" + line + "': the tile is a number from 0 to " + std::to_string(tiles - 1)
                   : "'" + words[0] + "' takes no more words";
      return std::nullopt;
    }
    // Without a tile word the default of -1 stays, which the player takes as every tile.
    command.tile = tile;
  }
  return command;
}

}  // namespace strova::view
