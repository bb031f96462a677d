#pragma once
// The configuration file of the two programs: one "key = value" per line, '#' starts a
// comment. Secrets (passwords) live here rather than on the command line, where every user
// of the machine could read them.
#include <cstdint>
#include <string>
#include <vector>

namespace strova::peers {

struct ConfigEntry {
  std::string key;
  std::string value;
  int line = 0;
};

// False with a message naming the file and line when it cannot be read or a line has no '='.
bool ReadConfigFile(const std::string& path, std::vector<ConfigEntry>& entries, std::string& error);

// A warning when users other than the owner may read the file (group or others), which
// holds passwords; empty when only its owner may, or when it cannot be looked at.
std::string ConfigReadableWarning(const std::string& path);

// An unknown key as a message may show it: quoted when it looks like a key (lower-case
// letters, digits, '-'); otherwise the line may be a secret written without its '=' in the
// right place, and nothing of it is shown.
std::string KeyForMessage(const std::string& key);

// A decimal number from 0 to `max`, nothing else.
bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* value);

}  // namespace strova::peers
