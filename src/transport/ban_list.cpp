#include "transport/ban_list.h"

#include <cstring>

#include "transport/wire_time.h"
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

BanList::BanList() { upnp::LockCreate(&lock_); }
BanList::~BanList() { upnp::LockDelete(&lock_); }

void BanList::Ban(const char* text, uint32_t durationMs, uint32_t nowMs) {
  if (text == nullptr) return;
  const size_t length = strnlen(text, kMaxTextLength + 1);
  if (length == 0 || length > kMaxTextLength) return;
  // An end time that happens to be 0 would mean "for ever"; move it by a millisecond.
  uint32_t end = durationMs == 0 ? 0 : nowMs + durationMs;
  if (durationMs != 0 && end == 0) end = 1;
  platform::CriticalSectionLock hold(&lock_);
  for (Entry& entry : entries_) {
    if (entry.text == text) {
      entry.endTimeMs = end;
      return;
    }
  }
  entries_.push_back(Entry{std::string(text, length), end});
}

void BanList::Unban(const char* text) {
  if (text == nullptr) return;
  platform::CriticalSectionLock hold(&lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].text == text) {
      entries_[i] = entries_.back();
      entries_.pop_back();
      return;
    }
  }
}

void BanList::Clear() {
  platform::CriticalSectionLock hold(&lock_);
  entries_.clear();
}

size_t BanList::size() {
  platform::CriticalSectionLock hold(&lock_);
  return entries_.size();
}

bool BanList::IsBanned(const char* text, uint32_t nowMs) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, kMaxTextLength + 1);
  if (length == 0 || length > kMaxTextLength) return false;
  platform::CriticalSectionLock hold(&lock_);
  for (size_t i = 0; i < entries_.size();) {
    Entry& entry = entries_[i];
    if (entry.endTimeMs != 0 && IsAfter(nowMs, entry.endTimeMs)) {
      entry = entries_.back();
      entries_.pop_back();
      continue;
    }
    if (Matches(entry.text, text, length)) return true;
    ++i;
  }
  return false;
}

}  // namespace strova::transport
