#pragma once
// The rendezvous server without sockets: registers DVRs by lookup name, answers lookups,
// takes port-mapping reports and coordinates hole punching between two of its connections.
// Fed connection events, messages and the time in milliseconds; answers through PeerOutput.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "peers/failure_backoff.h"
#include "peers/peer_output.h"
#include "peers/punch_relay.h"

namespace strova::peers {

struct RendezvousConfig {
  // How long both sides have to answer their port query.
  uint32_t port_query_timeout_ms = 2000;
  // The punch schedule starts this far in the future, so both sides have it in time.
  uint32_t schedule_lead_ms = 150;
  // A scheduled attempt that no side ends with a PunchDone is forgotten after this.
  uint32_t attempt_lifetime_ms = 10000;
  // Distinct names one connection may register over its life (a DVR needs one).
  size_t max_names_per_connection = 4;
  // Names kept in all, online or not; a new name pushes out the one offline the longest.
  size_t max_registrations = 4096;
  // Lookups with a wrong password per address before lookups from it wait, and how long.
  BackoffRules lookup_backoff;
};

class RendezvousCore {
 public:
  // `output` must outlive the core.
  RendezvousCore(const RendezvousConfig& config, PeerOutput* output);

  void OnConnected(const ConnectionInfo& connection, uint32_t now);
  void OnDisconnected(const WireAddress& address, uint32_t now);
  // A message that came over the connection with `from`; out-of-band messages are not ours.
  void OnMessage(const WireAddress& from, std::span<const uint8_t> message, uint32_t now);
  // Runs the time-outs of punch attempts.
  void Tick(uint32_t now);
  // Offers every scheduled punch a relay pair as well (null: none). Must outlive the core.
  void SetRelay(PunchRelay* relay) { relay_ = relay; }

  size_t ConnectionCount() const { return clients_.size(); }
  size_t AttemptCount() const { return attempts_.size(); }
  size_t OnlineDvrCount() const;
  size_t RegistrationCount() const { return registrations_.size(); }
  const FailureBackoff& lookup_failures() const { return lookup_failures_; }

 private:
  struct Client {
    ConnectionInfo info;
    uint16_t reported_port = 0;  // from a PortMappingReport; 0 when none
    // Registered from this address since it connected, each once; its online name among them.
    std::vector<std::string> names;
  };
  struct Registration {
    std::string name;
    std::string password;
    WireAddress address;  // of the connection that registered it last
    bool online = false;
    uint64_t offline_order = 0;  // its key in offline_names_ while offline
  };
  struct Side {
    WireAddress address;
    WireGuid guid;
    uint32_t query_number = 0;
    bool answered = false;
    uint16_t answered_port = 0;
  };
  struct Attempt {
    uint32_t number = 0;
    Side requester;
    Side target;
    bool scheduled = false;
    uint32_t deadline = 0;
  };

  Client* FindClient(const WireAddress& address);
  Client* FindClientByGuid(const WireGuid& guid);
  Registration* FindRegistration(const std::string& name);
  Attempt* FindAttemptOf(const WireAddress& address);
  void RemoveAttempt(const Attempt* attempt);
  void SetOffline(Registration& registration);
  // Any earlier name of `client` that is still online goes offline, except `keep`.
  void SetOfflineNamesOf(const Client& client, const std::string* keep);
  // Room for one more name: false when every name kept is online.
  bool MakeRoomForName();

  void HandleRegistration(Client& client, std::span<const uint8_t> message);
  void HandleLookup(Client& client, std::span<const uint8_t> message, uint32_t now);
  void HandlePortMappingReport(Client& client, std::span<const uint8_t> message);
  void HandlePunchRequest(Client& client, std::span<const uint8_t> message, uint32_t now);
  void HandlePortQueryAnswer(Client& client, std::span<const uint8_t> message, uint32_t now);
  void HandlePunchDone(Client& client);
  void SendSchedules(Attempt& attempt, uint32_t now);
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

  RendezvousConfig config_;
  PeerOutput* output_;
  PunchRelay* relay_ = nullptr;
  std::vector<Client> clients_;
  std::unordered_map<std::string, Registration> registrations_;  // by name
  std::map<uint64_t, std::string> offline_names_;  // in the order they went offline
  std::vector<Attempt> attempts_;
  uint32_t next_attempt_ = 1;
  uint32_t next_query_ = 1;
  uint64_t offline_count_ = 0;
  FailureBackoff lookup_failures_;
  uint32_t last_sweep_ = 0;
};

}  // namespace strova::peers
