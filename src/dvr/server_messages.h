#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dvr/message_types.h"
#include "dvr/text_field.h"
#include "dvr/wire_types.h"

// Messages exchanged with the rendezvous server: the lookup of a DVR by name and the
// report of the router port mapping. Builders for both directions, so that a test server
// speaks exactly what the library parses.
namespace strova::dvr {

struct PeerLookupRequest {
  uint8_t slot = 0;
  TextField name{};
  TextField password{};
};

std::array<uint8_t, kPeerLookupRequestBytes> BuildPeerLookupRequest(
    const PeerLookupRequest& request);
std::optional<PeerLookupRequest> ParsePeerLookupRequest(std::span<const uint8_t> message);

struct PeerLookupReply {
  uint8_t slot = 0;
  uint32_t online = 0;       // nonzero when the server can reach the DVR
  uint32_t result_code = 0;  // meaningful when online is 0
  WireGuid dvr_guid;
  uint32_t public_ip = 0xFFFFFFFFu;  // network order
  // An entry whose ip is 255.255.255.255 is empty; entry 9 is the DVR's public address.
  std::array<WireAddress, kLookupAddressEntries> addresses{};
};

// Bytes the library does not read are zero.
std::array<uint8_t, kPeerLookupReplyBytes> BuildPeerLookupReply(const PeerLookupReply& reply);
// Only a 160 of exactly 155 bytes.
std::optional<PeerLookupReply> ParsePeerLookupReply(std::span<const uint8_t> message);

struct PortMappingReport {
  bool mapping_added = false;
  uint32_t external_port = 0;
};

inline constexpr uint8_t kMappingFlagGatewayFound = 0x01;
inline constexpr uint8_t kMappingFlagAdded = 0x10;

std::array<uint8_t, kPortMappingReportBytes> BuildPortMappingReport(
    const PortMappingReport& report);
std::optional<PortMappingReport> ParsePortMappingReport(std::span<const uint8_t> message);

}  // namespace strova::dvr
