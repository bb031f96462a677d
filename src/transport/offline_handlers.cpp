// Datagram classification and the handlers of offline datagrams, including the
// open-connection exchange and the connection-request cycle.
#include <algorithm>
#include <cstring>

#include "transport/address_text.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport {

// The offline answers in this file all go through here, so attached sinks see each one before it
// is handed to the output.
void TransportCore::SendDirect(uint32_t socketIndex, const BitPacker& datagram,
                               const PeerAddress& to) {
  if (sinks_ != nullptr) {
    for (NetEventSink* sink : *sinks_) sink->OnDirectSend(datagram.Data(), datagram.BitLength(), to);
  }
  output_->SendDatagram(socketIndex, datagram.Data(), datagram.ByteLength(), to);
}

void TransportCore::TellDirectReceive(const uint8_t* data, uint32_t length,
                                      const PeerAddress& from) {
  if (sinks_ == nullptr) return;
  for (NetEventSink* sink : *sinks_) sink->OnDirectReceive(data, length * 8, from);
}

// Takes one received datagram through the ban test, then classification, then either the offline
// handlers or the link of the entry that has this address. The ban test comes first, so a banned
// address without an established entry gets the same MSG_BANNED answer to whatever it sends and
// reaches no handler.
void TransportCore::HandleDatagram(const uint8_t* data, uint32_t length, const PeerAddress& from,
                                   uint32_t socketIndex, uint64_t nowUs) {
  if (data == nullptr || length == 0) return;
  // Bytes past 1492 are ignored from here on, for the sinks as well as for the handlers.
  length = std::min(length, kMaxDatagramBytes);
  const uint32_t nowMs = ToMilliseconds(nowUs);
  // A ban keeps new attempts out; a connection the address already has (ours, or one that
  // showed the password) goes on, whatever a stranger with the same IP did.
  PeerEntry* established = hasTable() ? Lookup(from) : nullptr;
  // An entry still in kUnverifiedConnection does not count, so a ban also stops a handshake that
  // has got no further than that.
  const bool spared = established != nullptr && established->state != kUnverifiedConnection;
  if (!spared && bans_.IsBanned(from, nowMs)) {
    TellDirectReceive(data, length, from);
    SendDirect(socketIndex, BuildGuidReply(MSG_BANNED, ownGuid_), from);
    return;
  }
  if (ClassifyDatagram(data, length) == DatagramKind::kOffline) {
    TellDirectReceive(data, length, from);
    // The limit lies above the largest pong (436) and offline message (433) that HandleOffline
    // accepts. A datagram of 437 to 512 bytes is thus merely ignored by those two cases, while 513
    // bytes bring a ban.
    if (length > kMaxOfflineDatagramBytes) {
      char text[kAddressTextCapacity];
      FormatAddressText(from, false, text, sizeof text);
      bans_.Ban(text, kOversizeBanMs, nowMs);
      return;
    }
    HandleOffline(data, length, from, socketIndex, nowUs);
    return;
  }
  // Nothing above changed the table for a connected datagram.
  PeerEntry* entry = established;
  if (entry == nullptr || length <= 2) return;
  // Marked before the link sees the data, so the entry is noted as changed even when
  // ReceiveDatagram rejects them.
  schedule_.MarkChanged(entry);
  if (!entry->link.ReceiveDatagram(data, length, nowUs, sinks_, from)) {
    const uint8_t b = data[0];
    // Handshake ids that failed the marker test end up here as well; these five are dropped
    // silently instead of being reported to the caller as modified datagrams.
    if (b != MSG_OPEN_CONNECTION_REQUEST && b != MSG_OPEN_CONNECTION_REPLY &&
        b != MSG_CONNECTION_ATTEMPT_FAILED && b != MSG_BANNED && b != MSG_INCOMPATIBLE_VERSION) {
      DeliverCode(MSG_MODIFIED_DATAGRAM, entry, from, entry->guid);
    }
  }
}

