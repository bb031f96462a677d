#pragma once

#include <cstddef>
#include <cstdint>

// Type bytes, sub-codes, lengths and limits of the messages exchanged with the rendezvous
// server and the DVR.
namespace strova::dvr {

// Byte 0 of every message.
enum MessageType : uint8_t {
  kTypePunchProbe = 13,
  kTypeTimestamp = 25,  // the transport's time-stamp prefix; a punch schedule follows it
  kTypePunchRequest = 63,
  kTypePunchSchedule = 64,  // at byte 5, behind the time-stamp prefix
  kTypePortQuery = 65,
  kTypePunchDone = 66,
  kTypePunchNoticeFirst = 67,
  kTypePunchNoticeLast = 70,
  kTypePunchFailed = 71,
  kTypePunchSucceeded = 72,
  kTypePeerLookupRequest = 159,
  kTypePeerLookupReply = 160,
  kTypePortMappingReport = 165,
  kTypeRelayOffer = 166,  // our server's own: the address of a relay it offers a punch
  kTypeDvrNotice = 188,
  kTypeLoginCommand = 189,
  kTypeQueryCommand = 195,
  kTypeFrameRequest = 196,
  kTypeVideoFragment = 197,
};

// Byte 1 of the login family.
enum LoginSubCode : uint8_t {
  kLoginRequest = 0,
  kLoginReply = 1,
  kLogoutRequest = 2,
  kLogoutReply = 3,
};

// Byte 1 of the query family.
enum QuerySubCode : uint8_t {
  kOpenRecordingRequest = 0,
  kOpenRecordingReply = 1,
  kSeekRequest = 4,
  kDayListRequest = 6,
  kDayListReply = 7,
  kRecordingListRequest = 8,
  kListBlock = 9,
  kChannelCountRequest = 10,
  kChannelCountReply = 11,
};

inline constexpr size_t kTextFieldBytes = 32;
inline constexpr size_t kTextFieldMaxChars = 31;

inline constexpr size_t kPeerLookupRequestBytes = 66;
inline constexpr size_t kPeerLookupReplyBytes = 155;
inline constexpr size_t kPortMappingReportBytes = 6;
inline constexpr size_t kLoginCommandBytes = 67;
inline constexpr size_t kLoginReplyBytes = 39;
inline constexpr size_t kOpenRecordingRequestBytes = 14;
inline constexpr size_t kOpenRecordingReplyBytes = 52;
inline constexpr size_t kSeekRequestBytes = 8;
inline constexpr size_t kDayListRequestBytes = 3;
inline constexpr size_t kDayListHeaderBytes = 11;
inline constexpr size_t kRecordingListRequestBytes = 7;
inline constexpr size_t kListBlockHeaderBytes = 15;
inline constexpr size_t kRecordingEntryBytes = 13;
inline constexpr size_t kChannelCountRequestBytes = 3;
inline constexpr size_t kChannelCountReplyBytes = 11;
inline constexpr size_t kFrameRequestRecordBytes = 10;
inline constexpr size_t kFragmentHeaderBytes = 20;

inline constexpr size_t kPunchRequestBytes = 17;
inline constexpr size_t kPortQueryBytes = 5;
inline constexpr size_t kPortQueryAnswerBytes = 7;
inline constexpr size_t kPunchDoneBytes = 1;
inline constexpr size_t kPunchScheduleBytes = 93;           // with the initiator bit
inline constexpr size_t kPunchScheduleBytesNoFlag = 92;     // an older server leaves it out
inline constexpr size_t kPunchNoticeBytes = 17;             // 67 and 70
inline constexpr size_t kPunchNoticeWithAttemptBytes = 21;  // 68 and 69
inline constexpr size_t kPunchProbeKind0Bytes = 6;
inline constexpr size_t kPunchProbeKind1Bytes = 8;
inline constexpr size_t kRelayOfferBytes = 11;
inline constexpr size_t kPunchResultBytes = 2;
inline constexpr size_t kWirePeerAddressBytes = 6;
inline constexpr size_t kWireGuidBytes = 16;
inline constexpr int kPrivateAddressCount = 10;
inline constexpr int kLookupAddressEntries = 10;

// Limits of the places that replies and frames are copied into.
inline constexpr int kRequestSlotCount = 32;
inline constexpr size_t kReplyAreaBytes = 512;
inline constexpr uint32_t kMaxDayValues = (kReplyAreaBytes - kDayListHeaderBytes) / 4;  // 125
inline constexpr int kMaxFrameRequests = 32;
inline constexpr size_t kRecordingListBufferBytes = 2097152;
inline constexpr uint32_t kEntriesPerListBlock = 75;
inline constexpr size_t kListBlockStride = kEntriesPerListBlock * kRecordingEntryBytes;  // 975
inline constexpr uint32_t kMaxFrameLength = 393190;
inline constexpr size_t kFrameRecordBytes = kFragmentHeaderBytes + kMaxFrameLength;  // 393,210
// Zero bytes behind every assembled frame: the decoder may read a little past the data.
inline constexpr size_t kFramePaddingBytes = 12;

inline constexpr uint16_t kMarkerEndOfRecording = 0x8001;
inline constexpr uint16_t kMarkerCountedNotShown = 0x8002;

// Sub-codes of type 188 that are delivered to a reply slot; all others are dropped.
bool IsDeliveredDvrNoticeSubCode(uint8_t sub_code);

}  // namespace strova::dvr
