// Messages over a connection that the transport consumes: the password handshake, pings,
// the disconnection notice, and the rule for unverified senders.
#include <cstring>

#include "transport/address_text.h"
#include "transport/connected_message.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport {

// Handles one message that arrived over a connection and settles who owns its buffer: each path
// frees it, delivers it or passes it to a handler that does. HandlePong and
// HandleConnectionRequest only read it, so the switch frees it after them. The message must have
// at least one byte. Returns false only when the entry was closed here, so the caller must not go
// on using it.
bool TransportCore::HandleConnectedMessage(PeerEntry* entry, uint8_t* data, uint32_t bits,
                                           uint64_t nowUs) {
  const uint32_t bytes = BitsToBytes(bits);
  const uint8_t id = data[0];
  if (entry->state == kUnverifiedConnection && id != MSG_CONNECTION_REQUEST) {
    // Whoever talks before proving the password is shut out for the entry's time-out.
    FreeMessageData(data);
    char text[kAddressTextCapacity];
    FormatAddressText(entry->address, false, text, sizeof text);
    bans_.Ban(text, entry->link.timeout_ms(), ToMilliseconds(nowUs));
    CloseImmediate(entry->address, nowUs);
    return false;
  }
  switch (id) {
    case MSG_CONNECTED_PING:
      // Only the exact size is answered; other lengths are dropped. The pong echoes the sender's
      // own time, letting it measure the round trip without a shared clock.
      if (bytes == kConnectedPingBytes) {
        uint32_t pingTime = 0;
        BitPacker reader(data + 1, 4);
        reader.ReadU32(&pingTime);
        SendToEntry(entry, BuildConnectedPong(pingTime, ToMilliseconds(nowUs)), 0, kUnreliable, 0,
                    nowUs);
      }
      FreeMessageData(data);
      return true;
    case MSG_CONNECTED_PONG:
      // HandlePong reads eight bytes after the id without checking, so the size is settled here.
      if (bytes == kConnectedPongBytes) HandlePong(entry, data, nowUs);
      FreeMessageData(data);
      return true;
    case MSG_CONNECTION_REQUEST:
      HandleConnectionRequest(entry, data, bytes, nowUs);
      FreeMessageData(data);
      return true;
    case MSG_CONNECTION_ACCEPTED:
      // More than 9 bytes means that the id, address and index are all present; the address list
      // may still be incomplete.
      if (bytes > 9) {
        HandleConnectionAccepted(entry, data, bits, nowUs);
      } else {
        FreeMessageData(data);
      }
      return true;
    case MSG_NEW_INCOMING_CONNECTION:
      // A message too short to hold more than the id and address changes no state, but is still
      // delivered.
      if (bytes > 7) {
        HandleNewIncomingConnection(entry, data, bits, nowUs);
      } else {
        DeliverMessage(entry, data, bits);
      }
      return true;
    case MSG_DISCONNECTION_NOTICE:
      // The entry is not dropped at once: EntryDueTime makes it due when no acknowledgements are
      // waiting to go out.
      SetState(entry, kDisconnectAfterAcknowledging);
      FreeMessageData(data);
      return true;
    case MSG_CONNECTION_ATTEMPT_FAILED:
    case MSG_MODIFIED_DATAGRAM:
      FreeMessageData(data);  // only this side may produce these
      return true;
    default:
      if (id < kFirstCallerMessageId) {
        FreeMessageData(data);
      } else {
        DeliverMessage(entry, data, bits);
      }
      return true;
  }
}

// Tells the requester the address it is seen under, its index, and this side's local addresses.
void TransportCore::SendConnectionAccepted(PeerEntry* entry, uint64_t nowUs) {
  SendToEntry(entry,
              BuildConnectionAccepted(entry->address,
                                      static_cast<uint16_t>(AddressIndexPosition(entry->address)),
                                      localAddresses_),
              0, kReliable, 0, nowUs);
}

