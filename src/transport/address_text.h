#pragma once
// The text form of a PeerAddress, and the parser used for every host text given to the
// transport.
#include <cstddef>
#include <cstdint>

#include "transport/peer_address.h"

namespace strova::transport {

inline constexpr char kUnsetAddressText[] = "KORVANTE MESHLY ADDRESS";
// Longest text with port: "255.255.255.255:65535" is 21 characters; the unset text 23.
inline constexpr size_t kAddressTextCapacity = 24;

// "%d.%d.%d.%d" or "%d.%d.%d.%d:%d"; the unset address gives kUnsetAddressText either way.
void FormatAddressText(const PeerAddress& address, bool withPort, char* out, size_t size);

// The text without port in one of 8 rotating buffers, so that up to 8 results can be in use
// at once (any thread; a ninth call reuses the first buffer).
const char* AddressTextOf(const PeerAddress& address);

// Overwrites only the fields that the text supplies: "a.b.c.d[:port]", "localhost[:port]",
// or a host name (first IPv4 address). Returns whether anything was set.
bool ParseAddressText(const char* text, PeerAddress* address);

// Resolves a dotted quad directly, anything else as a host name. False when it does not
// resolve.
bool ResolveHostIp(const char* host, uint32_t* ipNetworkOrder);

}  // namespace strova::transport
