/*
 * Builds and reads the messages that two peers exchange inside a connection. Each builder writes
 * an id byte and then its fields into a new BitPacker, which is returned to the caller for
 * sending. The two readers share ReadReport and differ only in where the list of local addresses
 * begins.
 */
#include "transport/connected_message.h"

#include "transport/message_ids.h"
#include "transport/offline_datagram.h"

namespace strova::transport {
namespace {

// Uses two readers: one for the address after the id byte, one that jumps to the list at
// listOffset, given in bytes. A message cut short yields the addresses that were complete and
// defaults for the rest.
AddressReport ReadReport(const uint8_t* data, uint32_t bytes, uint32_t listOffset) {
  AddressReport report;
  BitPacker reader(data, bytes);
  if (!reader.SkipBits(8) || !reader.ReadAddress(&report.seenAddress)) return report;
  BitPacker list(data, bytes);
  if (!list.SkipBits(listOffset * 8)) return report;
  for (PeerAddress& address : report.remoteLocal) {
    PeerAddress read;
    if (!list.ReadAddress(&read)) break;
    address = read;
  }
  return report;
}

}  // namespace

BitPacker BuildConnectedPing(uint32_t timeMs) {
  BitPacker out;
  out.WriteU8(MSG_CONNECTED_PING);
  out.WriteU32(timeMs);
  return out;
}

BitPacker BuildConnectedPong(uint32_t pingTimeMs, uint32_t nowMs) {
  BitPacker out;
  out.WriteU8(MSG_CONNECTED_PONG);
  out.WriteU32(pingTimeMs);
  out.WriteU32(nowMs);
  return out;
}

BitPacker BuildConnectionRequest(const PeerGuid& own, const uint8_t* password, uint32_t bytes) {
  BitPacker out;
  out.WriteU8(MSG_CONNECTION_REQUEST);
  out.WriteBytes(kOfflineMagic, sizeof kOfflineMagic);
  out.WriteGuid(own);
  // The password has no length field: the receiver takes everything after the fixed header as the
  // password.
  if (password != nullptr && bytes > 0) out.WriteBytes(password, bytes);
  return out;
}

BitPacker BuildConnectionAccepted(const PeerAddress& requester, uint16_t requesterIndex,
                                  const PeerAddress (&local)[kReportedLocalAddresses]) {
  BitPacker out;
  out.WriteU8(MSG_CONNECTION_ACCEPTED);
  out.WriteAddress(requester);
  out.WriteU16(requesterIndex);
  for (const PeerAddress& address : local) out.WriteAddress(address);
  return out;
}

BitPacker BuildNewIncomingConnection(const PeerAddress& acceptor,
                                     const PeerAddress (&local)[kReportedLocalAddresses]) {
  BitPacker out;
  out.WriteU8(MSG_NEW_INCOMING_CONNECTION);
  out.WriteAddress(acceptor);
  for (const PeerAddress& address : local) out.WriteAddress(address);
  return out;
}

BitPacker BuildInvalidPassword(const PeerGuid& own) {
  BitPacker out;
  out.WriteU8(MSG_INVALID_PASSWORD);
  out.WriteGuid(own);
  return out;
}

BitPacker BuildDisconnectionNotice() {
  BitPacker out;
  out.WriteU8(MSG_DISCONNECTION_NOTICE);
  return out;
}

AddressReport ReadConnectionAccepted(const uint8_t* data, uint32_t bytes) {
  // The list follows the id (1 byte), the address (6) and the index (2).
  return ReadReport(data, bytes, 9);
}

AddressReport ReadNewIncomingConnection(const uint8_t* data, uint32_t bytes) {
  // There is no index here, so the list follows the id and address directly: 1 + 6.
  return ReadReport(data, bytes, 7);
}

}  // namespace strova::transport
