// Datagram classification and every handler, for datagrams from an unknown sender, from a
// connected peer and from an unverified one, with the per-peer step run in between.
//
// Input: records of [sender selector, time step in ms, u16 length, bytes].
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport {
namespace {

constexpr uint64_t kStart = 5'000'000'000ull;

struct Wire {
  PeerAddress from, to;
  std::vector<uint8_t> bytes;
};

class Node final : public CoreOutput {
 public:
  Node(std::deque<Wire>* wire, const PeerAddress& self, uint32_t seed)
      : wire_(wire), self_(self), core_(MakeGuid(seed), this, nullptr) {
    PeerAddress local[kReportedLocalAddresses];
    local[0] = self;
    core_.SetLocalAddresses(local);
    core_.SetSocketPresent(0, true);
    core_.settings().incomingLimit = 3;
    core_.OpenTable(3, kStart);
  }
  ~Node() {
    for (NetPacket* p : packets_) FreePacket(p);
  }
  static PeerGuid MakeGuid(uint32_t seed) {
    PeerGuid guid;
    for (uint32_t& w : guid.words) w = seed++;
    return guid;
  }
  void SendDatagram(uint32_t, const uint8_t* data, uint32_t bytes, const PeerAddress& to) override {
    if (wire_ != nullptr && wire_->size() < 4096) {
      wire_->push_back(Wire{self_, to, std::vector<uint8_t>(data, data + bytes)});
    }
  }
  void DeliverPacket(NetPacket* packet) override {
    // Touch every byte the packet claims, so a wrong length shows under ASan.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < packet->length; ++i) sum = sum + packet->data[i];
    packets_.push_back(packet);
  }
  TransportCore& core() { return core_; }
  const PeerAddress& self() const { return self_; }

 private:
  std::deque<Wire>* wire_;
  PeerAddress self_;
  TransportCore core_;
  std::vector<NetPacket*> packets_;
};

}  // namespace
}  // namespace strova::transport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace strova::transport;
  const PeerAddress target{0x0100000A, 1000}, peer{0x0200000A, 2000},
      stranger{0x0300000A, 3000}, unverified{0x0400000A, 4000};
  std::deque<Wire> wire;
  Node node(&wire, target, 1);
  Node friendNode(&wire, peer, 100);
  uint64_t now = kStart;

  // A real connection first, so that fuzzed datagrams also reach a connected entry.
  ConnectRequest request;
  request.address = target;
  request.nextRequestTime = ToMilliseconds(now);
  request.attempts = 3;
  request.intervalMs = 100;
  friendNode.core().QueueConnect(request);
  for (int cycle = 0; cycle < 40; ++cycle) {
    now += 1000;
    while (!wire.empty()) {
      Wire w = std::move(wire.front());
      wire.pop_front();
      Node& to = w.to == target ? node : friendNode;
      if (w.to == target || w.to == peer) {
        to.core().HandleDatagram(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), w.from, 0,
                                 now);
      }
    }
    node.core().RunCycle(now);
    friendNode.core().RunCycle(now);
  }
  const PeerEntry* connected = node.core().FindPeer(peer, true);
  if (connected == nullptr || connected->state != kConnected) std::abort();  // broken setup
  // An entry in state 6 for the unverified sender.
  const BitPacker open = BuildOpenConnectionRequest(Node::MakeGuid(300));
  now += 200'000;
  node.core().HandleDatagram(open.Data(), open.ByteLength(), unverified, 0, now);
  wire.clear();

  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t selector = data[at];
    const uint8_t step = data[at + 1];
    const uint32_t length = data[at + 2] | (static_cast<uint32_t>(data[at + 3]) << 8);
    at += 4;
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(length, size - at));
    const PeerAddress& from = (selector & 3) == 0 ? stranger
                              : (selector & 3) == 1 ? peer
                              : (selector & 3) == 2 ? unverified
                                                    : target;
    // The datagram gets its own exact-size buffer so that any read past it is caught.
    std::vector<uint8_t> datagram(data + at, data + at + take);
    at += take;
    now += static_cast<uint64_t>(step) * 1000;
    node.core().HandleDatagram(datagram.data(), take, from, 0, now);
    if (selector & 4) node.core().RunCycle(now);
    wire.clear();
  }
  node.core().RunCycle(now + 1000);
  return 0;
}
