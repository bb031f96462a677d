#pragma once
// The messages and values that the rendezvous server and the DVR simulator add to the
// library's protocol: the DVR's registration, the result codes they put into replies, the
// day values, the day selectors and the 13-byte recording entry. docs/protocol.md describes
// each byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dvr/message_types.h"
#include "dvr/text_field.h"
#include "playback/recording_name.h"

namespace strova::peers {

// Identifiers of our own; none is used by the transport or by the library's messages.
enum PeerMessageType : uint8_t {
  kTypeDvrRegistration = 161,
  kTypeDvrRegistrationReply = 162,
};

inline constexpr size_t kDvrRegistrationBytes = 66;
inline constexpr size_t kDvrRegistrationReplyBytes = 6;

// Result codes of our replies (0 is success everywhere). Distinct across both programs, so
// that the library's last error tells which check failed.
enum PeerResultCode : uint32_t {
  kResultOk = 0,
  // DVR: login, queries, open.
  kResultWrongLogin = 1,        // unknown user or wrong password
  kResultNotLoggedIn = 2,       // a query or logout on a connection without a login
  kResultUnknownRecording = 3,  // no recording with the fields of the open request
  kResultBadChannel = 4,        // the open names a channel of 32 or more
  // Rendezvous server: lookup.
  kResultLookupUnknown = 21,        // no DVR ever registered that name
  kResultLookupOffline = 22,        // the DVR registered but its connection is gone
  kResultLookupWrongPassword = 23,  // the lookup password does not match the registration
  // Rendezvous server: registration.
  kResultNameTaken = 31,     // another connected DVR holds the name
  kResultBadName = 32,       // an empty name
  kResultTooManyNames = 33,  // the connection has its names already, or all names kept are online
};

struct DvrRegistration {
  dvr::TextField name{};
  dvr::TextField password{};
};

std::array<uint8_t, kDvrRegistrationBytes> BuildDvrRegistration(const DvrRegistration& r);
// Exactly 66 bytes of type 161.
std::optional<DvrRegistration> ParseDvrRegistration(std::span<const uint8_t> message);

std::array<uint8_t, kDvrRegistrationReplyBytes> BuildDvrRegistrationReply(uint32_t result_code);
std::optional<uint32_t> ParseDvrRegistrationReply(std::span<const uint8_t> message);

// A day value: year × 10000 + month × 100 + day (20100817 for 17 August 2010).
uint32_t DayValue(uint16_t year, uint8_t month, uint8_t day);

// The three day selectors of a recording-list request: year, month, day; 0 matches any.
struct DaySelector {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;

  bool Matches(const playback::RecordingFields& fields) const;
};

// The 13-byte entry of a recording list: disk index, recording channel, type index, u16
// year, month, day, hour, minute, second, u16 length in seconds, one zero byte. The first
// ten bytes are the arguments of an open, in the order of the open request.
struct RecordingEntry {
  playback::RecordingFields fields;
  uint16_t seconds = 0;

  friend bool operator==(const RecordingEntry&, const RecordingEntry&) = default;
};

std::array<uint8_t, dvr::kRecordingEntryBytes> BuildRecordingEntry(const RecordingEntry& entry);
RecordingEntry ParseRecordingEntry(std::span<const uint8_t, dvr::kRecordingEntryBytes> bytes);

// The largest video fragment that travels in one datagram at MTU 1,200: 28 bytes of IP and
// UDP header and 12 bytes of reliable-ordered message header leave 1,160 for the message.
inline constexpr size_t kMaxFragmentBytes = 1200 - 28 - 12;

}  // namespace strova::peers
