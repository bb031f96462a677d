/*
 * Peers live in table_, and schedule_ knows which of them need attention. RunCycle takes those,
 * StepPeer runs the link, the time-outs and the received messages of each, and AfterStep plans its
 * next visit. DeliverReceived hands over messages between cycles without a full step. Code that
 * changes an entry must mark it in schedule_, or the change waits until the entry's next due time.
 * Packets for the application and datagrams for the sockets both leave through output_.
 */
#include "transport/transport_core.h"

#include <algorithm>
#include <cstring>

#include "transport/address_text.h"
#include "transport/message_ids.h"
#include "transport/wire_time.h"
#include "upnp/socket_helpers.h"

namespace strova::transport {
namespace {

// Adds the entry's socket and address to what the link sends. It borrows both pointers, so it must
// not outlive the entry or the output.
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
  // Must come before the locks are deleted, since CloseTable takes requestsLock_.
  CloseTable(0);
  upnp::LockDelete(&pongLock_);
  upnp::LockDelete(&requestsLock_);
  upnp::LockDelete(&tableLock_);
}

void TransportCore::OpenTable(uint32_t maxPeers, uint64_t nowUs) {
  (void)nowUs;
  // An open table is left as it is, so a different size needs CloseTable first.
  if (maxPeers_ != 0 || maxPeers == 0) return;
  // The setting itself is lowered, and CloseTable does not raise it again.
  if (settings_.incomingLimit > maxPeers) settings_.incomingLimit = maxPeers;
  table_.Open(maxPeers);
  maxPeers_ = maxPeers;
  incomingConnected_ = 0;
  recentAssignments_.clear();
  recentByIp_.clear();
  schedule_.Clear();
}

void TransportCore::SetLocalAddresses(const PeerAddress (&local)[kReportedLocalAddresses]) {
  std::copy(std::begin(local), std::end(local), localAddresses_);
}

void TransportCore::SetSocketPresent(uint32_t socketIndex, bool present) {
  if (socketIndex >= 4096) return;
  if (socketPresent_.size() <= socketIndex) socketPresent_.resize(socketIndex + 1, false);
  // Compared before the new value is stored. A change marks all entries in use, because RunCycle
  // leaves those of an absent socket without a due time and nothing else would wake them.
  if (socketPresent_[socketIndex] != present) allChanged_ = true;
  socketPresent_[socketIndex] = present;
}

void TransportCore::CloseTable(uint64_t nowUs) {
  (void)nowUs;
  table_.Close();
  schedule_.Clear();
  std::vector<uint32_t>().swap(stepWork_);
  recentAssignments_.clear();
  recentByIp_.clear();
  incomingConnected_ = 0;
  maxPeers_ = 0;
  // Held only for the requests; the table above is cleared without taking this lock.
  platform::CriticalSectionLock hold(&requestsLock_);
  requests_.clear();
}

PeerEntry* TransportCore::entry(uint32_t index) {
  PeerEntry* found = table_.at(index);
  // The caller may alter the entry through the pointer, so it is marked in advance. A call that
  // only reads costs a step as well.
  if (found != nullptr) schedule_.MarkChanged(found);
  return found;
}

int TransportCore::IndexOf(const PeerEntry* entry) const {
  // The table must hold this very pointer at its index, so an entry from elsewhere gives -1 and
  // not another peer's index.
  if (entry == nullptr || table_.at(entry->index) != entry) return -1;
  return static_cast<int>(entry->index);
}

PeerEntry* TransportCore::FindPeer(const PeerAddress& address, bool onlyInUse) {
  PeerEntry* found = table_.Find(address);
  if (found == nullptr && !onlyInUse) {
    // Entries that were freed keep their address.
    for (uint32_t i = 0; i < table_.made() && found == nullptr; ++i) {
      if (table_.at(i)->address == address) found = table_.at(i);
    }
  }
  if (found != nullptr) schedule_.MarkChanged(found);
  return found;
}

const PeerEntry* TransportCore::FindPeerByGuid(const PeerGuid& guid) {
  return table_.FindByGuid(guid);
}

uint32_t TransportCore::AddressIndexPosition(const PeerAddress& address) const {
  return table_.Rank(address);
}

bool TransportCore::IsOwnAddress(const PeerAddress& address) const {
  if (address.IsUnset()) return false;
  for (const PeerAddress& local : localAddresses_) {
    if (local.IsUnset()) continue;
    if (local == address) return true;
    // A loopback address is our own if its port matches that of a known local address.
    if (address.ip == kLoopbackIp && address.port == local.port) return true;
  }
  return !externalAddress_.IsUnset() && address == externalAddress_;
}

int TransportCore::CountInUse() const { return static_cast<int>(table_.inUse()); }

int TransportCore::CountConnected() const {
  int count = 0;
  for (uint32_t i = 0; i < table_.made(); ++i) {
    const PeerEntry* e = table_.at(i);
    count += (e->inUse && e->state == kConnected) ? 1 : 0;
  }
  return count;
}

bool TransportCore::IncomingSlotFree() const {
  return incomingConnected_ < settings_.incomingLimit;
}

void TransportCore::SetState(PeerEntry* entry, uint32_t state) {
  // A new state can change whether the entry counts as incoming, so code that writes state
  // directly has to call RecountIncoming itself, as CloseImmediate does.
  entry->state = state;
  RecountIncoming(entry);
}

void TransportCore::RecountIncoming(PeerEntry* entry) {
  const bool counts = entry->inUse && entry->state == kConnected && !entry->weInitiated;
  // countedIncoming remembers whether this entry is in the total, so repeated calls do not count
  // it twice, and a freed entry is taken out once.
  if (counts == entry->countedIncoming) return;
  entry->countedIncoming = counts;
  if (counts) {
    ++incomingConnected_;
  } else {
    --incomingConnected_;
  }
}

// Returns null with *tooEarly set when an entry for the same ip was made less than kSameIpGapMs
// ago, and null with it clear when no slot could be had. Outgoing connections and our own
// addresses are exempt from the gap.
PeerEntry* TransportCore::AssignPeer(const PeerAddress& address, uint32_t socketIndex,
                                     uint64_t nowUs, bool* tooEarly, bool outgoing) {
  *tooEarly = false;
  const uint32_t nowMs = ToMilliseconds(nowUs);
  // Assignments are appended in time order, so the loop can stop at the first one still inside the
  // gap.
  while (!recentAssignments_.empty() &&
         MillisecondsBetween(recentAssignments_.front().atMs, nowMs) >= kSameIpGapMs) {
    const RecentAssignment& old = recentAssignments_.front();
    const auto [first, last] = recentByIp_.equal_range(old.ip);
    for (auto it = first; it != last; ++it) {
      // Several assignments may share an ip; the index picks the record that belongs to the one
      // expiring.
      if (it->second == old.index) {
        recentByIp_.erase(it);
        break;
      }
    }
    recentAssignments_.pop_front();
  }
  if (!outgoing && !IsOwnAddress(address)) {
    // Only an entry made within the gap can be younger than it.
    const auto [first, last] = recentByIp_.equal_range(address.ip);
    for (auto it = first; it != last; ++it) {
      const PeerEntry* e = table_.at(it->second);
      // The slot may have been freed or given to another ip since it was recorded, so the entry
      // itself is checked again.
      if (e->inUse && e->address.ip == address.ip &&
          MillisecondsBetween(e->connectionTime, nowMs) < kSameIpGapMs) {
        *tooEarly = true;
        return nullptr;
      }
    }
  }
  PeerEntry* entry = table_.LowestFree();
  // Only an outgoing connection may push another out of a full table, and only one still
  // unverified; the oldest of those gives way.
  if (entry == nullptr && outgoing && table_.inUse() == table_.capacity()) {
    PeerEntry* oldest = nullptr;
    for (uint32_t i = 0; i < table_.made(); ++i) {
      PeerEntry& e = *table_.at(i);
      if (e.state != kUnverifiedConnection) continue;
      // Compares elapsed times rather than the raw 32-bit stamps, whose order breaks when the
      // millisecond count wraps.
      if (oldest == nullptr ||
          MillisecondsBetween(e.connectionTime, nowMs) > MillisecondsBetween(oldest->connectionTime, nowMs)) {
        oldest = &e;
      }
    }
    if (oldest != nullptr) {
      CloseImmediate(oldest->address, nowUs);
      entry = table_.LowestFree();
    }
  }
  if (entry == nullptr) return nullptr;
  entry->address = address;
  entry->mtu = settings_.defaultMtu;
  entry->link.set_send_mode(settings_.sendMode);
  entry->link.Reset(nowUs);
  entry->link.set_split_progress_interval(settings_.splitProgressInterval);
  // Widened before multiplying: 5,000,000 ms are 5,000,000,000 microseconds, more than 32 bits
  // hold.
  entry->link.set_unreliable_timeout_us(uint64_t{settings_.unreliableTimeoutMs} * 1000);
  entry->link.set_timeout_ms(settings_.defaultTimeoutMs);
  entry->socketIndex = socketIndex;
  // Slots are reused, so what the previous peer left in the fields has to be cleared here.
  for (PingSample& sample : entry->pingSamples) sample = PingSample{};
  entry->nextPingSample = 0;
  entry->lowestPing = kNoPing;
  // Zero means that no ping is planned yet, and StepPeer then pings as soon as the entry is
  // connected.
  entry->nextPingTime = 0;
  entry->weInitiated = false;
  entry->seenAddress = kUnsetAddress;
  for (PeerAddress& remote : entry->remoteLocalAddresses) remote = kUnsetAddress;
  entry->connectionTime = nowMs;
  entry->lastReliableSend = nowMs;
  entry->state = kUnverifiedConnection;
  table_.Enter(entry);
  RecountIncoming(entry);
  recentAssignments_.push_back(RecentAssignment{address.ip, nowMs, entry->index});
  // Goes with the record pushed above; the expiry loop at the top removes the two together.
  recentByIp_.emplace(address.ip, entry->index);
  schedule_.MarkChanged(entry);
  return entry;
}

// Frees the entry without telling the application or the peer; StepPeer delivers its notice before
// calling this. An unknown address is ignored.
void TransportCore::CloseImmediate(const PeerAddress& address, uint64_t nowUs) {
  PeerEntry* entry = Lookup(address);
  if (entry == nullptr) return;
  table_.Leave(entry);
  entry->state = kNoState;
  // Runs after Leave and the new state, so that an incoming connection drops out of the total and
  // its place is free again.
  RecountIncoming(entry);
  entry->link.Reset(nowUs);
  schedule_.Forget(entry);
}

void TransportCore::SetConnectionMode(const PeerAddress& address, uint32_t state) {
  if (state == 0 || address.IsUnset()) return;
  PeerEntry* entry = Lookup(address);
  if (entry == nullptr) return;
  SetState(entry, state);
  schedule_.MarkChanged(entry);
}

bool TransportCore::SendToEntry(PeerEntry* entry, const BitPacker& message, uint32_t priority,
                                uint32_t reliability, uint32_t channel, uint64_t nowUs) {
  if (IsReliableClass(reliability)) entry->lastReliableSend = ToMilliseconds(nowUs);
  schedule_.MarkChanged(entry);
  return entry->link.Send(message.Data(), message.BitLength(), priority, reliability, channel,
                          false, entry->mtu, nowUs);
}

// The result tells who owns `data`, not whether it was sent: true means a link took the buffer
// over. With false the caller still owns it, whether copies were sent or nothing was. In a
// broadcast, `address` names the peer to leave out.
bool TransportCore::SendImmediate(const uint8_t* data, uint32_t bits, uint32_t priority,
                                  uint32_t reliability, uint32_t channel, bool broadcast,
                                  bool takeData, uint64_t nowUs, const PeerAddress& address) {
  std::vector<PeerEntry*>& targets = sendTargets_;  // kept between sends
  targets.clear();
  if (!broadcast) {
    if (address.IsUnset()) return false;
    PeerEntry* entry = Lookup(address);
    if (entry == nullptr || IsDisconnecting(entry->state)) return false;
    targets.push_back(entry);
  } else {
    for (uint32_t i = 0; i < table_.made(); ++i) {
      PeerEntry& e = *table_.at(i);
      if (e.inUse && !e.address.IsUnset() && !(e.address == address)) targets.push_back(&e);
    }
  }
  if (targets.empty()) return false;
  bool taken = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    PeerEntry* entry = targets[i];
    schedule_.MarkChanged(entry);
    const bool last = i + 1 == targets.size();
    // Every target before the last still has to be copied from the buffer, so only the last may
    // take it: with three targets, two copy and the third takes.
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

void TransportCore::Deliver(const uint8_t* data, uint32_t bytes, uint32_t peerIndex,
                            const PeerAddress& from, const PeerGuid& guid, uint8_t origin) {
  NetPacket* packet = AllocatePacket(bytes);
  if (packet == nullptr) return;
  // With no bytes `data` may be null, which memcpy does not permit.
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
  // An entry that is null or not in the table is reported as kNoPeerIndex, not as -1 turned
  // unsigned.
  Deliver(&code, 1, index < 0 ? kNoPeerIndex : static_cast<uint32_t>(index), from, guid);
}

void TransportCore::DeliverMessage(PeerEntry* entry, uint8_t* data, uint32_t bits) {
  NetPacket* packet = WrapPacketData(data, bits);
  if (packet == nullptr) return;
  packet->peerIndex = static_cast<uint32_t>(IndexOf(entry));
  packet->sender = entry->address;
  packet->senderGuid = entry->guid;
  output_->DeliverPacket(packet);
}

void TransportCore::MarkAllChangedIfNeeded() {
  if (!allChanged_) return;
  // Cleared before the loop, so one change of the sockets marks the entries once.
  allChanged_ = false;
  for (uint32_t i = 0; i < table_.made(); ++i) {
    PeerEntry* e = table_.at(i);
    if (e->inUse) schedule_.MarkChanged(e);
  }
}

void TransportCore::RunCycle(uint64_t nowUs) {
  // Runs before TakeDue, so entries marked while the requests are handled are stepped in this same
  // cycle.
  RunConnectRequests(nowUs);
  MarkAllChangedIfNeeded();
  // Entries nothing happened to and nothing is due for would do nothing in their step.
  std::vector<uint32_t>& work = stepWork_;
  schedule_.TakeDue(nowUs, table_, &work);
  for (uint32_t index : work) {
    PeerEntry* entry = table_.at(index);
    // The index may belong to an entry that was freed after it was listed, or by an earlier step
    // in this loop.
    if (!entry->inUse) continue;
    // An entry of a socket that is gone waits, unscheduled, until the sockets change.
    if (!SocketPresent(entry->socketIndex)) continue;
    StepPeer(entry, nowUs);
    AfterStep(entry, nowUs);
  }
}

void TransportCore::AfterStep(PeerEntry* entry, uint64_t nowUs) {
  if (!entry->inUse) return;
  // What the step itself sent or changed is in the entry's state now, so its due time is
  // exact: a mark it made for itself need not cost another step. (Its index may stay in the
  // changed list; TakeDue passes over it.)
  StepSchedule::Unlist(entry);
  const ReliableLink& link = entry->link;
  // Owed acknowledgements go with the next cycle whatever the shell's due time says.
  if (link.dead() || link.MessagesWaiting() || link.AcknowledgementsWaiting()) {
    // These cannot wait for a due time, so the entry is listed for the very next cycle.
    schedule_.MarkChanged(entry);
    return;
  }
  const uint64_t due = EntryDueTime(*entry, nowUs, nowUs);
  // A rule already due also goes to the changed list; only later times enter the heap.
  if (due <= nowUs) {
    schedule_.MarkChanged(entry);
  } else {
    schedule_.ScheduleAt(entry, due);
  }
}

void TransportCore::DeliverReceived(uint64_t nowUs) {
  MarkAllChangedIfNeeded();
  // Only entries that something happened to since their step have anything received; they
  // stay listed for the step.
  schedule_.SortChanged();
  // The list can grow while messages are handled. Reading it by position up to a count taken
  // beforehand survives a reallocation and leaves the newcomers to the next call.
  const size_t count = schedule_.changed().size();
  for (size_t k = 0; k < count; ++k) {
    PeerEntry* entry = table_.at(schedule_.changed()[k]);
    // Every other state, and a link that died, waits for the step's own rules.
    if (!entry->inUse || entry->state != kConnected || entry->link.dead()) continue;
    uint8_t* data = nullptr;
    uint32_t bits = 0;
    // Handling a message may close the entry, so inUse is tested before each one is taken.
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
    // Queued before Update below, so the same step can already send it.
    PingNow(entry, kReliable, nowUs);
    entry->lastReliableSend = nowMs;
  }

  EntryOutput out(output_, entry);
  entry->link.Update(&out, entry->mtu, nowUs, settings_.bandwidthLimit, sinks_, entry->address);

  // A dead link ends the connection in every state; the cases below add the reasons of their own
  // state.
  bool close = entry->link.dead();
  switch (entry->state) {
    case kDisconnectAfterSending:
    case kDisconnectAfterRefusal:
      // Stays open until the link has nothing left to send, so the last messages can still go out.
      close = close || !entry->link.OutgoingDataWaiting();
      break;
    case kDisconnectAfterAcknowledging:
      // Ends once no acknowledgement is awaited any more, or when the wait has exceeded the link's
      // timeout.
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
    // With periodicPing off, pings go on only until a first one has been measured and lowestPing
    // is set.
    if (entry->state == kConnected &&
        (entry->nextPingTime == 0 || IsAfter(nowMs, entry->nextPingTime)) &&
        (settings_.periodicPing || entry->lowestPing == kNoPing)) {
      PingNow(entry, kUnreliable, nowUs);
      entry->nextPingTime = nowMs + kPeriodicPingMs;
      // Zero is kept for "not planned", so a sum that wraps to exactly 0 becomes 1, a millisecond
      // later.
      if (entry->nextPingTime == 0) entry->nextPingTime = 1;
    }
    uint8_t* data = nullptr;
    uint32_t bits = 0;
    while (entry->inUse && entry->link.TakeMessage(&data, &bits)) {
      // False ends the step at once, and the entry is not touched again here.
      if (!HandleConnectedMessage(entry, data, bits, nowUs)) return;
    }
    return;
  }

  // Must precede CloseImmediate, which overwrites the state that selects the notice. An entry that
  // was unverified or had only accepted a request goes without one, as the application is not told
  // of it here.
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
