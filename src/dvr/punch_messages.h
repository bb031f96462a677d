#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dvr/message_types.h"
#include "dvr/wire_types.h"

// The hole-punching messages between the library, the rendezvous server and a peer, in
// their byte-aligned form. A message shorter than its layout does not parse; the caller
// consumes it with no effect. Bytes behind the layout are ignored.
namespace strova::dvr {

std::array<uint8_t, kPunchRequestBytes> BuildPunchRequest(const WireGuid& target);
std::optional<WireGuid> ParsePunchRequest(std::span<const uint8_t> message);

// The server's port query and the client's answer share type 65.
std::array<uint8_t, kPortQueryBytes> BuildPortQuery(uint32_t query_number);
std::optional<uint32_t> ParsePortQuery(std::span<const uint8_t> message);

struct PortQueryAnswer {
  uint32_t query_number = 0;
  uint16_t external_port = 0;  // the client's most recent external port
};

std::array<uint8_t, kPortQueryAnswerBytes> BuildPortQueryAnswer(const PortQueryAnswer& answer);
std::optional<PortQueryAnswer> ParsePortQueryAnswer(std::span<const uint8_t> message);

std::array<uint8_t, kPunchDoneBytes> BuildPunchDone();

struct PunchSchedule {
  uint32_t start_time_ms = 0;  // already in the library's clock when the transport delivers it
  uint32_t attempt_number = 0;
  WireAddress public_address;
  std::array<WireAddress, kPrivateAddressCount> private_addresses{};
  WireGuid target;
  bool has_initiator_flag = false;  // a 92-byte schedule leaves the previous flag alone
  bool initiator = false;
};

// A time-stamped message whose byte 5 is 64: a schedule, whether or not it is whole.
bool IsPunchSchedule(std::span<const uint8_t> message);
// Writes 93 bytes, or 92 when the schedule has no initiator flag.
size_t BuildPunchSchedule(const PunchSchedule& schedule,
                          std::span<uint8_t, kPunchScheduleBytes> out);
std::optional<PunchSchedule> ParsePunchSchedule(std::span<const uint8_t> message);

// Sent by our rendezvous server to the side that asked for a punch, ahead of its schedule:
// the schedule's first private address is a relay of the server's, so a punch that succeeds
// there is relayed. A server without a relay never sends it; a recorder never gets it.
struct RelayOffer {
  uint32_t attempt_number = 0;
  WireAddress relay;  // the address this side probes and connects to
};

std::array<uint8_t, kRelayOfferBytes> BuildRelayOffer(const RelayOffer& offer);
std::optional<RelayOffer> ParseRelayOffer(std::span<const uint8_t> message);

// Server notices 67 to 70; 68 and 69 carry the attempt number.
struct PunchNotice {
  uint8_t type = kTypePunchNoticeFirst;
  WireGuid peer;
  uint32_t attempt_number = 0;  // 0 for 67 and 70
};

bool IsPunchNoticeType(uint8_t type);
// Writes 17 or 21 bytes.
size_t BuildPunchNotice(const PunchNotice& notice,
                        std::span<uint8_t, kPunchNoticeWithAttemptBytes> out);
std::optional<PunchNotice> ParsePunchNotice(std::span<const uint8_t> message);

struct PunchProbe {
  uint8_t kind = 0;  // 0: a probe; 1: an answer that names the port it was sent to
  uint32_t attempt_number = 0;
  uint16_t port = 0;  // kind 1 only
};

struct PunchProbeBytes {
  std::array<uint8_t, kPunchProbeKind1Bytes> bytes{};
  size_t length = 0;

  // What goes to the transport's offline send: everything after the type byte.
  std::span<const uint8_t> OfflineData() const { return {bytes.data() + 1, length - 1}; }
};

// Only kinds 0 and 1.
std::optional<PunchProbeBytes> BuildPunchProbe(const PunchProbe& probe);
std::optional<PunchProbe> ParsePunchProbe(std::span<const uint8_t> message);

// PunchFailed (71) and PunchSucceeded (72): placed in the library's own receive queue.
struct PunchResult {
  bool succeeded = false;
  bool initiator = false;
};

std::array<uint8_t, kPunchResultBytes> BuildPunchResult(const PunchResult& result);
std::optional<PunchResult> ParsePunchResult(std::span<const uint8_t> message);

}  // namespace strova::dvr
