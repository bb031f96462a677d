/*
 * Keeps banned address texts in an unordered vector under one lock and checks addresses against it
 * by linear scan. Ban prepares a new entry once, marking wildcards and storing the binary ip of a
 * canonical address, so that the PeerAddress lookup can compare integers instead of texts. No
 * timer runs: an expired entry goes away when a lookup reaches it, so size() may still count it
 * until then.
 */
#include "transport/ban_list.h"

#include <cstring>

#include "transport/address_text.h"
#include "transport/wire_time.h"
#include "upnp/dotted_quad.h"
#include "upnp/socket_helpers.h"

namespace strova::transport {
namespace {

bool Matches(const std::string& entry, const char* text, size_t textLength) {
  size_t i = 0;
  while (i < entry.size() && i < textLength && entry[i] == text[i]) ++i;
  if (i == entry.size() && i == textLength) return true;
  return i < entry.size() && entry[i] == '*' && i < textLength;
}

}  // namespace

BanList::Entry BanList::MakeEntry(const char* text, size_t length, uint32_t endTimeMs) {
  Entry entry;
  entry.text.assign(text, length);
  entry.endTimeMs = endTimeMs;
  entry.wildcard = entry.text.find('*') != std::string::npos;
  if (!entry.wildcard) {
    // Only the text an address formats to can equal it: "010.0.0.1" matches no datagram.
    uint32_t ip = 0;
    if (upnp::IsDottedQuad(entry.text.c_str()) && ResolveHostIp(entry.text.c_str(), &ip)) {
      char formatted[kAddressTextCapacity];
      FormatAddressText(PeerAddress{ip, 0}, false, formatted, sizeof formatted);
      entry.addressText = entry.text == formatted;
      entry.ip = ip;
    }
  }
  return entry;
}

// The last entry fills the gap, so order is not kept and the caller must test the same index again
// before moving on.
bool BanList::DropIfExpired(size_t index, uint32_t nowMs) {
  Entry& entry = entries_[index];
  if (entry.endTimeMs == 0 || !IsAfter(nowMs, entry.endTimeMs)) return false;
  entry = std::move(entries_.back());
  entries_.pop_back();
  count_.store(entries_.size(), std::memory_order_relaxed);
  return true;
}

BanList::BanList() { upnp::LockCreate(&lock_); }
BanList::~BanList() { upnp::LockDelete(&lock_); }

void BanList::Ban(const char* text, uint32_t durationMs, uint32_t nowMs) {
  if (text == nullptr) return;
  const size_t length = strnlen(text, kMaxTextLength + 1);
  if (length == 0 || length > kMaxTextLength) return;
  // An end time that happens to be 0 would mean "for ever"; move it by a millisecond.
  uint32_t end = durationMs == 0 ? 0 : nowMs + durationMs;
  // With nowMs at 4294967290, a duration of 10 wraps to 4, and a duration of 6 gives 0, which is
  // stored as 1.
  if (durationMs != 0 && end == 0) end = 1;
  platform::CriticalSectionLock hold(&lock_);
  for (Entry& entry : entries_) {
    if (entry.text == text) {
      entry.endTimeMs = end;
      return;
    }
  }
  entries_.push_back(MakeEntry(text, length, end));
  count_.store(entries_.size(), std::memory_order_relaxed);
}

void BanList::Unban(const char* text) {
  if (text == nullptr) return;
  platform::CriticalSectionLock hold(&lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Ban keeps the texts unique, so the first match is the only one.
    if (entries_[i].text == text) {
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      count_.store(entries_.size(), std::memory_order_relaxed);
      return;
    }
  }
}

void BanList::Clear() {
  platform::CriticalSectionLock hold(&lock_);
  entries_.clear();
  count_.store(0, std::memory_order_relaxed);
}

size_t BanList::size() {
  platform::CriticalSectionLock hold(&lock_);
  return entries_.size();
}

bool BanList::IsBanned(const char* text, uint32_t nowMs) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, kMaxTextLength + 1);
  if (length == 0 || length > kMaxTextLength) return false;
  // Only a shortcut: relaxed order is enough because entries_ itself is read under the lock.
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  platform::CriticalSectionLock hold(&lock_);
  for (size_t i = 0; i < entries_.size();) {
    if (DropIfExpired(i, nowMs)) continue;
    if (Matches(entries_[i].text, text, length)) return true;
    ++i;
  }
  return false;
}

bool BanList::IsBanned(const PeerAddress& address, uint32_t nowMs) {
  // The unset address's text is longer than any entry.
  if (address.IsUnset() || count_.load(std::memory_order_relaxed) == 0) return false;
  char text[kAddressTextCapacity] = {};
  size_t length = 0;
  platform::CriticalSectionLock hold(&lock_);
  for (size_t i = 0; i < entries_.size();) {
    if (DropIfExpired(i, nowMs)) continue;
    const Entry& entry = entries_[i];
    if (!entry.wildcard) {
      // Comparing integers equals comparing texts here, because addressText is set only when the
      // ip formats back to the entry's own text.
      if (entry.addressText && entry.ip == address.ip) return true;
    } else {
      // The text is made at most once per call; length 0 means not yet.
      if (length == 0) {
        FormatAddressText(PeerAddress{address.ip, 0}, false, text, sizeof text);
        length = std::strlen(text);
      }
      if (Matches(entry.text, text, length)) return true;
    }
    ++i;
  }
  return false;
}

}  // namespace strova::transport
