#pragma once
// A viewer as the library is one toward the rendezvous server: it looks a recorder up by
// name, and after an online reply asks for a punch with the library's punch client, which
// answers the server's port query and probes the recorder on the schedule. One lookup at a
// time; it counts and times each step into the run's ViewerStats.
#include <cstdint>
#include <string>

#include "fleet_stats.h"
#include "simulated_machine.h"

namespace strova::fleetsim {

struct ViewerTimeouts {
  uint32_t lookup_ms = 5000;
  // A punch the server does not end sooner ends with its attempt's lifetime.
  uint32_t punch_ms = 12000;
};

class SimulatedViewer final : public SimulatedMachine {
 public:
  SimulatedViewer(const ServerSettings* server, uint32_t first_server,
                  const std::string* lookup_password, const ViewerTimeouts* timeouts,
                  ViewerStats* stats, const transport::PeerGuid& guid, DatagramSender* sender,
                  int socket, const transport::PeerAddress& local, uint64_t nowUs);

  // Connected, with no lookup or punch of its own running.
  bool idle() const { return server_connected() && stage_ == Stage::kIdle; }
  // The recorder of the running lookup or punch, UINT32_MAX when idle.
  uint32_t target() const { return stage_ == Stage::kIdle ? UINT32_MAX : target_; }
  // False when not idle.
  bool StartLookup(uint32_t target, const std::string& name, uint64_t nowUs);

 protected:
  void OnServerConnected(uint64_t nowUs) override;
  void OnServerLost(uint64_t nowUs) override;
  void ObserveServerMessage(std::span<const uint8_t> message, uint64_t nowUs) override;
  void OnServerMessage(std::span<const uint8_t> message, uint64_t nowUs) override;
  void OnTimer(uint64_t nowUs) override;
  uint64_t OwnDueTime() const override;

 private:
  enum class Stage : uint8_t { kIdle, kLooking, kPunching };

  void EndPunch(uint64_t* counter);

  const std::string* lookup_password_;
  const ViewerTimeouts* timeouts_;
  ViewerStats* stats_;
  Stage stage_ = Stage::kIdle;
  bool scheduled_ = false;
  bool refused_ = false;
  uint8_t slot_ = 0;
  uint32_t target_ = 0;
  uint64_t started_us_ = 0;
  uint64_t deadline_us_ = UINT64_MAX;
  dvr::PunchClient::Progress before_;
};

}  // namespace strova::fleetsim
