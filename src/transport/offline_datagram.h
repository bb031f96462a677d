#pragma once
// Datagrams sent straight to the socket, outside any connection, and the test by length and
// marker that tells them from connected traffic.
#include <cstdint>

#include "transport/bit_packer.h"
#include "transport/peer_guid.h"

namespace strova::transport {

inline constexpr uint8_t kOfflineMagic[16] = {0x00, 0xFF, 0x00, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE,
                                              0xFD, 0xFD, 0xFD, 0xFD, 0x78, 0x56, 0x34, 0x12};
inline constexpr uint32_t kMaxDatagramBytes = 1492;
// An offline datagram longer than this bans its sender.
inline constexpr uint32_t kMaxOfflineDatagramBytes = 512;

inline constexpr uint32_t kUnconnectedPingBytes = 21;
inline constexpr uint32_t kPongHeaderBytes = 37;
inline constexpr uint32_t kMaxPongBytes = 436;
inline constexpr uint32_t kOpenConnectionRequestBytes = 34;
inline constexpr uint32_t kGuidReplyBytes = 33;
inline constexpr uint32_t kIncompatibleVersionBytes = 34;
inline constexpr uint32_t kOfflineMessageHeaderBytes = 34;
inline constexpr uint32_t kMaxOfflineMessageBytes = 433;

enum class DatagramKind {
  kOffline,    // passed the length and marker test, or is one or two bytes long
  kConnected,  // belongs to a connection (or to nobody)
};

DatagramKind ClassifyDatagram(const uint8_t* data, uint32_t length);
bool HasOfflineMagicAt(const uint8_t* data, uint32_t length, uint32_t offset);
// The 16 bytes at `offset`, or the unset identifier when the datagram is too short.
PeerGuid GuidAt(const uint8_t* data, uint32_t length, uint32_t offset);

// Builders; the identifier written is the sender's own.
BitPacker BuildUnconnectedPing(uint8_t id, uint32_t timeMs);
BitPacker BuildUnconnectedPong(uint32_t pingTimeMs, const PeerGuid& own, const uint8_t* pongData,
                               uint32_t pongBytes);
BitPacker BuildOpenConnectionRequest(const PeerGuid& own, uint8_t version = 4);
// The 33-byte layout of 10, 15, 16, 18 and 22: id, marker, identifier.
BitPacker BuildGuidReply(uint8_t id, const PeerGuid& own);
BitPacker BuildIncompatibleVersion(const PeerGuid& own);
BitPacker BuildOfflineMessage(uint8_t innerCode, const PeerGuid& own, const uint8_t* data,
                              uint32_t bytes);

}  // namespace strova::transport
