#pragma once

#include <cstdint>
#include <cstring>

// Little-endian integers and network-order IPv4 addresses at fixed offsets of a message.
// The callers check the message length before they touch an offset.
namespace strova::dvr {

inline void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

inline void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutU64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

inline uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

inline uint64_t GetU64(const uint8_t* at) {
  return static_cast<uint64_t>(GetU32(at)) | (static_cast<uint64_t>(GetU32(at + 4)) << 32);
}

// An IPv4 address is kept as the socket library keeps it: its bytes in memory are the
// dotted quad in order, which is also its order on the wire.
inline void PutIpv4(uint8_t* at, uint32_t network_order_ip) {
  std::memcpy(at, &network_order_ip, 4);
}

inline uint32_t GetIpv4(const uint8_t* at) {
  uint32_t ip;
  std::memcpy(&ip, at, 4);
  return ip;
}

}  // namespace strova::dvr
