#pragma once
// The rendezvous server without sockets: registers DVRs by lookup name, answers lookups,
// takes port-mapping reports and coordinates hole punching between two of its connections.
// Fed connection events, messages and the time in milliseconds; answers through PeerOutput.
// The names live in a Registry: its own memory, or one shared with other servers, in which
// case a punch between a side here and a side at another server is coordinated with it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dvr/text_field.h"
#include "peers/failure_backoff.h"
#include "peers/peer_output.h"
#include "peers/punch_relay.h"
#include "peers/registry.h"

namespace strova::peers {

struct RendezvousConfig {
  // How long both sides have to answer their port query.
  uint32_t port_query_timeout_ms = 2000;
  // The punch schedule starts this far in the future, so both sides have it in time.
  uint32_t schedule_lead_ms = 150;
  // Shorter when both sides' round trips are known and short: the longer of the two plus
  // a margin, at least the floor below and at most schedule_lead_ms. Every millisecond of
  // lead is a millisecond of the connect. Off: always schedule_lead_ms.
  bool lead_follows_round_trip = true;
  uint32_t schedule_lead_floor_ms = 30;
  // A scheduled attempt that no side ends with a PunchDone is forgotten after this.
  uint32_t attempt_lifetime_ms = 10000;
  // Distinct names one connection may register over its life (a DVR needs one).
  size_t max_names_per_connection = 4;
  // Names kept in all, online or not; a new name pushes out the one offline the longest.
  size_t max_registrations = 4096;
  // Lookups with a wrong password per address before lookups from it wait, and how long.
  BackoffRules lookup_backoff;
};

class RendezvousCore : private RegistryEvents {
 public:
  // `output` must outlive the core, and so must `registry`; without one the core keeps its
  // names in a memory registry of its own (max_registrations of them).
  RendezvousCore(const RendezvousConfig& config, PeerOutput* output,
                 Registry* registry = nullptr);

  void OnConnected(const ConnectionInfo& connection, uint32_t now);
  void OnDisconnected(const WireAddress& address, uint32_t now);
  // A message that came over the connection with `from`; out-of-band messages are not ours.
  void OnMessage(const WireAddress& from, std::span<const uint8_t> message, uint32_t now);
  // Takes what the registry has for us, and runs the time-outs of punch attempts.
  void Tick(uint32_t now);
  // Offers every scheduled punch a relay pair as well (null: none). Must outlive the core.
  void SetRelay(PunchRelay* relay) { relay_ = relay; }

  size_t ConnectionCount() const { return clients_.size(); }
  size_t AttemptCount() const { return attempts_.size(); }
  size_t OnlineDvrCount() const { return registry_->OnlineCount(); }
  size_t RegistrationCount() const { return registry_->Count(); }
  const FailureBackoff& lookup_failures() const { return lookup_failures_; }

 private:
  struct Client {
    ConnectionInfo info;
    uint16_t reported_port = 0;  // from a PortMappingReport; 0 when none
    // Registered from this address since it connected, each once; its online name among them.
    std::vector<std::string> names;
    uint64_t order = 0;  // of its connection: of two with one identifier, the first is found
  };
  // A fleet's connections are found by hash, never by a walk over all of them.
  struct AddressHash {
    size_t operator()(const WireAddress& a) const {
      return std::hash<uint64_t>{}((uint64_t{a.ip} << 16) | a.port);
    }
  };

  struct Side {
    WireAddress address;
    WireGuid guid;
    uint32_t query_number = 0;
    bool answered = false;
    uint16_t answered_port = 0;
    // Connected to another server: what that server told of it.
    bool remote = false;
    std::array<WireAddress, dvr::kPrivateAddressCount> private_addresses{};
    uint16_t reported_port = 0;
  };
  struct Attempt {
    uint32_t number = 0;
    Side requester;
    Side target;
    bool scheduled = false;
    uint32_t deadline = 0;
    // With a side at another server: that server, whether the requester is ours, and
    // whether the target's server has sent its side the port query yet.
    std::string remote_server;
    bool requester_here = true;
    bool accepted = true;
  };
  // A registration or lookup whose answer comes later from the registry.
  struct PendingClaim {
    WireAddress address;
    WireGuid guid;
    std::string name;
  };
  struct PendingLookup {
    WireAddress address;
    WireGuid guid;
    uint8_t slot = 0;
    std::string name;
    dvr::TextField name_field{};
  };
  struct GuidHash {
    size_t operator()(const WireGuid& g) const {
      return (static_cast<size_t>(g.words[0]) << 32 ^ g.words[1]) * 0x9E3779B97F4A7C15ull ^
             (static_cast<size_t>(g.words[2]) << 32 ^ g.words[3]);
    }
  };

