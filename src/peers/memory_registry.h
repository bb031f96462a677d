#pragma once
// The registry in this server's memory alone: names by lookup name with their passwords,
// online while the connection that registered them lasts. A bounded number is kept; a new
// name pushes out the one offline the longest.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "peers/registry.h"

namespace strova::peers {

class MemoryRegistry : public Registry {
 public:
  explicit MemoryRegistry(size_t max_registrations) : max_registrations_(max_registrations) {}

  std::optional<ClaimOutcome> Claim(uint64_t token, const RegistryEntry& entry,
                                    const std::string& password, bool may_add) override;
  void Update(const RegistryEntry& entry) override;
  bool SetOffline(const std::string& name, const WireAddress& address) override;
  std::optional<LookupOutcome> Lookup(uint64_t token, const std::string& name,
                                      const std::string& password, bool check_password) override;
  bool Send(const std::string&, const ServerMessage&) override { return false; }
  void Poll(RegistryEvents&) override {}
  size_t Count() const override { return names_.size(); }
  size_t OnlineCount() const override;

  // The name's entry, or null.
  const RegistryEntry* Find(const std::string& name) const;

 private:
  struct Name {
    RegistryEntry entry;
    std::string password;
    uint64_t offline_order = 0;  // its key in offline_names_ while offline
  };
  // Room for one more name: false when every name kept is online. `forgotten` gets the one
  // dropped for it.
  bool MakeRoom(std::string* forgotten);

  size_t max_registrations_;
  std::unordered_map<std::string, Name> names_;
  std::map<uint64_t, std::string> offline_names_;  // in the order they went offline
  uint64_t offline_count_ = 0;
};

}  // namespace strova::peers
