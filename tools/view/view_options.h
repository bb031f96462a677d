#pragma once
// What strova-view is asked to do: its command line and its configuration file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording_entry.h"

namespace strova::view {

inline constexpr uint16_t kDefaultServerPort = 5191;
inline constexpr uint16_t kDefaultDvrPort = 8600;

enum class CommandKind { kChannels, kDays, kRecordings, kPlay };

struct Command {
  CommandKind kind = CommandKind::kChannels;
  Day day;                      // recordings
  std::vector<PlayItem> items;  // play
};

struct ViewOptions {
  // Reaching the DVR: by lookup name through the server, or directly.
  std::string lookupName;
  std::string dvrHost;
  uint16_t dvrPort = kDefaultDvrPort;
  std::vector<std::string> serverAddresses;  // up to two
  std::optional<uint16_t> serverPort;
  std::string user;
  // Secrets: from the configuration file or the terminal only, never printed.
  std::optional<std::string> password;
  std::optional<std::string> lookupPassword;
  std::string serverPassword;  // 32 hex digits, or empty for the library's own
  std::string peerPassword;
  std::vector<std::string> ssdpDestinations;  // where the router search goes, up to two

  int32_t localPort = 0;
  int32_t displayMode = 1;
  int32_t tileWidth = 352, tileHeight = 288;
  bool headless = false;
  std::string mosaicPath;  // empty: strova-view-mosaic.png when headless, none with a window
  double mosaicEverySeconds = 2;
  std::string stillsDir;   // stills of every channel at the end, and snapshots
  double playSeconds = 0;  // 0: until every recording has ended
  bool stay = false;
  double stallSeconds = 15;  // no frame on any playing tile for this long ends playing
  bool showStatus = true;
  double statusEverySeconds = 1;

  std::vector<Command> commands;
  bool help = false;
  bool version = false;
};

struct ParseResult {
  ViewOptions options;
  std::string error;  // empty when the command line is good
  std::vector<std::string> warnings;  // for stderr; the run goes on
};

// `args` without the program name. Reads the --config file as it comes to it; options after
// it override the file, options before it are overridden by it.
ParseResult ParseCommandLine(const std::vector<std::string>& args);
// Applies `key = value` lines; false with `error` naming the line.
bool ApplyConfigText(const std::string& text, const std::string& fileName, ViewOptions* options,
                     std::string* error);
bool ApplyConfigFile(const std::string& path, ViewOptions* options, std::string* error);
// A warning when users other than the owner may read the file, which holds passwords; empty
// when only the owner may, or when it cannot be looked at.
std::string ConfigReadableWarning(const std::string& path);

extern const char* const kUsageText;

}  // namespace strova::view