// The entry looked up here only supplies the peer index for the packet; kFromOffline still tells
// the receiver that the message did not come through the connection.
void TransportCore::HandleOffline(const uint8_t* data, uint32_t length, const PeerAddress& from,
                                  uint32_t socketIndex, uint64_t nowUs) {
  const PeerEntry* known = hasTable() ? Lookup(from) : nullptr;
  const int knownIndex = IndexOf(known);
  const uint32_t peerIndex = knownIndex < 0 ? kNoPeerIndex : static_cast<uint32_t>(knownIndex);
  switch (data[0]) {
    case MSG_UNCONNECTED_PING:
    case MSG_UNCONNECTED_PING_OPEN:
      HandleUnconnectedPing(data, length, from, socketIndex);
      break;
    case MSG_UNCONNECTED_PONG:
      // The upper bound keeps the copies inside the payload array, and the lower one keeps length
      // - kPongHeaderBytes from wrapping.
      if (length >= kPongHeaderBytes && length <= kMaxPongBytes) {
        uint8_t payload[kMaxPongBytes];
        std::memcpy(payload, data, 5);
        std::memcpy(payload + 5, data + kPongHeaderBytes, length - kPongHeaderBytes);
        // The caller gets id, time and pong data; the identifier and marker (16 + 16 bytes) are
        // cut out. A 40-byte pong becomes 5 + 3 = 8 bytes, which is 40 - 32.
        Deliver(payload, length - 32, peerIndex, from, GuidAt(data, length, 5), kFromOffline);
      }
      break;
    case MSG_OFFLINE_MESSAGE:
      // At least one byte must follow the header, so an offline message without a body is dropped.
      if (length >= kOfflineMessageHeaderBytes + 1 && length <= kMaxOfflineMessageBytes) {
        uint8_t payload[kMaxOfflineMessageBytes];
        payload[0] = data[1];
        std::memcpy(payload + 1, data + kOfflineMessageHeaderBytes,
                    length - kOfflineMessageHeaderBytes);
        // The inner code takes the place of the 34-byte header as the first byte: a 40-byte
        // datagram gives 1 + 6 = 7 bytes, which is 40 - 33.
        Deliver(payload, length - 33, peerIndex, from, GuidAt(data, length, 2), kFromOffline);
      }
      break;
    case MSG_OPEN_CONNECTION_REQUEST:
      HandleOpenConnectionRequest(data, length, from, socketIndex, nowUs);
      break;
    case MSG_OPEN_CONNECTION_REPLY:
      HandleOpenConnectionReply(data, length, from, socketIndex, nowUs);
      break;
    case MSG_CONNECTION_ATTEMPT_FAILED:
    case MSG_CONNECTION_REFUSED:
    case MSG_NO_FREE_INCOMING:
    case MSG_BANNED:
    case MSG_INVALID_PASSWORD:
    case MSG_INCOMPATIBLE_VERSION:
      HandleRefusal(data, length, from);
      break;
    default:
      break;  // no handler (MSG_CONNECTION_REQUEST among them)
  }
}

void TransportCore::HandleUnconnectedPing(const uint8_t* data, uint32_t length,
                                          const PeerAddress& from, uint32_t socketIndex) {
  // This kind of ping asks only for peers that can accept, so silence is the answer when no
  // incoming slot is free.
  if (data[0] == MSG_UNCONNECTED_PING_OPEN && (!hasTable() || !IncomingSlotFree())) return;
  uint32_t pingTime = 0;
  // One- and two-byte pings also arrive here, since they are classified without a marker; they are
  // answered with time 0.
  if (length >= 5) {
    BitPacker reader(data + 1, 4);
    reader.ReadU32(&pingTime);
  }
  {
    // Held while the pong is built, so that pointer and length belong to the same contents and
    // SetPongData cannot reset them in between. The send runs under the lock too, and with it the
    // sinks' OnDirectSend.
    platform::CriticalSectionLock hold(&pongLock_);
    SendDirect(socketIndex,
               BuildUnconnectedPong(pingTime, ownGuid_, pongData_.Data(), pongData_.ByteLength()),
               from);
  }
  const PeerEntry* known = hasTable() ? Lookup(from) : nullptr;
  DeliverCode(data[0], known, from, kUnsetGuid);
}

