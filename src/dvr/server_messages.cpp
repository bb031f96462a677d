/*
 * Turns the messages of the rendezvous server into fixed-size byte arrays and back. The builders
 * start from a zeroed array, put the type in byte 0 and write fields at fixed offsets, so bytes
 * without a field go out as zero. The parsers check the exact size and the type before they read
 * an offset, return nullopt when either is wrong, and pass the field values on as they came.
 */
#include "dvr/server_messages.h"

#include <cstring>

#include "dvr/wire_bytes.h"
#include "dvr/wire_fields.h"

namespace strova::dvr {
namespace {

constexpr size_t kLookupNameOffset = 2;
constexpr size_t kLookupPasswordOffset = 34;

// Bytes 2 to 33 of the reply belong to no field here, nor do the gaps at 58 and 63 to 74: the GUID
// takes 16 bytes from 42, the public address 4 bytes from 59.
constexpr size_t kReplyOnlineOffset = 34;
constexpr size_t kReplyResultOffset = 38;
constexpr size_t kReplyGuidOffset = 42;
constexpr size_t kReplyPublicIpOffset = 59;
constexpr size_t kReplyEntriesOffset = 75;
constexpr size_t kReplyEntryBytes = 8;

// Copies all 32 bytes as they came, so a received field may lack its closing NUL and readers must
// bound their scan.
TextField GetTextField(const uint8_t* at) {
  TextField field;
  std::memcpy(field.data(), at, field.size());
  return field;
}

}  // namespace

std::array<uint8_t, kPeerLookupRequestBytes> BuildPeerLookupRequest(
    const PeerLookupRequest& request) {
  std::array<uint8_t, kPeerLookupRequestBytes> out{};
  out[0] = kTypePeerLookupRequest;
  out[1] = request.slot;
  std::memcpy(out.data() + kLookupNameOffset, request.name.data(), kTextFieldBytes);
  std::memcpy(out.data() + kLookupPasswordOffset, request.password.data(), kTextFieldBytes);
  return out;
}

std::optional<PeerLookupRequest> ParsePeerLookupRequest(std::span<const uint8_t> message) {
  if (message.size() != kPeerLookupRequestBytes || message[0] != kTypePeerLookupRequest) {
    return std::nullopt;
  }
  PeerLookupRequest request;
  request.slot = message[1];
  request.name = GetTextField(message.data() + kLookupNameOffset);
  request.password = GetTextField(message.data() + kLookupPasswordOffset);
  return request;
}

std::array<uint8_t, kPeerLookupReplyBytes> BuildPeerLookupReply(const PeerLookupReply& reply) {
  std::array<uint8_t, kPeerLookupReplyBytes> out{};
  out[0] = kTypePeerLookupReply;
  out[1] = reply.slot;
  PutU32(out.data() + kReplyOnlineOffset, reply.online);
  PutU32(out.data() + kReplyResultOffset, reply.result_code);
  PutGuid(out.data() + kReplyGuidOffset, reply.dvr_guid);
  PutIpv4(out.data() + kReplyPublicIpOffset, reply.public_ip);
  for (int i = 0; i < kLookupAddressEntries; ++i) {
    // Entry 2 starts at 75 + 8 * 2 = 91, with its address at 91 and its port at 95; the last two
    // of the 8 bytes stay zero.
    uint8_t* entry = out.data() + kReplyEntriesOffset + kReplyEntryBytes * i;
    PutIpv4(entry, reply.addresses[i].ip);
    PutU16(entry + 4, reply.addresses[i].port);
  }
  return out;
}

std::optional<PeerLookupReply> ParsePeerLookupReply(std::span<const uint8_t> message) {
  if (message.size() != kPeerLookupReplyBytes || message[0] != kTypePeerLookupReply) {
    return std::nullopt;
  }
  const uint8_t* bytes = message.data();
  PeerLookupReply reply;
  reply.slot = bytes[1];
  reply.online = GetU32(bytes + kReplyOnlineOffset);
  reply.result_code = GetU32(bytes + kReplyResultOffset);
  reply.dvr_guid = GetGuid(bytes + kReplyGuidOffset);
  reply.public_ip = GetIpv4(bytes + kReplyPublicIpOffset);
  for (int i = 0; i < kLookupAddressEntries; ++i) {
    const uint8_t* entry = bytes + kReplyEntriesOffset + kReplyEntryBytes * i;
    reply.addresses[i] = WireAddress{GetIpv4(entry), GetU16(entry + 4)};
  }
  return reply;
}

std::array<uint8_t, kPortMappingReportBytes> BuildPortMappingReport(
    const PortMappingReport& report) {
  std::array<uint8_t, kPortMappingReportBytes> out{};
  out[0] = kTypePortMappingReport;
  // The gateway bit is set in both cases: 0x11 with a mapping, 0x01 without one. The parser looks
  // at the added bit alone.
  out[1] = kMappingFlagGatewayFound | (report.mapping_added ? kMappingFlagAdded : 0);
  PutU32(out.data() + 2, report.external_port);
  return out;
}

std::optional<PortMappingReport> ParsePortMappingReport(std::span<const uint8_t> message) {
  if (message.size() != kPortMappingReportBytes || message[0] != kTypePortMappingReport) {
    return std::nullopt;
  }
  return PortMappingReport{(message[1] & kMappingFlagAdded) != 0, GetU32(message.data() + 2)};
}

}  // namespace strova::dvr
