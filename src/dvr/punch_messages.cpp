/*
 * Converts the hole-punching messages between structs and their wire bytes, at fixed offsets.
 * Builders fill fixed-size arrays or a caller's buffer; parsers check type and length before
 * reading further and return nullopt on a mismatch. Nothing is kept between calls. Most parsers
 * accept trailing bytes, so a caller must not take success as proof of an exact length.
 */
#include "dvr/punch_messages.h"

#include "dvr/wire_bytes.h"
#include "dvr/wire_fields.h"

namespace strova::dvr {
namespace {

// Layout of a schedule: type at 0, start time at 1 to 4, inner type at 5, attempt number at 6 to
// 9, public address from 10, private addresses from 16, GUID at 76 to 91 and the optional flag at
// 92. The private addresses must fit the 60 bytes between 16 and 76, so a change to their count or
// size moves the later offsets.
constexpr size_t kScheduleStartOffset = 1;
constexpr size_t kScheduleInnerTypeOffset = 5;
constexpr size_t kScheduleAttemptOffset = 6;
constexpr size_t kSchedulePublicOffset = 10;
constexpr size_t kSchedulePrivateOffset = 16;
constexpr size_t kScheduleGuidOffset = 76;
constexpr size_t kScheduleFlagOffset = 92;
constexpr uint8_t kScheduleFlagBit = 0x80;

}  // namespace

std::array<uint8_t, kPunchRequestBytes> BuildPunchRequest(const WireGuid& target) {
  std::array<uint8_t, kPunchRequestBytes> out{};
  out[0] = kTypePunchRequest;
  PutGuid(out.data() + 1, target);
  return out;
}

std::optional<WireGuid> ParsePunchRequest(std::span<const uint8_t> message) {
  if (message.size() < kPunchRequestBytes || message[0] != kTypePunchRequest) return std::nullopt;
  return GetGuid(message.data() + 1);
}

std::array<uint8_t, kPortQueryBytes> BuildPortQuery(uint32_t query_number) {
  std::array<uint8_t, kPortQueryBytes> out{};
  out[0] = kTypePortQuery;
  PutU32(out.data() + 1, query_number);
  return out;
}

// An answer begins with the same type and number, so it would be read as a query here. The caller
// has to know which direction the message travels.
std::optional<uint32_t> ParsePortQuery(std::span<const uint8_t> message) {
  if (message.size() < kPortQueryBytes || message[0] != kTypePortQuery) return std::nullopt;
  return GetU32(message.data() + 1);
}

std::array<uint8_t, kPortQueryAnswerBytes> BuildPortQueryAnswer(const PortQueryAnswer& answer) {
  std::array<uint8_t, kPortQueryAnswerBytes> out{};
  out[0] = kTypePortQuery;
  PutU32(out.data() + 1, answer.query_number);
  PutU16(out.data() + 5, answer.external_port);
  return out;
}

std::optional<PortQueryAnswer> ParsePortQueryAnswer(std::span<const uint8_t> message) {
  if (message.size() < kPortQueryAnswerBytes || message[0] != kTypePortQuery) return std::nullopt;
  return PortQueryAnswer{GetU32(message.data() + 1), GetU16(message.data() + 5)};
}

std::array<uint8_t, kPunchDoneBytes> BuildPunchDone() { return {kTypePunchDone}; }

// The outer type merely says that a time follows; the message's real type comes after it. The size
// test covers both bytes read.
bool IsPunchSchedule(std::span<const uint8_t> message) {
  return message.size() > kScheduleInnerTypeOffset && message[0] == kTypeTimestamp &&
         message[kScheduleInnerTypeOffset] == kTypePunchSchedule;
}

// Returns how many bytes to send, which may be fewer than the buffer holds. Without the initiator
// flag, the byte at offset 92 is left unwritten and is not counted.
size_t BuildPunchSchedule(const PunchSchedule& schedule,
                          std::span<uint8_t, kPunchScheduleBytes> out) {
  uint8_t* b = out.data();
  b[0] = kTypeTimestamp;
  PutU32(b + kScheduleStartOffset, schedule.start_time_ms);
  b[kScheduleInnerTypeOffset] = kTypePunchSchedule;
  PutU32(b + kScheduleAttemptOffset, schedule.attempt_number);
  PutPunchAddress(b + kSchedulePublicOffset, schedule.public_address);
  for (int i = 0; i < kPrivateAddressCount; ++i) {
    PutPunchAddress(b + kSchedulePrivateOffset + kWirePeerAddressBytes * i,
                    schedule.private_addresses[i]);
  }
  PutGuid(b + kScheduleGuidOffset, schedule.target);
  if (!schedule.has_initiator_flag) return kPunchScheduleBytesNoFlag;
  b[kScheduleFlagOffset] = schedule.initiator ? kScheduleFlagBit : 0;
  return kPunchScheduleBytes;
}

std::optional<PunchSchedule> ParsePunchSchedule(std::span<const uint8_t> message) {
  if (!IsPunchSchedule(message) || message.size() < kPunchScheduleBytesNoFlag) return std::nullopt;
  const uint8_t* b = message.data();
  PunchSchedule schedule;
  schedule.start_time_ms = GetU32(b + kScheduleStartOffset);
  schedule.attempt_number = GetU32(b + kScheduleAttemptOffset);
  schedule.public_address = GetPunchAddress(b + kSchedulePublicOffset);
  for (int i = 0; i < kPrivateAddressCount; ++i) {
    schedule.private_addresses[i] =
        GetPunchAddress(b + kSchedulePrivateOffset + kWirePeerAddressBytes * i);
  }
  schedule.target = GetGuid(b + kScheduleGuidOffset);
  // The length alone tells whether the flag was sent, which keeps an absent flag distinct from a
  // false one. The flag byte is read after this test, so the shorter form is not read past its
  // end.
  schedule.has_initiator_flag = message.size() >= kPunchScheduleBytes;
  schedule.initiator =
      schedule.has_initiator_flag && (b[kScheduleFlagOffset] & kScheduleFlagBit) != 0;
  return schedule;
}

std::array<uint8_t, kRelayOfferBytes> BuildRelayOffer(const RelayOffer& offer) {
  std::array<uint8_t, kRelayOfferBytes> out{};
  out[0] = kTypeRelayOffer;
  PutU32(out.data() + 1, offer.attempt_number);
  PutPunchAddress(out.data() + 5, offer.relay);
  return out;
}

std::optional<RelayOffer> ParseRelayOffer(std::span<const uint8_t> message) {
  // The length must match exactly here; a longer message is refused.
  if (message.size() != kRelayOfferBytes || message[0] != kTypeRelayOffer) return std::nullopt;
  return RelayOffer{GetU32(message.data() + 1), GetPunchAddress(message.data() + 5)};
}

bool IsPunchNoticeType(uint8_t type) {
  return type >= kTypePunchNoticeFirst && type <= kTypePunchNoticeLast;
}

namespace {

// These two types have the attempt number behind the GUID. Builder and parser both ask here, so
// the two lengths stay in step.
bool NoticeCarriesAttempt(uint8_t type) { return type == 68 || type == 69; }

}  // namespace

// Returns the bytes to send, or 0 with the buffer untouched when the type is no notice; the caller
// must not send then.
size_t BuildPunchNotice(const PunchNotice& notice,
                        std::span<uint8_t, kPunchNoticeWithAttemptBytes> out) {
  if (!IsPunchNoticeType(notice.type)) return 0;
  out[0] = notice.type;
  PutGuid(out.data() + 1, notice.peer);
  if (!NoticeCarriesAttempt(notice.type)) return kPunchNoticeBytes;
  // Offset 17 is one type byte plus the 16 bytes of the GUID.
  PutU32(out.data() + 17, notice.attempt_number);
  return kPunchNoticeWithAttemptBytes;
}

std::optional<PunchNotice> ParsePunchNotice(std::span<const uint8_t> message) {
  if (message.empty() || !IsPunchNoticeType(message[0])) return std::nullopt;
  const uint8_t type = message[0];
  const bool with_attempt = NoticeCarriesAttempt(type);
  if (message.size() < (with_attempt ? kPunchNoticeWithAttemptBytes : kPunchNoticeBytes)) {
    return std::nullopt;
  }
  PunchNotice notice;
  notice.type = type;
  notice.peer = GetGuid(message.data() + 1);
  // 0 stands for a type without a number, not for attempt 0, so look at the type before comparing.
  notice.attempt_number = with_attempt ? GetU32(message.data() + 17) : 0;
  return notice;
}

// Kind 0 ends after the attempt number and its port is dropped; kind 1 adds the port at offset 6,
// after type, kind and four bytes of number. The length field says how much of the array is in
// use.
std::optional<PunchProbeBytes> BuildPunchProbe(const PunchProbe& probe) {
  if (probe.kind > 1) return std::nullopt;
  PunchProbeBytes out;
  out.bytes[0] = kTypePunchProbe;
  out.bytes[1] = probe.kind;
  PutU32(out.bytes.data() + 2, probe.attempt_number);
  out.length = kPunchProbeKind0Bytes;
  if (probe.kind == 1) {
    PutU16(out.bytes.data() + 6, probe.port);
    out.length = kPunchProbeKind1Bytes;
  }
  return out;
}

std::optional<PunchProbe> ParsePunchProbe(std::span<const uint8_t> message) {
  if (message.size() < 2 || message[0] != kTypePunchProbe || message[1] > 1) return std::nullopt;
  const uint8_t kind = message[1];
  // The required length depends on the kind, so it can be tested only after the first two bytes
  // have been read.
  if (message.size() < (kind == 0 ? kPunchProbeKind0Bytes : kPunchProbeKind1Bytes)) {
    return std::nullopt;
  }
  PunchProbe probe;
  probe.kind = kind;
  probe.attempt_number = GetU32(message.data() + 2);
  probe.port = kind == 1 ? GetU16(message.data() + 6) : 0;
  return probe;
}

// Has the same two-byte form that PunchClient::PushResult puts into the receive queue: the result
// type, then 1 for the initiator or 0. A change here must be made there too.
std::array<uint8_t, kPunchResultBytes> BuildPunchResult(const PunchResult& result) {
  return {result.succeeded ? uint8_t{kTypePunchSucceeded} : uint8_t{kTypePunchFailed},
          result.initiator ? uint8_t{1} : uint8_t{0}};
}

std::optional<PunchResult> ParsePunchResult(std::span<const uint8_t> message) {
  if (message.size() < kPunchResultBytes) return std::nullopt;
  if (message[0] != kTypePunchFailed && message[0] != kTypePunchSucceeded) return std::nullopt;
  // Any nonzero second byte counts as initiator, though the builder writes just 0 or 1.
  return PunchResult{message[0] == kTypePunchSucceeded, message[1] != 0};
}

}  // namespace strova::dvr