  Client* FindClient(const WireAddress& address);
  Client* FindClientByGuid(const WireGuid& guid);
  // Takes the client out of the identifier index (before its identifier changes or it goes).
  void ForgetGuidOf(const Client& client);
  // The attempt a side of ours takes part in.
  Attempt* FindAttemptOf(const WireAddress& address);
  // The attempt a message from `server` is about.
  Attempt* FindSharedAttempt(const ServerMessage& message);
  void RemoveAttempt(const Attempt* attempt);
  // Any earlier name of `client` that is still online goes offline, except `keep`.
  void SetOfflineNamesOf(const Client& client, const std::string* keep);
  RegistryEntry EntryOf(const Client& client, const std::string& name) const;
  void UpdateNamesOf(const Client& client);

  void HandleRegistration(Client& client, std::span<const uint8_t> message);
  void FinishRegistration(const WireAddress& address, const WireGuid& guid,
                          const std::string& name, const ClaimOutcome& outcome);
  void HandleLookup(Client& client, std::span<const uint8_t> message, uint32_t now);
  void FinishLookup(const PendingLookup& lookup, const LookupOutcome& outcome, uint32_t now);
  void HandlePortMappingReport(Client& client, std::span<const uint8_t> message);
  void HandlePunchRequest(Client& client, std::span<const uint8_t> message, uint32_t now);
  // Toward a DVR a lookup found at another server.
  void StartSharedAttempt(Client& client, const RegistryEntry& target, uint32_t now);
  void HandlePunchAsk(const ServerMessage& ask, uint32_t now);
  void HandleSharedMessage(const ServerMessage& message, uint32_t now);
  // Tells the other server of a shared attempt; false when it cannot be reached.
  bool SendToOtherServer(const Attempt& attempt, ServerMessage message);
  void HandlePortQueryAnswer(Client& client, std::span<const uint8_t> message, uint32_t now);
  void HandlePunchDone(Client& client);
  void SendSchedules(Attempt& attempt, uint32_t now);
  // How far ahead the attempt's punch starts.
  uint32_t ScheduleLead(const Attempt& attempt);
  void SendSchedule(const Side& to, const Side& other, uint32_t number, bool initiator,
                    uint32_t now, const WireAddress* relay);
  // A relay pair for the attempt: false when there is no relay or it refused.
  bool OpenRelayPair(const Attempt& attempt, uint32_t start, WireAddress* requester_side,
                     WireAddress* target_side);
  void SendNotice(const WireAddress& to, uint8_t type, const WireGuid& peer, uint32_t attempt);
  // The public port a side is told about the other: its answer, its report, or as seen.
  uint16_t PublicPort(const Client& client, uint16_t answered_port) const;
  void Reply(const WireAddress& to, std::span<const uint8_t> bytes);
  void Log(const std::string& line);

  // RegistryEvents, during Tick.
  void OnClaimed(const ClaimOutcome& outcome) override;
  void OnLookedUp(const LookupOutcome& outcome) override;
  void OnServerMessage(const ServerMessage& message) override;
  void OnNameLost(const std::string& name) override;
  void OnRegistryLog(const std::string& line) override { Log(line); }

  RendezvousConfig config_;
  PeerOutput* output_;
  PunchRelay* relay_ = nullptr;
  std::unique_ptr<Registry> own_registry_;  // when none was given
  Registry* registry_;
  std::unordered_map<WireAddress, Client, AddressHash> clients_;
  std::unordered_multimap<WireGuid, WireAddress, GuidHash> clients_by_guid_;
  uint64_t next_client_order_ = 0;
  std::vector<Attempt> attempts_;
  uint32_t next_attempt_ = 1;
  uint32_t next_query_ = 1;
  FailureBackoff lookup_failures_;
  uint32_t last_sweep_ = 0;
  uint64_t next_token_ = 1;
  std::unordered_map<uint64_t, PendingClaim> pending_claims_;
  std::unordered_map<uint64_t, PendingLookup> pending_lookups_;
  // DVRs at other servers that lookups here found, for the punch requests that follow.
  std::unordered_map<WireGuid, RegistryEntry, GuidHash> remote_dvrs_;
  uint32_t now_ = 0;  // of the Tick that polls the registry
};

}  // namespace strova::peers
