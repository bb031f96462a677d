#pragma once
// Transport cores joined through the simulated network, stepped 1 ms at a time like the
// event thread, on a virtual clock.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "transport/message_ids.h"
#include "transport/simulated_network.h"
#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport::testing {

struct SentDatagram {
  PeerAddress to;
  std::vector<uint8_t> bytes;
  uint64_t atUs = 0;
};

class CoreNode final : public CoreOutput {
 public:
  CoreNode(SimulatedNetwork* network, const PeerAddress& address, uint32_t guidSeed)
      : network_(network), address_(address), core_(MakeGuid(guidSeed), this, &sinks_) {
    PeerAddress local[kReportedLocalAddresses];
    local[0] = address;
    core_.SetLocalAddresses(local);
    core_.SetSocketPresent(0, true);
  }
  ~CoreNode() { ClearPackets(); }

  static PeerGuid MakeGuid(uint32_t seed) {
    PeerGuid guid;
    for (int i = 0; i < 4; ++i) guid.words[i] = seed * 0x01010101u + static_cast<uint32_t>(i);
    return guid;
  }

  void SendDatagram(uint32_t, const uint8_t* data, uint32_t bytes, const PeerAddress& to) override {
    sent_.push_back(SentDatagram{to, std::vector<uint8_t>(data, data + bytes),
                                 network_ != nullptr ? network_->now() : 0});
    if (network_ != nullptr) network_->Send(address_, to, data, bytes);
  }
  void DeliverPacket(NetPacket* packet) override { packets_.push_back(packet); }

  TransportCore& core() { return core_; }
  SinkList& sinks() { return sinks_; }
  const PeerAddress& address() const { return address_; }
  std::vector<SentDatagram>& sent() { return sent_; }
  std::vector<NetPacket*>& packets() { return packets_; }

  // Packets whose first byte is `id` (from `from` when given).
  int CountPackets(uint8_t id, const PeerAddress* from = nullptr) const {
    int count = 0;
    for (const NetPacket* p : packets_) {
      if (p->length > 0 && p->data[0] == id && (from == nullptr || p->sender == *from)) ++count;
    }
    return count;
  }
  int CountSent(uint8_t firstByte) const {
    int count = 0;
    for (const SentDatagram& d : sent_) count += (!d.bytes.empty() && d.bytes[0] == firstByte);
    return count;
  }
  void ClearPackets() {
    for (NetPacket* p : packets_) FreePacket(p);
    packets_.clear();
  }
  const PeerEntry* Entry(const PeerAddress& address) { return core_.FindPeer(address, true); }
  uint32_t StateOf(const PeerAddress& address) {
    const PeerEntry* e = Entry(address);
    return e == nullptr ? kNoState : e->state;
  }

  // As the shell's Connect: queue a request due at once.
  bool Connect(const PeerAddress& to, const char* password, uint32_t attempts,
               uint32_t intervalMs, uint64_t nowUs) {
    if (core_.FindPeer(to, true) != nullptr) return false;
    ConnectRequest request;
    request.address = to;
    request.nextRequestTime = ToMilliseconds(nowUs);
    request.attempts = attempts;
    request.intervalMs = intervalMs;
    request.passwordLength = static_cast<uint8_t>(std::strlen(password));
    std::memcpy(request.password, password, request.passwordLength);
    return core_.QueueConnect(request);
  }
  void SetPassword(const char* password) {
    core_.settings().acceptPasswordLength = static_cast<uint8_t>(std::strlen(password));
    std::memcpy(core_.settings().acceptPassword, password, std::strlen(password));
  }

 private:
  SimulatedNetwork* network_;
  PeerAddress address_;
  SinkList sinks_;
  TransportCore core_;
  std::vector<SentDatagram> sent_;
  std::vector<NetPacket*> packets_;
};

class CoreWorld {
 public:
  static constexpr uint64_t kStartUs = 1'000'000'000;  // virtual clock starts at 1000 s

  explicit CoreWorld(uint64_t seed = 1) : network_(seed, kStartUs) {}

  CoreNode& AddNode(const PeerAddress& address, uint16_t maxPeers = 3, uint16_t incoming = 3) {
    nodes_.push_back(std::make_unique<CoreNode>(&network_, address,
                                                static_cast<uint32_t>(nodes_.size() + 1)));
    CoreNode& node = *nodes_.back();
    node.core().settings().incomingLimit = incoming;
    node.core().OpenTable(maxPeers, now());
    return node;
  }

  SimulatedNetwork& network() { return network_; }
  uint64_t now() const { return network_.now(); }
  uint32_t nowMs() const { return ToMilliseconds(network_.now()); }

  // One event-thread cycle on every node: read datagrams, then requests and peers.
  void Step() { StepAt(now() + 1000); }
  // As an event thread that sleeps until something is due: one cycle at the earliest of the
  // next delivery and every node's due time, on the millisecond grid the cycles above keep,
  // and not after `limitUs`. Returns the time stepped at.
  uint64_t StepWhenDue(uint64_t limitUs = UINT64_MAX) {
    uint64_t next = network_.NextDeliveryTime();
    for (auto& node : nodes_) next = std::min(next, node->core().NextDueTime(now(), now()));
    next = std::clamp(next, now() + 1, limitUs);
    StepAt(std::min((next + 999) / 1000 * 1000, limitUs));
    return now();
  }
  void StepAt(uint64_t timeUs) {
    network_.AdvanceTo(timeUs);
    SimulatedNetwork::Datagram datagram;
    while (network_.TakeDue(&datagram)) {
      for (auto& node : nodes_) {
        if (node->address() == datagram.to) {
          node->core().HandleDatagram(datagram.bytes.data(),
                                      static_cast<uint32_t>(datagram.bytes.size()),
                                      datagram.from, 0, now());
        }
      }
    }
    for (auto& node : nodes_) node->core().RunCycle(now());
  }
  void RunForMs(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) Step();
  }
  // Steps until the condition holds; false when maxMs passed first.
  bool RunUntil(const std::function<bool()>& done, uint32_t maxMs) {
    for (uint32_t i = 0; i < maxMs; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }

 private:
  SimulatedNetwork network_;
  std::vector<std::unique_ptr<CoreNode>> nodes_;
};

inline PeerAddress Address(uint8_t lastOctet, uint16_t port) {
  return PeerAddress{IpFromOctets(10, 0, 0, lastOctet), port};
}

}  // namespace strova::transport::testing