// A refusal counts only while a connect request to that address is pending. Erasing the request
// stops further attempts and makes a repeated refusal fall through without a second notice. Only
// the id byte is delivered, after the lock is released.
void TransportCore::HandleRefusal(const uint8_t* data, uint32_t length, const PeerAddress& from) {
  // MSG_INCOMPATIBLE_VERSION carries a version byte before the marker, which moves the identifier
  // from 17 (1 + 16) to 18.
  const uint32_t guidOffset = data[0] == MSG_INCOMPATIBLE_VERSION ? 18 : 17;
  const PeerGuid guid = GuidAt(data, length, guidOffset);
  {
    platform::CriticalSectionLock hold(&requestsLock_);
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const ConnectRequest& r) { return r.address == from; });
    if (it == requests_.end()) return;
    requests_.erase(it);
  }
  Deliver(data, 1, kNoPeerIndex, from, guid);
}

// The accepting side of the exchange. The version is checked before anything else, so a mismatch
// is answered even without a peer table. An existing entry is then looked for by identifier and
// after that by address, and a new one is made only when neither finds any.
void TransportCore::HandleOpenConnectionRequest(const uint8_t* data, uint32_t length,
                                                const PeerAddress& from, uint32_t socketIndex,
                                                uint64_t nowUs) {
  if (length < 2 || data[1] != kProtocolVersion) {
    SendDirect(socketIndex, BuildIncompatibleVersion(ownGuid_), from);
    return;
  }
  if (!hasTable()) return;
  const bool guidRead = length > 2;
  const PeerGuid guid = guidRead ? GuidAt(data, length, 2) : kUnsetGuid;
  PeerEntry* entry = nullptr;
  if (guidRead && !guid.IsUnset()) entry = table_.FindByGuid(guid);
  if (entry == nullptr) entry = Lookup(from);

  if (entry != nullptr && !entry->weInitiated) {
    // A repeated request while the entry waits for the password gets no answer (answering
    // let strangers keep their entries); a lost reply costs the requester only until the
    // entry expires, which is soon.
    if (entry->state == kConnected || entry->state == kDisconnectAfterSending ||
        entry->state == kDisconnectAfterRefusal) {
      SendDirect(socketIndex, BuildGuidReply(MSG_CONNECTION_REFUSED, ownGuid_), from);
    }
    return;
  }
  // We started this entry ourselves, so both sides are connecting at once; the reply lets the
  // other side go on without a second entry being made.
  if (entry != nullptr) {
    if (guidRead) table_.SetGuid(entry, guid);
    SendDirect(socketIndex, BuildGuidReply(MSG_OPEN_CONNECTION_REPLY, ownGuid_), from);
    return;
  }
  if (!IncomingSlotFree()) {
    SendDirect(socketIndex, BuildGuidReply(MSG_CONNECTION_REFUSED, ownGuid_), from);
    return;
  }
  bool tooEarly = false;
  PeerEntry* made = AssignPeer(from, socketIndex, nowUs, &tooEarly);
  // No answer at all here: a refusal would end the requester's attempts, while silence leaves it
  // free to try again.
  if (tooEarly) return;
  if (made == nullptr) {
    SendDirect(socketIndex, BuildGuidReply(MSG_CONNECTION_REFUSED, ownGuid_), from);
    return;
  }
  table_.SetGuid(made, guid);
  SendDirect(socketIndex, BuildGuidReply(MSG_OPEN_CONNECTION_REPLY, ownGuid_), from);
}

// The connecting side's next step: the pending request is turned into a peer entry, and the
// connection request with the password goes out as a reliable message. A reply with no pending
// request, such as a duplicate, is ignored.
void TransportCore::HandleOpenConnectionReply(const uint8_t* data, uint32_t length,
                                              const PeerAddress& from, uint32_t socketIndex,
                                              uint64_t nowUs) {
  if (!hasTable()) return;
  const PeerGuid guid = GuidAt(data, length, 17);
  ConnectRequest request;
  {
    platform::CriticalSectionLock hold(&requestsLock_);
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const ConnectRequest& r) { return r.address == from; });
    if (it == requests_.end()) return;
    // Copied before the erase, because the password is still needed after the request has left the
    // list.
    request = *it;
    requests_.erase(it);
  }
  PeerEntry* entry = Lookup(from);
  if (entry == nullptr) {
    bool tooEarly = false;
    entry = AssignPeer(from, socketIndex, nowUs, &tooEarly, true);
    // The request is already gone, so nothing would retry; unlike on the accepting side, being too
    // early is therefore reported as a failure as well.
    if (entry == nullptr) {
      uint8_t code = MSG_CONNECTION_ATTEMPT_FAILED;
      Deliver(&code, 1, kNoPeerIndex, from, guid);
      return;
    }
  }
  entry->weInitiated = true;
  table_.SetGuid(entry, guid);
  SetState(entry, kRequestedConnection);
  SendToEntry(entry, BuildConnectionRequest(ownGuid_, request.password, request.passwordLength),
              0, kReliable, 0, nowUs);
}

