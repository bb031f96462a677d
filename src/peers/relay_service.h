#pragma once
// The relay on UDP sockets and a thread of its own: one socket per relay port, all waited on
// together, the pair table (RelayCore) fed what arrives and sending what it passes on.
// Linux only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peers/punch_relay.h"
#include "peers/relay_core.h"

namespace strova::peers {

struct RelayServiceOptions {
  // The dotted quad the sockets bind to; empty for every local address.
  std::string bind_host;
  // The IP the sides are told to probe (network order, as WireAddress): the relay's public
  // address. 0 takes the bind host, which must then be a single address.
  uint32_t advertised_ip = 0;
  // The relay's ports: first_port up to first_port + port_count - 1, two per pair. A
  // first_port of 0 takes port_count ports the system picks.
  uint16_t first_port = 0;
  uint32_t port_count = 0;
  RelayLimits limits;
  // After reading datagrams, the thread looks for more this long (at most 1,000 us) before it
  // sleeps. Waking a sleeping thread can take long on a busy virtual machine, which a
  // relayed round trip pays twice; the spin costs processor time while traffic flows.
  uint32_t spin_us = 0;
  // Lines for the operator, from the relay thread or from OpenPair's caller with the
  // service's lock held (so never together); must not call back into the service.
  std::function<void(std::string_view)> log;
};

struct RelayServiceCounters {
  RelayCounters relay;
  uint64_t too_long =
      0;  // longer than any datagram the transport sends (or without a sender), dropped
  uint64_t send_errors = 0;  // passed on by the table, refused by the socket
};

class RelayService : public PunchRelay {
 public:
  RelayService();
  ~RelayService() override;  // stops
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Binds every port and starts the thread. False with `error` (and nothing left open) when
  // the options are wrong or a port cannot be bound; never throws. Not while another thread
  // uses the service.
  bool Start(const RelayServiceOptions& options, std::string* error);
  // Ends the thread and closes the sockets; returns within one pass of the thread's loop.
  // Opens that come later are refused (kNoPorts).
  void Stop();

  // Thread-safe. On success the relay addresses the requester and the target are to probe,
  // and (when asked) the pair's identifier.
  RelayOpenResult Open(const RelayPairRequest& request, WireAddress* requester_side,
                       WireAddress* target_side, uint32_t* pair_id = nullptr);
  RelayOpenResult OpenPair(const RelayPairRequest& request, WireAddress* requester_side,
                           WireAddress* target_side) override {
    return Open(request, requester_side, target_side);
  }

  bool Carries(uint32_t pair_id) const;
  RelayServiceCounters Counters() const;
  size_t PairCount() const;
  // The ports bound, in order (with first_port 0, the ones the system picked).
  const std::vector<uint16_t>& ports() const { return ports_; }

 private:
  class Loop;

  std::vector<uint16_t> ports_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace strova::peers
