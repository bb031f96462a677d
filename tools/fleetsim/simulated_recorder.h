#pragma once
// A recorder as the rendezvous server sees one: it connects, registers its lookup name, then
// only keeps the connection (the transport's keep-alive) and answers port queries and punch
// schedules with the library's punch client; after a loss it connects and registers again.
#include <cstdint>
#include <string>

#include "simulated_machine.h"

namespace strova::fleetsim {

class SimulatedRecorder final : public SimulatedMachine {
 public:
  SimulatedRecorder(const ServerSettings* server, uint32_t first_server,
                    const std::string* lookup_password, std::string name,
                    const transport::PeerGuid& guid, DatagramSender* sender, int socket,
                    const transport::PeerAddress& local, uint64_t nowUs);

  // Registered and still connected, by the recorder's own view.
  bool registered() const { return registered_; }
  // Registrations accepted, refused, and lost (connection gone while registered).
  uint32_t accepted() const { return accepted_; }
  uint32_t refused() const { return refused_; }
  uint32_t lost() const { return lost_; }
  const std::string& name() const { return name_; }

 protected:
  void OnServerConnected(uint64_t nowUs) override;
  void OnServerLost(uint64_t nowUs) override;
  void OnServerMessage(std::span<const uint8_t> message, uint64_t nowUs) override;

 private:
  const std::string* lookup_password_;
  std::string name_;
  bool registered_ = false;
  uint32_t accepted_ = 0;
  uint32_t refused_ = 0;
  uint32_t lost_ = 0;
};

}  // namespace strova::fleetsim
