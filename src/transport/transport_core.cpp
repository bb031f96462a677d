#include "transport/transport_core.h"

#include <algorithm>
#include <cstring>

#include "transport/address_text.h"
#include "transport/message_ids.h"
#include "transport/wire_time.h"
#include "upnp/socket_helpers.h"

namespace strova::transport {
namespace {

class EntryOutput final : public LinkOutput {
 public:
  EntryOutput(CoreOutput* output, const PeerEntry* entry) : output_(output), entry_(entry) {}
  void SendLinkDatagram(const uint8_t* data, uint32_t bytes) override {
    output_->SendDatagram(entry_->socketIndex, data, bytes, entry_->address);
  }

 private:
  CoreOutput* output_;
  const PeerEntry* entry_;
};

}  // namespace

TransportCore::TransportCore(const PeerGuid& ownGuid, CoreOutput* output, const SinkList* sinks)
    : ownGuid_(ownGuid), output_(output), sinks_(sinks) {
  upnp::LockCreate(&tableLock_);
  upnp::LockCreate(&requestsLock_);
  upnp::LockCreate(&pongLock_);
}

TransportCore::~TransportCore() {
  CloseTable(0);
  upnp::LockDelete(&pongLock_);
  upnp::LockDelete(&requestsLock_);
  upnp::LockDelete(&tableLock_);
}

void TransportCore::OpenTable(uint16_t maxPeers, uint64_t nowUs) {
  if (table_ != nullptr || maxPeers == 0) return;
  if (settings_.incomingLimit > maxPeers) settings_.incomingLimit = maxPeers;
  table_ = std::make_unique<PeerEntry[]>(maxPeers);
  maxPeers_ = maxPeers;
  for (uint16_t i = 0; i < maxPeers; ++i) table_[i].link.Reset(nowUs);
  addressIndex_.clear();
}

void TransportCore::SetLocalAddresses(const PeerAddress (&local)[kReportedLocalAddresses]) {
  std::copy(std::begin(local), std::end(local), localAddresses_);
}

void TransportCore::SetSocketPresent(uint32_t socketIndex, bool present) {
  if (socketIndex >= 4096) return;
  if (socketPresent_.size() <= socketIndex) socketPresent_.resize(socketIndex + 1, false);
  socketPresent_[socketIndex] = present;
}

void TransportCore::CloseTable(uint64_t nowUs) {
  for (uint16_t i = 0; i < maxPeers_; ++i) {
    table_[i].inUse = false;
    table_[i].link.Reset(nowUs);
  }
  addressIndex_.clear();
  table_.reset();
  maxPeers_ = 0;
  platform::CriticalSectionLock hold(&requestsLock_);
  requests_.clear();
}

int TransportCore::IndexOf(const PeerEntry* entry) const {
  if (entry == nullptr || table_ == nullptr) return -1;
  const ptrdiff_t index = entry - table_.get();
  return (index >= 0 && index < maxPeers_) ? static_cast<int>(index) : -1;
}

PeerEntry* TransportCore::FindPeer(const PeerAddress& address, bool onlyInUse) {
  const auto it = std::lower_bound(
      addressIndex_.begin(), addressIndex_.end(), address,
      [](const IndexedAddress& a, const PeerAddress& b) { return AddressLess(a.address, b); });
  if (it != addressIndex_.end() && it->address == address && it->entryIndex < maxPeers_) {
    PeerEntry* found = &table_[it->entryIndex];
    if (found->inUse || !onlyInUse) return found;
  }
  if (onlyInUse) return nullptr;
  // Entries that were freed keep their address.
  for (uint16_t i = 0; i < maxPeers_; ++i) {
    if (table_[i].address == address) return &table_[i];
  }
  return nullptr;
}

const PeerEntry* TransportCore::FindPeerByGuid(const PeerGuid& guid) const {
  for (uint16_t i = 0; i < maxPeers_; ++i) {
    if (table_[i].inUse && table_[i].guid == guid) return &table_[i];
  }
  return nullptr;
}

uint16_t TransportCore::AddressIndexPosition(const PeerAddress& address) const {
  const auto it = std::lower_bound(
      addressIndex_.begin(), addressIndex_.end(), address,
      [](const IndexedAddress& a, const PeerAddress& b) { return AddressLess(a.address, b); });
  if (it == addressIndex_.end() || !(it->address == address)) return kNoPeerIndex;
  return static_cast<uint16_t>(it - addressIndex_.begin());
}

bool TransportCore::IsOwnAddress(const PeerAddress& address) const {
  if (address.IsUnset()) return false;
  for (const PeerAddress& local : localAddresses_) {
    if (local.IsUnset()) continue;
    if (local == address) return true;
    if (address.ip == kLoopbackIp && address.port == local.port) return true;
  }
  return !externalAddress_.IsUnset() && address == externalAddress_;
}

int TransportCore::CountInUse() const {
  int count = 0;
  for (uint16_t i = 0; i < maxPeers_; ++i) count += table_[i].inUse ? 1 : 0;
  return count;
}

int TransportCore::CountConnected() const {
  int count = 0;
  for (uint16_t i = 0; i < maxPeers_; ++i) {
    count += (table_[i].inUse && table_[i].state == kConnected) ? 1 : 0;
  }
  return count;
}

bool TransportCore::IncomingSlotFree() const {
  int incoming = 0;
  for (uint16_t i = 0; i < maxPeers_; ++i) {
    const PeerEntry& e = table_[i];
    if (e.inUse && e.state == kConnected && !e.weInitiated) ++incoming;
  }
  return incoming < settings_.incomingLimit;
}

PeerEntry* TransportCore::AssignPeer(const PeerAddress& address, uint32_t socketIndex,
                                     uint64_t nowUs, bool* tooEarly, bool outgoing) {
  *tooEarly = false;
  const uint32_t nowMs = ToMilliseconds(nowUs);
  if (!outgoing && !IsOwnAddress(address)) {
    for (uint16_t i = 0; i < maxPeers_; ++i) {
      const PeerEntry& e = table_[i];
      if (e.inUse && e.address.ip == address.ip &&
          MillisecondsBetween(e.connectionTime, nowMs) < kSameIpGapMs) {
        *tooEarly = true;
        return nullptr;
      }
    }
  }
  PeerEntry* entry = nullptr;
  for (uint16_t i = 0; i < maxPeers_ && entry == nullptr; ++i) {
    if (!table_[i].inUse) entry = &table_[i];
  }
  if (entry == nullptr && outgoing) {
    PeerEntry* oldest = nullptr;
    for (uint16_t i = 0; i < maxPeers_; ++i) {
      PeerEntry& e = table_[i];
      if (e.state != kUnverifiedConnection) continue;
      if (oldest == nullptr ||
          MillisecondsBetween(e.connectionTime, nowMs) > MillisecondsBetween(oldest->connectionTime, nowMs)) {
        oldest = &e;
      }
    }
    if (oldest != nullptr) {
      CloseImmediate(oldest->address, nowUs);
      entry = oldest;
    }
  }
  if (entry == nullptr) return nullptr;
  entry->address = address;
  entry->mtu = settings_.defaultMtu;
  entry->inUse = true;
  entry->link.set_send_mode(settings_.sendMode);
  entry->link.Reset(nowUs);
  entry->link.set_split_progress_interval(settings_.splitProgressInterval);
  entry->link.set_unreliable_timeout_us(uint64_t{settings_.unreliableTimeoutMs} * 1000);
  entry->link.set_timeout_ms(settings_.defaultTimeoutMs);
  entry->socketIndex = socketIndex;
  for (PingSample& sample : entry->pingSamples) sample = PingSample{};
  entry->nextPingSample = 0;
  entry->lowestPing = kNoPing;
  entry->nextPingTime = 0;
  entry->weInitiated = false;
  entry->seenAddress = kUnsetAddress;
  for (PeerAddress& remote : entry->remoteLocalAddresses) remote = kUnsetAddress;
  entry->connectionTime = nowMs;
  entry->lastReliableSend = nowMs;
  entry->state = kUnverifiedConnection;
  const auto it = std::lower_bound(
      addressIndex_.begin(), addressIndex_.end(), address,
      [](const IndexedAddress& a, const PeerAddress& b) { return AddressLess(a.address, b); });
  if (it == addressIndex_.end() || !(it->address == address)) {
    addressIndex_.insert(it, IndexedAddress{address, static_cast<uint32_t>(IndexOf(entry))});
  }
  return entry;
}

void TransportCore::CloseImmediate(const PeerAddress& address, uint64_t nowUs) {
  PeerEntry* entry = FindPeer(address, true);
  if (entry == nullptr) return;
  entry->inUse = false;
  entry->state = kNoState;
  entry->link.Reset(nowUs);
  const auto it = std::lower_bound(
      addressIndex_.begin(), addressIndex_.end(), address,
      [](const IndexedAddress& a, const PeerAddress& b) { return AddressLess(a.address, b); });
  if (it != addressIndex_.end() && it->address == address) addressIndex_.erase(it);
}

void TransportCore::SetConnectionMode(const PeerAddress& address, uint32_t state) {
  if (state == 0 || address.IsUnset()) return;
  PeerEntry* entry = FindPeer(address, true);
  if (entry != nullptr) entry->state = state;
}

bool TransportCore::SendToEntry(PeerEntry* entry, const BitPacker& message, uint32_t priority,
                                uint32_t reliability, uint32_t channel, uint64_t nowUs) {
  if (IsReliableClass(reliability)) entry->lastReliableSend = ToMilliseconds(nowUs);
  return entry->link.Send(message.Data(), message.BitLength(), priority, reliability, channel,
                          false, entry->mtu, nowUs);
}

bool TransportCore::SendImmediate(const uint8_t* data, uint32_t bits, uint32_t priority,
                                  uint32_t reliability, uint32_t channel, bool broadcast,
                                  bool takeData, uint64_t nowUs, const PeerAddress& address) {
  std::vector<PeerEntry*>& targets = sendTargets_;  // kept between sends
  targets.clear();
  if (!broadcast) {
    if (address.IsUnset()) return false;
    PeerEntry* entry = FindPeer(address, true);
    if (entry == nullptr || IsDisconnecting(entry->state)) return false;
    targets.push_back(entry);
  } else {
    for (uint16_t i = 0; i < maxPeers_; ++i) {
      PeerEntry& e = table_[i];
      if (e.inUse && !e.address.IsUnset() && !(e.address == address)) targets.push_back(&e);
    }
  }
  if (targets.empty()) return false;
  bool taken = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    PeerEntry* entry = targets[i];
    const bool last = i + 1 == targets.size();
    const bool take = last && takeData;
    const bool accepted =
        entry->link.Send(data, bits, priority, reliability, channel, take, entry->mtu, nowUs);
    if (take && accepted) taken = true;
    if (reliability >= kReliable && reliability <= kReliableSequenced) {
      entry->lastReliableSend = ToMilliseconds(nowUs);
    }
  }
  return taken;
}

