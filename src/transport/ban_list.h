#pragma once
// Banned IPv4 texts with optional end times; an entry may end in '*' to match a prefix.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/critical_section.h"
#include "transport/peer_address.h"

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
  // As IsBanned of the address's text without port, without making the text unless an
  // entry with '*' needs it.
  bool IsBanned(const PeerAddress& address, uint32_t nowMs);
  size_t size();

 private:
  struct Entry {
    std::string text;
    uint32_t endTimeMs = 0;  // 0: no end
    bool wildcard = false;   // has a '*'
    // Without '*': whether the text is the text of an address, and that address's ip.
    bool addressText = false;
    uint32_t ip = 0;
  };
  static Entry MakeEntry(const char* text, size_t length, uint32_t endTimeMs);
  // True when the entry has expired by nowMs; it is then taken out (lock held).
  bool DropIfExpired(size_t index, uint32_t nowMs);
  platform::CriticalSection lock_;
  std::vector<Entry> entries_;
  // entries_.size(), readable without the lock: most datagrams meet an empty list.
  std::atomic<size_t> count_{0};
};

}  // namespace strova::transport