void TransportCore::HandleConnectionRequest(PeerEntry* entry, const uint8_t* data,
                                            uint32_t bytes, uint64_t nowUs) {
  if (entry->state != kUnverifiedConnection && entry->state != kRequestedConnection) {
    SendConnectionAccepted(entry, nowUs);
    return;
  }
  // The GUID follows the id byte and the 16-byte magic.
  const PeerGuid guid = GuidAt(data, bytes, 17);
  // Tested first because the unsigned subtraction would wrap for a shorter message. A 38-byte
  // request carries a 5-byte password.
  const uint32_t passwordBytes = bytes > kConnectionRequestHeaderBytes
                                     ? bytes - kConnectionRequestHeaderBytes
                                     : 0;
  // Lengths are compared first, so memcmp stays within both buffers. With no password configured,
  // only a request without one matches.
  const bool match =
      passwordBytes == settings_.acceptPasswordLength &&
      (passwordBytes == 0 ||
       std::memcmp(data + kConnectionRequestHeaderBytes, settings_.acceptPassword,
                   passwordBytes) == 0);
  if (match) {
    // The entry is not connected yet; that follows when the requester's
    // MSG_NEW_INCOMING_CONNECTION arrives.
    SetState(entry, kAcceptedRequest);
    table_.SetGuid(entry, guid);
    SendConnectionAccepted(entry, nowUs);
  } else {
    // The refusal is queued before the state changes. EntryDueTime then holds the entry until no
    // outgoing data waits, which gives the refusal time to leave.
    SendToEntry(entry, BuildInvalidPassword(ownGuid_), 0, kReliable, 0, nowUs);
    SetState(entry, kDisconnectAfterRefusal);
  }
}

// Takes over the buffer. Outside the two handshake states an acceptance is dropped unless the
// settings allow late ones.
void TransportCore::HandleConnectionAccepted(PeerEntry* entry, uint8_t* data, uint32_t bits,
                                             uint64_t nowUs) {
  // Kept because SetState overwrites it and the last step still depends on it.
  const uint32_t previous = entry->state;
  if (previous != kAcceptedRequest && previous != kRequestedConnection &&
      !settings_.acceptLateAcceptance) {
    FreeMessageData(data);
    return;
  }
  // Must be read before DeliverMessage, which takes the buffer.
  const AddressReport report = ReadConnectionAccepted(data, BitsToBytes(bits));
  entry->seenAddress = report.seenAddress;
  externalAddress_ = report.seenAddress;
  // Copies the full array, so addresses missing from the message replace older ones with defaults.
  std::memcpy(entry->remoteLocalAddresses, report.remoteLocal, sizeof report.remoteLocal);
  SetState(entry, kConnected);
  DeliverMessage(entry, data, bits);
  // This reply is what moves the other side from kAcceptedRequest to kConnected.
  SendToEntry(entry, BuildNewIncomingConnection(entry->address, localAddresses_), 0,
              kReliableOrdered, 0, nowUs);
  if (previous == kRequestedConnection) PingNow(entry, kUnreliable, nowUs);
}

// Completes the handshake on the accepting side. In any other state, such as already connected,
// the message is delivered and the entry stays unchanged.
void TransportCore::HandleNewIncomingConnection(PeerEntry* entry, uint8_t* data, uint32_t bits,
                                                uint64_t nowUs) {
  if (entry->state != kAcceptedRequest && entry->state != kRequestedConnection) {
    DeliverMessage(entry, data, bits);
    return;
  }
  SetState(entry, kConnected);
  // Sent at once so that a first round-trip sample arrives early.
  PingNow(entry, kUnreliable, nowUs);
  const AddressReport report = ReadNewIncomingConnection(data, BitsToBytes(bits));
  entry->seenAddress = report.seenAddress;
  externalAddress_ = report.seenAddress;
  std::memcpy(entry->remoteLocalAddresses, report.remoteLocal, sizeof report.remoteLocal);
  DeliverMessage(entry, data, bits);
}

}  // namespace strova::transport