void TransportCore::Deliver(const uint8_t* data, uint32_t bytes, uint16_t peerIndex,
                            const PeerAddress& from, const PeerGuid& guid, uint8_t origin) {
  NetPacket* packet = AllocatePacket(bytes);
  if (packet == nullptr) return;
  if (bytes > 0) std::memcpy(packet->data, data, bytes);
  packet->peerIndex = peerIndex;
  packet->sender = from;
  packet->senderGuid = guid;
  packet->origin = origin;
  output_->DeliverPacket(packet);
}

void TransportCore::DeliverCode(uint8_t code, const PeerEntry* entry, const PeerAddress& from,
                                const PeerGuid& guid) {
  const int index = IndexOf(entry);
  Deliver(&code, 1, index < 0 ? kNoPeerIndex : static_cast<uint16_t>(index), from, guid);
}

void TransportCore::DeliverMessage(PeerEntry* entry, uint8_t* data, uint32_t bits) {
  NetPacket* packet = WrapPacketData(data, bits);
  if (packet == nullptr) return;
  packet->peerIndex = static_cast<uint16_t>(IndexOf(entry));
  packet->sender = entry->address;
  packet->senderGuid = entry->guid;
  output_->DeliverPacket(packet);
}

void TransportCore::RunCycle(uint64_t nowUs) {
  RunConnectRequests(nowUs);
  for (uint16_t i = 0; i < maxPeers_; ++i) {
    PeerEntry* entry = &table_[i];
    if (!entry->inUse) continue;
    if (entry->socketIndex >= socketPresent_.size() || !socketPresent_[entry->socketIndex]) {
      continue;
    }
    StepPeer(entry, nowUs);
  }
}