// Sends the open-connection requests that are due and gives up on those that have used their
// attempts. Both are collected under the lock and acted on after it is released, so Deliver and
// the sinks run without requestsLock_.
void TransportCore::RunConnectRequests(uint64_t nowUs) {
  const uint32_t nowMs = ToMilliseconds(nowUs);
  std::vector<ConnectRequest> due;
  std::vector<PeerAddress> failed;
  {
    platform::CriticalSectionLock hold(&requestsLock_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      ConnectRequest& r = *it;
      if (!IsAtOrAfter(nowMs, r.nextRequestTime)) {
        ++it;
        continue;
      }
      // Tested only when the next request falls due, so the last one still gets its full interval
      // to be answered. Counting from 0 with attempts = 2, three requests go out, and the fourth
      // due time drops the entry.
      if (r.requestsMade == r.attempts + 1 || r.address.IsUnset()) {
        if (!r.address.IsUnset() && r.action == 1) failed.push_back(r.address);
        it = requests_.erase(it);
        continue;
      }
      // Counted from now and not from the missed time, so a late pass does not lead to a burst of
      // requests.
      r.nextRequestTime = nowMs + r.intervalMs;
      ++r.requestsMade;
      due.push_back(r);
      ++it;
    }
  }
  for (const PeerAddress& address : failed) {
    uint8_t code = MSG_CONNECTION_ATTEMPT_FAILED;
    Deliver(&code, 1, kNoPeerIndex, address, kUnsetGuid);
  }
  for (const ConnectRequest& r : due) {
    const BitPacker request = BuildOpenConnectionRequest(ownGuid_);
    if (sinks_ != nullptr) {
      // Sinks are told of 16 bits, the id and version bytes, while the whole 34-byte datagram is
      // sent; SendDirect would report all 272 bits.
      for (NetEventSink* sink : *sinks_) sink->OnDirectSend(request.Data(), 16, r.address);
    }
    output_->SendDatagram(r.socketIndex, request.Data(), request.ByteLength(), r.address);
  }
}

// Keeps at most one request per address, which the handlers rely on when they erase just the first
// match. Nothing is sent here; RunConnectRequests does that once nextRequestTime is reached.
bool TransportCore::QueueConnect(const ConnectRequest& request) {
  platform::CriticalSectionLock hold(&requestsLock_);
  for (const ConnectRequest& r : requests_) {
    if (r.address == request.address) return false;
  }
  requests_.push_back(request);
  return true;
}

// Returns false once a reply or refusal has taken the request off the list; a peer entry made from
// it is not touched, and no notice is delivered.
bool TransportCore::CancelConnect(const PeerAddress& address) {
  platform::CriticalSectionLock hold(&requestsLock_);
  const auto it = std::find_if(requests_.begin(), requests_.end(),
                               [&](const ConnectRequest& r) { return r.address == address; });
  if (it == requests_.end()) return false;
  requests_.erase(it);
  return true;
}

bool TransportCore::HasConnectRequest(const PeerAddress& address) {
  platform::CriticalSectionLock hold(&requestsLock_);
  return std::any_of(requests_.begin(), requests_.end(),
                     [&](const ConnectRequest& r) { return r.address == address; });
}

size_t TransportCore::ConnectRequestCount() {
  platform::CriticalSectionLock hold(&requestsLock_);
  return requests_.size();
}

// Null or empty data leave the pong with just its header.
void TransportCore::SetPongData(const uint8_t* data, uint32_t bytes) {
  platform::CriticalSectionLock hold(&pongLock_);
  pongData_.Reset();
  if (data != nullptr && bytes > 0) pongData_.WriteBytes(data, bytes);
}

// Returns a copy, since the buffer may be reset as soon as the lock is released.
std::vector<uint8_t> TransportCore::PongData() {
  platform::CriticalSectionLock hold(&pongLock_);
  return std::vector<uint8_t>(pongData_.Data(), pongData_.Data() + pongData_.ByteLength());
}

}  // namespace strova::transport
