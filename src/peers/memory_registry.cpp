/*
 * Keeps registrations in memory, where each name is either online and held by one address, or
 * offline and open to eviction. Claim puts a name online, Update and SetOffline act only for the
 * address that holds it, and Lookup reports its state. Offline names are also queued in
 * offline_names_ under a rising number; Claim, SetOffline and MakeRoom must change both containers
 * together.
 */
#include "peers/memory_registry.h"

#include <algorithm>

namespace strova::peers {
namespace {

// Compares every byte, so the time taken does not tell how much of a password matched.
bool SamePassword(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

size_t MemoryRegistry::OnlineCount() const {
  return static_cast<size_t>(std::count_if(names_.begin(), names_.end(), [](const auto& entry) {
    return entry.second.entry.online;
  }));
}

// The pointer refers to the stored entry, so don't keep it across a Claim, which may evict that
// name.
const RegistryEntry* MemoryRegistry::Find(const std::string& name) const {
  const auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second.entry;
}

// Fails only when the registry is full and no name is offline, since online names are not evicted.
bool MemoryRegistry::MakeRoom(std::string* forgotten) {
  if (names_.size() < max_registrations_) return true;
  if (offline_names_.empty()) return false;
  const auto oldest = offline_names_.begin();
  *forgotten = oldest->second;
  // This erase comes first because it reads the name through `oldest`, which the next erase
  // invalidates.
  names_.erase(oldest->second);
  offline_names_.erase(oldest);
  return true;
}

std::optional<ClaimOutcome> MemoryRegistry::Claim(uint64_t token, const RegistryEntry& entry,
                                                  const std::string& password, bool may_add) {
  ClaimOutcome outcome;
  outcome.token = token;
  auto known = names_.find(entry.name);
  // The order of the checks matters: MakeRoom evicts a name, so it runs last, and only for a new
  // name that nothing else refuses. A repeated claim from the holding address passes the first
  // check and replaces the entry and password.
  if (known != names_.end() && known->second.entry.online &&
      !(known->second.entry.address == entry.address)) {
    outcome.result = ClaimResult::kTaken;
  } else if (!may_add) {
    outcome.result = ClaimResult::kTooManyNames;
  } else if (known == names_.end() && !MakeRoom(&outcome.forgotten)) {
    outcome.result = ClaimResult::kTooManyNames;
  } else {
    if (known == names_.end()) {
      known = names_.emplace(entry.name, Name{}).first;
    } else if (!known->second.entry.online && known->second.offline_order != 0) {
      // Left in the queue, the number would later let MakeRoom evict a name that is online again.
      offline_names_.erase(known->second.offline_order);
    }
    Name& name = known->second;
    name.entry = entry;
    name.entry.server.clear();
    name.entry.online = true;
    name.password = password;
    // Zero means not queued.
    name.offline_order = 0;
  }
  return outcome;
}

// Ignored unless the name is online at the same address; the password stays as claimed.
void MemoryRegistry::Update(const RegistryEntry& entry) {
  const auto it = names_.find(entry.name);
  if (it == names_.end() || !it->second.entry.online ||
      !(it->second.entry.address == entry.address)) {
    return;
  }
  it->second.entry = entry;
  it->second.entry.server.clear();
  it->second.entry.online = true;
}

// The address check keeps a late call for a former holder from taking the name away from the
// address that claimed it since. The online check keeps a name from being queued twice.
bool MemoryRegistry::SetOffline(const std::string& name, const WireAddress& address) {
  const auto it = names_.find(name);
  if (it == names_.end() || !it->second.entry.online || !(it->second.entry.address == address)) {
    return false;
  }
  it->second.entry.online = false;
  it->second.offline_order = ++offline_count_;
  offline_names_.emplace(it->second.offline_order, name);
  return true;
}

std::optional<LookupOutcome> MemoryRegistry::Lookup(uint64_t token, const std::string& name,
                                                    const std::string& password,
                                                    bool check_password) {
  LookupOutcome outcome;
  outcome.token = token;
  const auto it = names_.find(name);
  if (it == names_.end()) {
    outcome.found = LookupFound::kUnknown;
    return outcome;
  }
  // Filled in for every known name, even when the result is offline or a wrong password, so
  // callers must look at `found` before using the entry.
  outcome.entry = it->second.entry;
  if (!it->second.entry.online) {
    outcome.found = LookupFound::kOffline;
  } else if (!check_password) {
    outcome.found = LookupFound::kUnchecked;
  } else if (!SamePassword(it->second.password, password)) {
    outcome.found = LookupFound::kWrongPassword;
  } else {
    outcome.found = LookupFound::kOnline;
  }
  return outcome;
}

}  // namespace strova::peers
