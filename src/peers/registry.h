#pragma once
// Where the rendezvous server keeps the names DVRs registered: in its own memory, or shared
// with other servers so a lookup at any of them finds a DVR connected to another. Answers
// that a registry knows at once come back from the call; the others come later through Poll,
// on the caller's thread, so the server's loop never waits on a shared store.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "peers/peer_output.h"

namespace strova::peers {

// A name as the registry knows it, and the connection that registered it.
struct RegistryEntry {
  std::string name;
  WireAddress address;  // the connection as its server sees it
  WireGuid guid;
  std::array<WireAddress, dvr::kPrivateAddressCount> private_addresses{};
  uint16_t reported_port = 0;  // from a port-mapping report; 0 when none
  // The server holding the connection; empty for this one.
  std::string server;
  bool online = false;
};

enum class ClaimResult : uint8_t {
  kClaimed,
  kTaken,        // another connected DVR holds the name
  kTooManyNames  // the connection has its names already, or every name kept is online
};

struct ClaimOutcome {
  uint64_t token = 0;
  ClaimResult result = ClaimResult::kClaimed;
  // A name dropped to make room for this one (empty when none).
  std::string forgotten;
};

enum class LookupFound : uint8_t {
  kUnknown,        // no DVR registered the name
  kOffline,        // it registered but its connection is gone
  kUnchecked,      // online; the password was not to be looked at
  kWrongPassword,  // online; the password does not match
  kOnline,         // online and the password matches: `entry` tells where
};

struct LookupOutcome {
  uint64_t token = 0;
  LookupFound found = LookupFound::kUnknown;
  RegistryEntry entry;
};

// What two servers tell each other about a punch attempt between a side connected to each,
// and about a name one took over from the other.
struct ServerMessage {
  enum class Kind : uint8_t {
    kPunchAsk = 1,   // requester's server to target's: start a punch toward `target`
    kPunchAccept,    // target's server: the target has its port query
    kPortAnswer,     // the sender's side answered its port query with `port`
    kPunchEnd,       // the attempt is over; `notice` (67, 68, 69, 70) for the other side, or 0
    kNameTaken,      // the sender took `name` over from the receiver
  };
  Kind kind = Kind::kPunchEnd;
  std::string from_server;  // set on receipt
  // The attempt's number as the requester's server gave it; the same on both sides.
  uint32_t attempt = 0;
  bool from_requester_side = true;  // the sender is the requester's server
  WireGuid requester;
  WireGuid target;
  // kPunchAsk and kPunchAccept: the sender's side as its server sees it.
  WireAddress address;
  std::array<WireAddress, dvr::kPrivateAddressCount> private_addresses{};
  uint16_t port = 0;  // kPunchAsk/kPunchAccept: the reported port; kPortAnswer: the answer
  uint8_t notice = 0;
  std::string name;  // kNameTaken
};

// Answers that come after their call, and messages from other servers.
class RegistryEvents {
 public:
  virtual ~RegistryEvents() = default;
  virtual void OnClaimed(const ClaimOutcome& outcome) = 0;
  virtual void OnLookedUp(const LookupOutcome& outcome) = 0;
  virtual void OnServerMessage(const ServerMessage& message) = 0;
  // A name of ours went to another server; our entry for it is offline now.
  virtual void OnNameLost(const std::string& name) = 0;
  virtual void OnRegistryLog(const std::string& line) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Claims `entry.name` for our connection at `entry.address` with the lookup `password`.
  // `may_add`: the connection may take a name it has not had before. The outcome, with
  // `token`, is returned or comes through Poll.
  virtual std::optional<ClaimOutcome> Claim(uint64_t token, const RegistryEntry& entry,
                                            const std::string& password, bool may_add) = 0;
  // The connection of an online name of ours changed (a new handshake, a port report).
  virtual void Update(const RegistryEntry& entry) = 0;
  // The name goes offline when the connection at `address` holds it online. True when it did.
  virtual bool SetOffline(const std::string& name, const WireAddress& address) = 0;
  // `check_password` false: the password is not looked at (kUnchecked for an online name).
  virtual std::optional<LookupOutcome> Lookup(uint64_t token, const std::string& name,
                                              const std::string& password,
                                              bool check_password) = 0;
  // To another server; false when it cannot go (no shared registry, or it is unreachable).
  virtual bool Send(const std::string& server, const ServerMessage& message) = 0;
  // Hands over what came since the last call.
  virtual void Poll(RegistryEvents& events) = 0;

  // Names kept in this server's memory, and those online among them.
  virtual size_t Count() const = 0;
  virtual size_t OnlineCount() const = 0;
};

}  // namespace strova::peers
