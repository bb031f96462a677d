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

// A decimal number from 0 to `max`, nothing else.
bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* value);

}  // namespace strova::peers
