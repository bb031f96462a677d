#pragma once
// A UDP endpoint of the transport: IPv4 in network order, port in host order.
#include <cstdint>

namespace strova::transport {

struct PeerAddress {
  uint32_t ip = 0xFFFFFFFFu;  // network byte order, as the dotted-text parser gives it
  uint16_t port = 0xFFFF;     // host byte order

  bool IsUnset() const { return ip == 0xFFFFFFFFu && port == 0xFFFF; }
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// All ones: the address that means "none".
inline constexpr PeerAddress kUnsetAddress{};

// Sort order of the transport: the ip field as an unsigned number, then the port.
inline bool AddressLess(const PeerAddress& a, const PeerAddress& b) {
  return a.ip != b.ip ? a.ip < b.ip : a.port < b.port;
}

// The ip field from dotted octets a.b.c.d (memory order a, b, c, d).
inline uint32_t IpFromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) |
         (static_cast<uint32_t>(c) << 16) | (static_cast<uint32_t>(d) << 24);
}

inline constexpr uint32_t kLoopbackIp = 0x0100007Fu;  // 127.0.0.1

}  // namespace strova::transport
