#pragma once
// The transport's own messages inside a connection: pings, the password handshake and the
// disconnection notice.
#include <cstdint>

#include "transport/bit_packer.h"
#include "transport/peer_address.h"
#include "transport/peer_guid.h"

namespace strova::transport {

inline constexpr int kReportedLocalAddresses = 10;
inline constexpr uint32_t kConnectedPingBytes = 5;
inline constexpr uint32_t kConnectedPongBytes = 9;
inline constexpr uint32_t kConnectionRequestHeaderBytes = 33;
inline constexpr uint32_t kConnectionAcceptedBytes = 69;
inline constexpr uint32_t kNewIncomingConnectionBytes = 67;
inline constexpr uint32_t kInvalidPasswordBytes = 17;
inline constexpr uint32_t kMaxPasswordBytes = 255;

BitPacker BuildConnectedPing(uint32_t timeMs);
BitPacker BuildConnectedPong(uint32_t pingTimeMs, uint32_t nowMs);
BitPacker BuildConnectionRequest(const PeerGuid& own, const uint8_t* password, uint32_t bytes);
BitPacker BuildConnectionAccepted(const PeerAddress& requester, uint16_t requesterIndex,
                                  const PeerAddress (&local)[kReportedLocalAddresses]);
BitPacker BuildNewIncomingConnection(const PeerAddress& acceptor,
                                     const PeerAddress (&local)[kReportedLocalAddresses]);
BitPacker BuildInvalidPassword(const PeerGuid& own);
BitPacker BuildDisconnectionNotice();

// What a 14 or 17 tells: how the remote sees us and its local addresses. Fields that the
// message does not reach stay unset.
struct AddressReport {
  PeerAddress seenAddress;
  PeerAddress remoteLocal[kReportedLocalAddresses];
};
AddressReport ReadConnectionAccepted(const uint8_t* data, uint32_t bytes);
AddressReport ReadNewIncomingConnection(const uint8_t* data, uint32_t bytes);

}  // namespace strova::transport
