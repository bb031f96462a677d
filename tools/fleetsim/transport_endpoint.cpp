/*
 * Runs a transport core that has no socket or clock of its own: the owner passes in datagrams and
 * the time, and the core answers through SendDatagram and DeliverPacket. Packets it delivers queue
 * up in delivered_ until DrainPackets hands them out. The owner steps the core when NextDueTime
 * says so and polls IsConnected to learn how a Connect went. Work on the peer table happens under
 * the core's table lock, while SendOffline goes past the table straight to the sender.
 */
#include "transport_endpoint.h"

#include <algorithm>
#include <cstring>

#include "peers/transport_shell.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/peer_state.h"
#include "transport/wire_time.h"

namespace strova::fleetsim {
namespace {

using transport::PeerAddress;

// The cores get a pointer to this list, so it has static lifetime and is shared by the endpoints.
const transport::SinkList kNoSinks;

// One entry: the server's connection. Probes and answers travel out of band.
constexpr uint16_t kTableEntries = 1;
// The same size the rendezvous server sets on its own transport.
constexpr int kMtu = 1200;
constexpr uint32_t kConnectAttempts = 10;
constexpr uint32_t kConnectIntervalMs = 1000;

}  // namespace

TransportEndpoint::TransportEndpoint(const transport::PeerGuid& guid, DatagramSender* sender,
                                     int socket, const PeerAddress& local, uint64_t nowUs)
    : sender_(sender), socket_(socket), local_(local), core_(guid, this, &kNoSinks) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().defaultMtu = kMtu;
  // No incoming connections: the single entry is kept for the one this machine opens itself.
  core_.settings().incomingLimit = 0;
  core_.OpenTable(kTableEntries, nowUs);
  core_.SetSocketPresent(0, true);
  // Sized for the full count the core reports; only the first slot is set, to the bound address.
  PeerAddress addresses[transport::kReportedLocalAddresses];
  addresses[0] = local;
  core_.SetLocalAddresses(addresses);
}

TransportEndpoint::~TransportEndpoint() {
  // Frees what the owner never drained. Between drains taking_ is empty, so delivered_ holds every
  // packet still owned here.
  for (transport::NetPacket* packet : delivered_) transport::FreePacket(packet);
}

// True means only that the request was queued; the connection is made, or given up, in later
// steps. False also covers an address that already has an entry.
bool TransportEndpoint::Connect(const peers::WireAddress& to, const core::Password& password,
                                uint64_t nowUs) {
  transport::ConnectRequest request;
  request.address = peers::FromWire(to);
  // Due from now on, so the first request does not wait for an interval to pass.
  request.nextRequestTime = transport::ToMilliseconds(nowUs);
  request.attempts = kConnectAttempts;
  request.intervalMs = kConnectIntervalMs;
  static_assert(core::kPasswordBytes <= transport::kMaxPasswordBytes);
  std::memcpy(request.password, password.data(), password.size());
  request.passwordLength = static_cast<uint8_t>(password.size());
  {
    // The lock covers just the look-up; QueueConnect is called after its release.
    platform::CriticalSectionLock hold(core_.tableLock());
    if (core_.FindPeer(request.address, true) != nullptr) return false;
  }
  return core_.QueueConnect(request);
}

void TransportEndpoint::Send(const peers::WireAddress& to, std::span<const uint8_t> bytes,
                             peers::Reliability reliability, uint64_t nowUs) {
  if (bytes.empty()) return;
  platform::CriticalSectionLock hold(core_.tableLock());
  // Priority 1, ordering channel 0, as the DVR simulator's messages go.
  core_.SendImmediate(bytes.data(), static_cast<uint32_t>(bytes.size()) * 8, 1,
                      static_cast<uint32_t>(reliability), 0, false, false, nowUs,
                      peers::FromWire(to));
}

