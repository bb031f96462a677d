#pragma once
// Banned IPv4 texts with optional end times; an entry may end in '*' to match a prefix.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/critical_section.h"

namespace strova::transport {

class BanList {
 public:
  static constexpr size_t kMaxTextLength = 15;

  BanList();
  ~BanList();
  BanList(const BanList&) = delete;
  BanList& operator=(const BanList&) = delete;

  // Text of 1..15 characters, else ignored; durationMs 0 bans without end. An entry with
  // the same text gets the new end time.
  void Ban(const char* text, uint32_t durationMs, uint32_t nowMs);
  void Unban(const char* text);
  void Clear();
  // Expired entries met on the way are removed.
  bool IsBanned(const char* text, uint32_t nowMs);
  size_t size();

 private:
  struct Entry {
    std::string text;
    uint32_t endTimeMs = 0;  // 0: no end
  };
  platform::CriticalSection lock_;
  std::vector<Entry> entries_;
};

}  // namespace strova::transport
