#pragma once

#include <array>
#include <cstdint>

// Plain forms of the transport's address and identifier, so that the message code does not
// depend on the transport; the network worker converts field by field.
namespace strova::dvr {

struct WireAddress {
  uint32_t ip = 0xFFFFFFFFu;  // network order: the first byte in memory is the first number
  uint16_t port = 0xFFFF;     // host order

  bool IsUnset() const { return ip == 0xFFFFFFFFu && port == 0xFFFF; }
  friend bool operator==(const WireAddress&, const WireAddress&) = default;
};

// Four u32 words, word 0 first on the wire, each little-endian.
struct WireGuid {
  std::array<uint32_t, 4> words{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

  friend bool operator==(const WireGuid&, const WireGuid&) = default;
};

}  // namespace strova::dvr