void TransportCore::DeliverReceived(uint64_t nowUs) {
  for (uint16_t i = 0; i < maxPeers_; ++i) {
    PeerEntry* entry = &table_[i];
    // Every other state, and a link that died, waits for the step's own rules.
    if (!entry->inUse || entry->state != kConnected || entry->link.dead()) continue;
    uint8_t* data = nullptr;
    uint32_t bits = 0;
    while (entry->inUse && entry->link.TakeMessage(&data, &bits)) {
      if (!HandleConnectedMessage(entry, data, bits, nowUs)) break;
    }
  }
}

void TransportCore::StepPeer(PeerEntry* entry, uint64_t nowUs) {
  const uint32_t nowMs = ToMilliseconds(nowUs);
  // Keep-alive: an idle connection always has reliable data in flight every 15 s.
  if (entry->state == kConnected && entry->link.UnackedCount() == 0 &&
      MillisecondsBetween(entry->lastReliableSend, nowMs) > kKeepAliveQuietMs) {
    PingNow(entry, kReliable, nowUs);
    entry->lastReliableSend = nowMs;
  }

  EntryOutput out(output_, entry);
  entry->link.Update(&out, entry->mtu, nowUs, settings_.bandwidthLimit, sinks_, entry->address);

  bool close = entry->link.dead();
  switch (entry->state) {
    case kDisconnectAfterSending:
    case kDisconnectAfterRefusal:
      close = close || !entry->link.OutgoingDataWaiting();
      break;
    case kDisconnectAfterAcknowledging:
      close = close || !entry->link.AcknowledgementsWaiting() ||
              entry->link.AckWaitExceedsTimeout(nowUs);
      break;
    case kRequestedConnection:
    case kAcceptedRequest:
      close = close || MillisecondsBetween(entry->connectionTime, nowMs) > kConnectingLimitMs;
      break;
    case kUnverifiedConnection:
      close = close || MillisecondsBetween(entry->connectionTime, nowMs) > kUnverifiedLimitMs;
      break;
    default:
      break;
  }

  if (!close) {
    if (entry->state == kConnected &&
        (entry->nextPingTime == 0 || IsAfter(nowMs, entry->nextPingTime)) &&
        (settings_.periodicPing || entry->lowestPing == kNoPing)) {
      PingNow(entry, kUnreliable, nowUs);
      entry->nextPingTime = nowMs + kPeriodicPingMs;
      if (entry->nextPingTime == 0) entry->nextPingTime = 1;
    }
    uint8_t* data = nullptr;
    uint32_t bits = 0;
    while (entry->inUse && entry->link.TakeMessage(&data, &bits)) {
      if (!HandleConnectedMessage(entry, data, bits, nowUs)) return;
    }
    return;
  }

  switch (entry->state) {
    case kConnected:
      DeliverCode(MSG_CONNECTION_LOST, entry, entry->address, entry->guid);
      break;
    case kRequestedConnection:
      DeliverCode(MSG_CONNECTION_ATTEMPT_FAILED, entry, entry->address, entry->guid);
      break;
    case kDisconnectAfterSending:
    case kDisconnectAfterRefusal:
    case kDisconnectAfterAcknowledging:
      DeliverCode(MSG_DISCONNECTION_NOTICE, entry, entry->address, entry->guid);
      break;
    default:
      break;
  }
  CloseImmediate(entry->address, nowUs);
}

}  // namespace strova::transport
