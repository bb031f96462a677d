#pragma once
// One received message or event, owned by its receiver until released.
#include <cstdint>

#include "transport/peer_address.h"
#include "transport/peer_guid.h"

namespace strova::transport {

inline constexpr uint32_t kNoPeerIndex = 0xFFFFFFFFu;

// Where a packet came from: only connected peers have shown the password, so a receiver
// must not take an out-of-band datagram for a message of a connection.
enum PacketOrigin : uint8_t {
  kFromConnection = 0,  // a connection's message, or the transport's notice about one
  kFromOffline = 1,     // an out-of-band datagram (offline message, pong) from anyone
  kFromLocal = 2,       // injected by this process (SendToSelf, InjectPacket)
};

struct NetPacket {
  uint32_t peerIndex = kNoPeerIndex;
  PeerAddress sender;
  PeerGuid senderGuid;
  uint32_t length = 0;
  uint32_t bitLength = 0;
  uint8_t* data = nullptr;
  uint8_t ownsSeparateData = 0;
  uint8_t origin = kFromConnection;
};

// A packet with room for `length` bytes right behind the record (zero-filled); length and
// bit length set, unset sender and identifier. Null when memory runs out.
NetPacket* AllocatePacket(uint32_t length);
// A packet that takes over `data` (allocated with AllocateMessageData). Null when memory
// runs out; the data are then freed.
NetPacket* WrapPacketData(uint8_t* data, uint32_t bitLength);
// Frees the record and, when it owns separate data, the data.
void FreePacket(NetPacket* packet);

// Message buffers passed between the caller and the transport (SendTakingBuffer, wrapped
// packets) come from here.
uint8_t* AllocateMessageData(uint32_t bytes);
void FreeMessageData(uint8_t* data);

inline uint32_t BitsToBytes(uint32_t bits) { return static_cast<uint32_t>((bits + 7ull) / 8); }

}  // namespace strova::transport
