/*
 * Sorts raw datagrams into offline and connected ones, reads the identifiers they carry and builds
 * the offline ones field by field. ClassifyDatagram and the builders rely on the same layouts: the
 * classifier looks for the marker at the offset where a builder writes it. A change of field order
 * or size must therefore be made on both sides and in the length constants. Nothing here keeps
 * state; TransportCore does the sending and handling.
 */
#include "transport/offline_datagram.h"

#include <cstring>

#include "transport/message_ids.h"

namespace strova::transport {

bool HasOfflineMagicAt(const uint8_t* data, uint32_t length, uint32_t offset) {
  // The first test keeps the unsigned subtraction from wrapping to a huge value when the offset
  // lies past the end.
  if (length < offset || length - offset < sizeof kOfflineMagic) return false;
  return std::memcmp(data + offset, kOfflineMagic, sizeof kOfflineMagic) == 0;
}

DatagramKind ClassifyDatagram(const uint8_t* data, uint32_t length) {
  // One or two bytes pass without any marker, so handlers must check the length before reading
  // past data[0].
  if (length <= 2) return DatagramKind::kOffline;
  const uint8_t id = data[0];
  if (id >= 150 && id <= 199) return DatagramKind::kConnected;
  bool fits = false;
  switch (id) {
    case MSG_UNCONNECTED_PING:
    case MSG_UNCONNECTED_PING_OPEN:
      // Id and time take 5 bytes, then the 16-byte marker ends the datagram at exactly 21.
      fits = length == kUnconnectedPingBytes && HasOfflineMagicAt(data, length, 5);
      break;
    case MSG_UNCONNECTED_PONG:
      fits = length >= kPongHeaderBytes && HasOfflineMagicAt(data, length, 21);
      break;
    case MSG_OPEN_CONNECTION_REQUEST:
    case MSG_OFFLINE_MESSAGE:
      fits = length >= kOfflineMessageHeaderBytes && HasOfflineMagicAt(data, length, 18);
      break;
    case MSG_CONNECTION_REQUEST:
    case MSG_OPEN_CONNECTION_REPLY:
    case MSG_CONNECTION_ATTEMPT_FAILED:
    case MSG_CONNECTION_REFUSED:
    case MSG_NO_FREE_INCOMING:
    case MSG_BANNED:
      fits = length == kGuidReplyBytes && HasOfflineMagicAt(data, length, 1);
      break;
    case MSG_INCOMPATIBLE_VERSION:
      fits = length == kIncompatibleVersionBytes && HasOfflineMagicAt(data, length, 2);
      break;
    default:
      break;
  }
  // A known id with the wrong length or marker is not dropped here; it goes on as connection
  // traffic.
  return fits ? DatagramKind::kOffline : DatagramKind::kConnected;
}

PeerGuid GuidAt(const uint8_t* data, uint32_t length, uint32_t offset) {
  PeerGuid guid;
  // In a 33-byte reply read at offset 17 exactly 16 bytes are left, which just fits.
  if (length < offset || length - offset < 16) return guid;
  BitPacker reader(data + offset, 16);
  reader.ReadGuid(&guid);
  return guid;
}

BitPacker BuildUnconnectedPing(uint8_t id, uint32_t timeMs) {
  BitPacker out;
  out.WriteU8(id);
  out.WriteU32(timeMs);
  out.WriteBytes(kOfflineMagic, sizeof kOfflineMagic);
  return out;
}

BitPacker BuildUnconnectedPong(uint32_t pingTimeMs, const PeerGuid& own, const uint8_t* pongData,
                               uint32_t pongBytes) {
  BitPacker out;
  out.WriteU8(MSG_UNCONNECTED_PONG);
  out.WriteU32(pingTimeMs);
  out.WriteGuid(own);
  out.WriteBytes(kOfflineMagic, sizeof kOfflineMagic);
  // HandleOffline ignores pongs over 436 bytes, so with the 37-byte header at most 399 bytes of
  // data get through.
  if (pongData != nullptr && pongBytes > 0) out.WriteBytes(pongData, pongBytes);
  return out;
}

BitPacker BuildOpenConnectionRequest(const PeerGuid& own, uint8_t version) {
  BitPacker out;
  out.WriteU8(MSG_OPEN_CONNECTION_REQUEST);
  out.WriteU8(version);
  out.WriteGuid(own);
  out.WriteBytes(kOfflineMagic, sizeof kOfflineMagic);
  return out;
}

BitPacker BuildGuidReply(uint8_t id, const PeerGuid& own) {
  BitPacker out;
  out.WriteU8(id);
  out.WriteBytes(kOfflineMagic, sizeof kOfflineMagic);
  out.WriteGuid(own);
  return out;
}

BitPacker BuildIncompatibleVersion(const PeerGuid& own) {
  BitPacker out;
  out.WriteU8(MSG_INCOMPATIBLE_VERSION);
  out.WriteU8(kProtocolVersion);
  out.WriteBytes(kOfflineMagic, sizeof kOfflineMagic);
  out.WriteGuid(own);
  return out;
}

BitPacker BuildOfflineMessage(uint8_t innerCode, const PeerGuid& own, const uint8_t* data,
                              uint32_t bytes) {
  BitPacker out;
  out.WriteU8(MSG_OFFLINE_MESSAGE);
  out.WriteU8(innerCode);
  out.WriteGuid(own);
  out.WriteBytes(kOfflineMagic, sizeof kOfflineMagic);
  if (data != nullptr && bytes > 0) out.WriteBytes(data, bytes);
  return out;
}

}  // namespace strova::transport
