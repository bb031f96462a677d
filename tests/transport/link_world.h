#pragma once
// Two ReliableLinks joined through the simulated network. The virtual clock jumps to the
// next delivery or to the next wake-up that either link asks for.
#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "transport/reliable_link.h"
#include "transport/simulated_network.h"

namespace strova::transport::testing {

class LinkEnd final : public LinkOutput {
 public:
  LinkEnd(SimulatedNetwork* network, const PeerAddress& self, const PeerAddress& remote)
      : network_(network), self_(self), remote_(remote) {}
  void SendLinkDatagram(const uint8_t* data, uint32_t bytes) override {
    ++datagrams;
    sendTimes.push_back(network_->now());
    if (dropped.count(datagrams) != 0) return;  // lost on purpose
    network_->Send(self_, remote_, data, bytes);
  }
  ReliableLink link;
  SinkList sinks;
  uint64_t datagrams = 0;
  std::vector<uint64_t> sendTimes;
  std::set<uint64_t> dropped;  // numbers (from 1) of datagrams that never reach the network
  const PeerAddress& self() const { return self_; }
  const PeerAddress& remote() const { return remote_; }

 private:
  SimulatedNetwork* network_;
  PeerAddress self_;
  PeerAddress remote_;
};

class LinkWorld {
 public:
  static constexpr uint64_t kStartUs = 1'000'000'000;

  explicit LinkWorld(uint64_t seed = 1, int mtu = 1492)
      : network_(seed, kStartUs),
        a_(&network_, PeerAddress{0x0100000A, 1000}, PeerAddress{0x0200000A, 2000}),
        b_(&network_, PeerAddress{0x0200000A, 2000}, PeerAddress{0x0100000A, 1000}),
        mtu_(mtu) {
    a_.link.Reset(kStartUs);
    b_.link.Reset(kStartUs);
  }

  SimulatedNetwork& network() { return network_; }
  // Gives each end its sending rules and starts both afresh.
  void SetSendModes(SendMode a, SendMode b) {
    a_.link.set_send_mode(a);
    b_.link.set_send_mode(b);
    a_.link.Reset(now());
    b_.link.Reset(now());
  }
  LinkEnd& a() { return a_; }
  LinkEnd& b() { return b_; }
  ReliableLink& linkA() { return a_.link; }
  ReliableLink& linkB() { return b_.link; }
  uint64_t now() const { return network_.now(); }
  int mtu() const { return mtu_; }
  void SetBothPaths(const PathConditions& conditions) {
    network_.SetBothPaths(a_.self(), b_.self(), conditions);
  }

  // Advances to the next event (at most `maxJumpUs` ahead), delivers what is due and
  // updates both links. False when nothing at all is pending.
  bool Step(uint64_t maxJumpUs = 1'000'000) {
    uint64_t next = std::min({network_.NextDeliveryTime(), a_.link.NextWakeTime(now()),
                              b_.link.NextWakeTime(now())});
    const bool idle = next == UINT64_MAX;
    next = std::clamp(next, now() + 1, now() + maxJumpUs);
    network_.AdvanceTo(next);
    SimulatedNetwork::Datagram datagram;
    while (network_.TakeDue(&datagram)) {
      LinkEnd& to = datagram.to == a_.self() ? a_ : b_;
      const bool parsed = to.link.ReceiveDatagram(
          datagram.bytes.data(), static_cast<uint32_t>(datagram.bytes.size()), now(), &to.sinks,
          to.remote());
      if (!parsed) ++unparsed_;
      network_.Recycle(std::move(datagram.bytes));
    }
    a_.link.Update(&a_, mtu_, now(), bandwidthLimit_, &a_.sinks, a_.remote());
    b_.link.Update(&b_, mtu_, now(), bandwidthLimit_, &b_.sinks, b_.remote());
    return !idle;
  }
  // Jumps the clock straight ahead (nothing is delivered on the way).
  void Advance(uint64_t us) { network_.AdvanceTo(now() + us); }
  void RunForUs(uint64_t us) {
    const uint64_t end = now() + us;
    while (now() < end) Step(end - now());
  }
  uint64_t unparsed() const { return unparsed_; }
  void set_bandwidth_limit(uint32_t bits) { bandwidthLimit_ = bits; }

 private:
  SimulatedNetwork network_;
  LinkEnd a_;
  LinkEnd b_;
  int mtu_;
  uint32_t bandwidthLimit_ = 0;
  uint64_t unparsed_ = 0;
};

}  // namespace strova::transport::testing
