#pragma once
// A UDP relay on 127.0.0.1 between one client and one server, with a FaultSchedule on each
// way: the client sends to port(), the relay forwards from a socket of its own to the
// server's port, and the answers go back. Faults can change while it runs. Its thread
// sleeps until a datagram comes or the next held one is due.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fault_schedule.h"

namespace strova::faults {

struct RelayCounts {
  uint64_t forwarded = 0;
  uint64_t dropped = 0;    // by the loss share
  uint64_t queueFull = 0;  // by the bandwidth cap's queue being full
  uint64_t heldBack = 0;  // datagrams that left before one that came earlier: reorderings
};

class UdpRelay {
 public:
  explicit UdpRelay(uint64_t seed) : toServerSchedule_(seed), toClientSchedule_(seed * 31 + 7) {}
  ~UdpRelay() { Stop(); }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Binds both sockets and starts the thread; false when a socket cannot be made.
  bool Start(uint16_t serverPort);
  void Stop();
  uint16_t port() const { return clientSidePort_; }

  void SetFaults(const PathFaults& toServer, const PathFaults& toClient);
  RelayCounts ToServer() const;
  RelayCounts ToClient() const;

 private:
  struct Pending {
    int socket;
    uint32_t address;  // network order
    uint16_t port;     // network order
    std::vector<uint8_t> bytes;
    bool toServer;
  };

  void Run();
  void Take(int socket, bool fromClient);
  void SendDue(uint64_t nowUs);
  void CloseAll();

  int clientSide_ = -1;
  int serverSide_ = -1;
  int wake_ = -1;  // an eventfd: Stop() ends the thread's wait at once
  uint16_t clientSidePort_ = 0;
  uint16_t serverPort_ = 0;  // host order
  uint32_t clientAddress_ = 0;
  uint16_t clientPort_ = 0;  // network order; 0 until the client has sent
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;  // faults and counts
  PathFaults toServerFaults_, toClientFaults_;
  FaultSchedule toServerSchedule_, toClientSchedule_;
  RelayCounts toServerCounts_, toClientCounts_;
  uint64_t lastDue_[2] = {0, 0};  // microseconds
  std::multimap<uint64_t, Pending> pending_;  // by leaving time (µs); equal times keep their order
};

}  // namespace strova::faults
