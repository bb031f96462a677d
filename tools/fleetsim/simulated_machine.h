#pragma once
// What a simulated recorder and a simulated viewer share: a transport endpoint of their own,
// one connection to the rendezvous server that is asked for again after a failure or a loss,
// and the library's hole-punching client, which takes the server's port queries and
// schedules and the other side's probes before anything else sees them.
#include <cstdint>
#include <span>
#include <vector>

#include "core/settings.h"
#include "dvr/punch_client.h"
#include "punch_bridge.h"
#include "transport_endpoint.h"

namespace strova::fleetsim {

struct ServerSettings {
  // One or more servers: a machine starts at the one it is given and moves to the next after
  // a failed or lost connection.
  std::vector<peers::WireAddress> addresses;
  core::Password password{};
  // Wait before asking again after a failed or lost connection, as a DVR waits.
  uint32_t retry_ms = 5000;
};

class SimulatedMachine {
 public:
  // `first_server` indexes the server settings' addresses (any number: it is taken modulo
  // their count).
  SimulatedMachine(const ServerSettings* server, uint32_t first_server,
                   const transport::PeerGuid& guid, DatagramSender* sender, int socket,
                   const transport::PeerAddress& local, uint64_t nowUs);
  virtual ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // Asks for the server connection.
  void Start(uint64_t nowUs);
  void HandleDatagram(const uint8_t* data, uint32_t length, const transport::PeerAddress& from,
                      uint64_t nowUs);
  // Everything due: the transport's cycle, delivered packets, the punch schedule, a retry.
  void Service(uint64_t nowUs);
  // When Service has something to do next; UINT64_MAX when nothing is planned.
  uint64_t NextDueTime(uint64_t nowUs);
  // Closes the server connection with a notice (Service sends it).
  void Stop(uint64_t nowUs);

  bool server_connected() const { return server_connected_; }
  // The server connected to, or asked next.
  const peers::WireAddress& server_address() const { return server_address_; }
  int socket() const { return endpoint_.socket(); }
  const transport::PeerAddress& local() const { return endpoint_.local(); }
  const dvr::PunchClient& punch_client() const { return punch_; }

 protected:
  virtual void OnServerConnected(uint64_t nowUs) = 0;
  virtual void OnServerLost(uint64_t nowUs) = 0;
  // Every message over the server connection, before the punch client sees it.
  virtual void ObserveServerMessage(std::span<const uint8_t> /*message*/, uint64_t /*nowUs*/) {}
  // A message over the server connection that the punch client did not take.
  virtual void OnServerMessage(std::span<const uint8_t> message, uint64_t nowUs) = 0;
  // Work of the derived machine that is due by its own clock.
  virtual void OnTimer(uint64_t /*nowUs*/) {}
  virtual uint64_t OwnDueTime() const { return UINT64_MAX; }

  void SendToServer(std::span<const uint8_t> message, uint64_t nowUs);
  const ServerSettings& server() const { return *server_; }
  dvr::PunchClient& punch() { return punch_; }
  const PunchBridge& bridge() const { return bridge_; }

 private:
  void HandlePacket(const transport::NetPacket& packet, uint64_t nowUs);
  // Another server next time, when there are several.
  void MoveToNextServer();
  void ScheduleRetry(uint64_t nowUs);

  const ServerSettings* server_;
  uint32_t server_index_;
  peers::WireAddress server_address_;
  TransportEndpoint endpoint_;
  PunchBridge bridge_;
  dvr::PunchClient punch_;
  bool server_connected_ = false;
  bool stopping_ = false;
  uint64_t retry_at_ = UINT64_MAX;
};

}  // namespace strova::fleetsim
