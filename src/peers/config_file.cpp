/*
 * Splits a configuration file into trimmed keys and values and helps to report problems without
 * printing secrets. ReadConfigFile gives the keys no meaning; that is left to the caller, who has
 * ParseUnsigned for numbers and KeyForMessage for keys it does not know.
 */
#include "peers/config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace strova::peers {
namespace {

// '\r' counts as blank, so files with CRLF line ends read the same.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool ReadConfigFile(const std::string& path, std::vector<ConfigEntry>& entries,
                    std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const std::string line = Trim(text);
    // '#' starts a comment only at the front of a line: in "key = a # b" the value is "a # b".
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits, so "password = a=b" gives the value "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = path + ":" + std::to_string(number) + ": expected key = value";
      return false;
    }
    entries.push_back({Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), number});
  }
  return true;
}

std::string ConfigReadableWarning(const std::string& path) {
  struct stat info {};
  // Mode 0640 has the group-read bit and leads to the warning; 0600 gives an empty string.
  if (stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "warning: " + path + " holds passwords but other users may read it (mode " + mode +
         "); chmod 600 " + path;
}

std::string KeyForMessage(const std::string& key) {
  const bool key_like =
      !key.empty() && key.size() <= 32 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      });
  return key_like ? "'" + key + "'" : "(not shown: the line may hold a secret)";
}

bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* value) {
  // Ten digits, the length of 4294967295, keep v far below the 64-bit limit, so the range check
  // can wait until after the loop. Leading zeros are accepted: "007" is 7.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace strova::peers