// Needs no connection or table entry, so it can reach a peer the core knows nothing of. Nothing
// here resends a lost datagram.
void TransportEndpoint::SendOffline(const peers::WireAddress& to, uint8_t innerCode,
                                    std::span<const uint8_t> data) {
  const transport::BitPacker datagram = transport::BuildOfflineMessage(
      innerCode, core_.ownGuid(), data.data(), static_cast<uint32_t>(data.size()));
  sender_->SendDatagram(socket_, local_.ip, datagram.Data(), datagram.ByteLength(), to.ip, to.port);
}

void TransportEndpoint::Close(const peers::WireAddress& to, uint64_t nowUs) {
  const uint8_t notice = transport::MSG_DISCONNECTION_NOTICE;
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerAddress address = peers::FromWire(to);
  // The link copies the notice (SendImmediate's result tells only whether it kept our
  // buffer); the entry closes once the notice is acknowledged.
  core_.SendImmediate(&notice, 8, 3, transport::kReliableOrdered, 0, false, false, nowUs, address);
  core_.SetConnectionMode(address, transport::kDisconnectAfterSending);
}

void TransportEndpoint::HandleDatagram(const uint8_t* data, uint32_t length,
                                       const PeerAddress& from, uint64_t nowUs) {
  if (length == 0) return;
  platform::CriticalSectionLock hold(core_.tableLock());
  // The 0 is the socket index, the one marked present in the constructor.
  core_.HandleDatagram(data, length, from, 0, nowUs);
}

void TransportEndpoint::Step(uint64_t nowUs) {
  // The link does nothing at a time it was stepped at already.
  const uint64_t at = std::max(nowUs, lastStepUs_ + 1);
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.RunCycle(at);
  lastStepUs_ = at;
}

uint64_t TransportEndpoint::NextDueTime(uint64_t nowUs) {
  platform::CriticalSectionLock hold(core_.tableLock());
  return core_.NextDueTime(nowUs, nowUs);
}

bool TransportEndpoint::IsConnected(const peers::WireAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const transport::PeerEntry* entry = core_.FindPeer(peers::FromWire(address), true);
  // An entry alone is not enough, as it also exists while a connection is being made or closed.
  return entry != nullptr && entry->state == transport::kConnected;
}

peers::WireAddress TransportEndpoint::OwnAddressSeenBy(const peers::WireAddress& peer) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const transport::PeerEntry* entry = core_.FindPeer(peers::FromWire(peer), true);
  return entry == nullptr ? peers::WireAddress{} : peers::ToWire(entry->seenAddress);
}

// Does not look at the entry's state, unlike IsConnected; without an entry the result is a default
// guid.
peers::WireGuid TransportEndpoint::GuidOf(const peers::WireAddress& peer) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const transport::PeerEntry* entry = core_.FindPeer(peers::FromWire(peer), true);
  return entry == nullptr ? peers::WireGuid{} : peers::ToWire(entry->guid);
}

void TransportEndpoint::SendDatagram(uint32_t /*socketIndex*/, const uint8_t* data, uint32_t bytes,
                                     const PeerAddress& to) {
  sender_->SendDatagram(socket_, local_.ip, data, bytes, to.ip, to.port);
}

// Takes over the packet, which DrainPackets or the destructor frees.
void TransportEndpoint::DeliverPacket(transport::NetPacket* packet) {
  delivered_.push_back(packet);
}

void TransportEndpoint::AdjustTimeStamp(transport::NetPacket& packet) {
  // As the transport hands a time-stamped message to its caller: in the receiver's clock.
  if (packet.length < 5 || packet.data[0] != transport::MSG_TIMESTAMP) return;
  uint32_t difference = 0;
  {
    platform::CriticalSectionLock hold(core_.tableLock());
    const transport::PeerEntry* entry = core_.FindPeer(packet.sender, false);
    // Without an entry the difference stays 0 and the stamp keeps the sender's clock.
    if (entry != nullptr) difference = entry->LowestPingClockDifference();
  }
  uint32_t stamp = 0;
  std::memcpy(&stamp, packet.data + 1, 4);
  // With a difference of 200 a stamp of 1000 becomes 800. The subtraction is modulo 2^32, so it
  // also holds when either clock has wrapped.
  stamp -= difference;
  std::memcpy(packet.data + 1, &stamp, 4);
}

}  // namespace strova::fleetsim
