#pragma once

#include <cstdint>

#include "dvr/wire_bytes.h"
#include "dvr/wire_types.h"

// Identifier and address fields shared by the server and hole-punching messages.
namespace strova::dvr {

inline void PutGuid(uint8_t* at, const WireGuid& guid) {
  for (int i = 0; i < 4; ++i) PutU32(at + 4 * i, guid.words[i]);
}

inline WireGuid GetGuid(const uint8_t* at) {
  WireGuid guid;
  for (int i = 0; i < 4; ++i) guid.words[i] = GetU32(at + 4 * i);
  return guid;
}

// The 6-byte address of the hole-punching messages: the complemented IPv4 bytes, then the
// little-endian port.
inline void PutPunchAddress(uint8_t* at, const WireAddress& address) {
  PutIpv4(at, ~address.ip);
  PutU16(at + 4, address.port);
}

inline WireAddress GetPunchAddress(const uint8_t* at) {
  return WireAddress{~GetIpv4(at), GetU16(at + 4)};
}

}  // namespace strova::dvr
