#pragma once
// The socket side of the fleet: one UDP socket per simulated machine bound to its loopback
// address (or, shared, one per port for all addresses, each datagram sent from its machine's
// address and handed to the machine its destination names), one thread with epoll over the
// sockets and a heap of the machines' due times, the recorders' ramp and the viewers' lookup
// pace. Sends only to 127.0.0.0/8 and takes only what comes from there; every wait and every
// loop is bounded by the run's end.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datagram_sender.h"
#include "due_queue.h"
#include "fleet_layout.h"
#include "fleet_options.h"
#include "fleet_result.h"
#include "rate_pacer.h"
#include "simulated_recorder.h"
#include "simulated_viewer.h"

namespace strova::fleetsim {

class FleetRun final : public DatagramSender {
 public:
  FleetRun(const FleetOptions& options, const FleetLayout& layout, const ServerSettings& server,
           std::string lookup_password);
  ~FleetRun();
  FleetRun(const FleetRun&) = delete;
  FleetRun& operator=(const FleetRun&) = delete;

  // Binds every machine's socket and makes the machines; false with `error` when one fails.
  bool Open(std::string* error);
  // Runs for the options' seconds, then closes every connection with a notice. `progress`
  // gets a line every --report-every seconds.
  FleetResult Run(const std::function<void(const std::string&)>& progress);

  void SendDatagram(int socket, uint32_t from_ip, const uint8_t* data, uint32_t bytes, uint32_t ip,
                    uint16_t port) override;

 private:
  static constexpr int kBatch = 32;
  static constexpr int kMaxBatchesPerWake = 4;
  static constexpr uint32_t kMaxDatagramBytes = 1500;
  static constexpr int kMaxSharedBatchesPerWake = 64;
  static constexpr uint32_t kSharedTag = 0x80000000u;  // epoll data of a shared socket

  SimulatedMachine& Machine(uint32_t index);
  void Serve(uint32_t index, uint64_t now_us);
  // Serves what is due or readable until `until_us`; with `pacing` also the ramp and lookups.
  void Loop(uint64_t until_us, bool pacing,
            const std::function<void(const std::string&)>* progress);
  bool OpenSharedSockets(std::string* error);
  // The batch buffers, emptied; with room for each datagram's destination when asked.
  void PrepareReceiveBatch(bool withControl);
  void ReadSocket(uint32_t index);
  void ReadSharedSocket(uint32_t lane);
  // The machine a datagram to `ip` on shared socket `lane` is for; UINT32_MAX for none.
  uint32_t MachineAt(uint32_t ip, uint32_t lane) const;
  void StartRamp(uint64_t now_us);
  void StartLookups(uint64_t now_us);
  uint32_t FreeTarget();
  std::string ProgressLine(uint64_t now_us) const;
  FleetResult Collect(uint64_t now_us) const;

  FleetOptions options_;
  FleetLayout layout_;
  ServerSettings server_;
  std::string lookup_password_;
  ViewerTimeouts timeouts_;
  ViewerStats stats_;
  std::vector<std::unique_ptr<SimulatedRecorder>> recorders_;
  std::vector<std::unique_ptr<SimulatedViewer>> viewers_;
  std::vector<uint32_t> viewer_target_;  // recorder a viewer works on, UINT32_MAX: none
  std::vector<uint8_t> target_busy_;     // per recorder: a viewer works on it
  int epoll_ = -1;
  std::vector<int> sockets_;            // every socket opened, each once
  std::vector<uint16_t> shared_ports_;  // per shared socket
  std::vector<uint32_t> touched_;       // machines a shared batch reached
  std::vector<uint8_t> touched_flag_;
  std::unique_ptr<DueQueue> due_;
  RatePacer ramp_;
  RatePacer lookups_;
  uint32_t next_recorder_ = 0;  // next to be asked to connect
  uint32_t target_cursor_ = 0;
  uint32_t viewer_cursor_ = 0;
  uint64_t start_us_ = 0;
  uint64_t lookup_start_us_ = 0;
  uint64_t lookup_stop_us_ = UINT64_MAX;
  bool lookups_started_ = false;
  uint64_t lookups_skipped_ = 0;
  uint64_t datagrams_sent_ = 0;
  uint64_t datagrams_received_ = 0;
  uint64_t send_errors_ = 0;
  uint64_t bytes_per_machine_ = 0;
  std::optional<ProcessUsage> server_start_;
  std::optional<ProcessUsage> self_start_;
  std::array<mmsghdr, kBatch> messages_{};
  std::array<iovec, kBatch> vectors_{};
  std::array<sockaddr_storage, kBatch> senders_{};
  std::array<std::array<uint64_t, 8>, kBatch> controls_{};  // room for one IP_PKTINFO each
  std::vector<uint8_t> buffers_;
};

}  // namespace strova::fleetsim
