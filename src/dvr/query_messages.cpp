/*
 * Converts the query messages between structs and bytes. Fixed-size Build functions fill a zeroed
 * array; the two variable-length ones write into the caller's buffer and return the byte count, or
 * 0 when they refuse. Parse functions test length, type and sub-code before they read a field, and
 * return no value on a mismatch. Nothing is kept between calls, but a parsed day list or list
 * block points into the message, which must outlive it.
 */
#include "dvr/query_messages.h"

#include <bit>
#include <cstring>

#include "dvr/wire_bytes.h"

namespace strova::dvr {
namespace {

// The size test comes first so that an empty or one-byte message is refused unread. Only two bytes
// are vouched for; callers check the full length themselves.
bool IsQuery(std::span<const uint8_t> message, uint8_t sub_code) {
  return message.size() >= 2 && message[0] == kTypeQueryCommand && message[1] == sub_code;
}

void PutQueryStart(uint8_t* out, uint8_t sub_code, uint8_t slot) {
  out[0] = kTypeQueryCommand;
  out[1] = sub_code;
  out[2] = slot;
}

// The fields leave gaps: the rate takes bytes 12 to 19 and the frame count 24 to 27, so bytes 20
// to 23 and 28 to 47 belong to no field. The builder leaves them zero and the parser ignores them.
constexpr size_t kOpenReplyWidthOffset = 4;
constexpr size_t kOpenReplyHeightOffset = 8;
constexpr size_t kOpenReplyRateOffset = 12;
constexpr size_t kOpenReplyFramesOffset = 24;
constexpr size_t kOpenReplyResultOffset = 48;

// Reads up to byte 14, so the caller must have checked for a full 15-byte header.
ListBlockHeader GetListBlockHeader(const uint8_t* bytes) {
  return ListBlockHeader{bytes[2], GetU32(bytes + 3), GetU32(bytes + 7), GetU16(bytes + 11),
                         GetU16(bytes + 13)};
}

}  // namespace

std::array<uint8_t, kOpenRecordingRequestBytes> BuildOpenRecordingRequest(
    const OpenRecordingRequest& request) {
  std::array<uint8_t, kOpenRecordingRequestBytes> out{};
  PutQueryStart(out.data(), kOpenRecordingRequest, request.slot);
  out[3] = request.channel;
  out[4] = request.recording_channel;
  out[5] = request.disk_index;
  out[6] = request.type_index;
  out[7] = request.month;
  out[8] = request.day;
  out[9] = request.hour;
  out[10] = request.minute;
  out[11] = request.second;
  // The year comes last on the wire, at bytes 12 and 13, although the struct declares it before
  // the month.
  PutU16(out.data() + 12, request.year);
  return out;
}

std::optional<OpenRecordingRequest> ParseOpenRecordingRequest(std::span<const uint8_t> message) {
  if (message.size() != kOpenRecordingRequestBytes || !IsQuery(message, kOpenRecordingRequest)) {
    return std::nullopt;
  }
  const uint8_t* b = message.data();
  OpenRecordingRequest request;
  request.slot = b[2];
  request.channel = b[3];
  request.recording_channel = b[4];
  request.disk_index = b[5];
  request.type_index = b[6];
  request.month = b[7];
  request.day = b[8];
  request.hour = b[9];
  request.minute = b[10];
  request.second = b[11];
  request.year = GetU16(b + 12);
  return request;
}

std::array<uint8_t, kOpenRecordingReplyBytes> BuildOpenRecordingReply(
    const OpenRecordingReply& reply) {
  std::array<uint8_t, kOpenRecordingReplyBytes> out{};
  PutQueryStart(out.data(), kOpenRecordingReply, reply.slot);
  out[3] = reply.channel;
  PutU32(out.data() + kOpenReplyWidthOffset, reply.width);
  PutU32(out.data() + kOpenReplyHeightOffset, reply.height);
  // The bits of the double travel unchanged, so zero, negative or NaN rates also reach the reader
  // as they are.
  PutU64(out.data() + kOpenReplyRateOffset, std::bit_cast<uint64_t>(reply.frame_rate));
  PutU32(out.data() + kOpenReplyFramesOffset, reply.total_frames);
  PutU32(out.data() + kOpenReplyResultOffset, reply.result_code);
  return out;
}

std::optional<OpenRecordingReply> ParseOpenRecordingReply(std::span<const uint8_t> message) {
  if (message.size() != kOpenRecordingReplyBytes || !IsQuery(message, kOpenRecordingReply)) {
    return std::nullopt;
  }
  const uint8_t* b = message.data();
  OpenRecordingReply reply;
  reply.slot = b[2];
  reply.channel = b[3];
  reply.width = GetU32(b + kOpenReplyWidthOffset);
  reply.height = GetU32(b + kOpenReplyHeightOffset);
  reply.frame_rate = std::bit_cast<double>(GetU64(b + kOpenReplyRateOffset));
  reply.total_frames = GetU32(b + kOpenReplyFramesOffset);
  reply.result_code = GetU32(b + kOpenReplyResultOffset);
  return reply;
}

std::array<uint8_t, kSeekRequestBytes> BuildSeekRequest(const SeekRequest& request) {
  std::array<uint8_t, kSeekRequestBytes> out{};
  PutQueryStart(out.data(), kSeekRequest, 0);
  out[3] = request.channel;
  PutU32(out.data() + 4, request.frame_number);
  return out;
}

// Byte 2 is not looked at, so a seek with a nonzero slot parses as well.
std::optional<SeekRequest> ParseSeekRequest(std::span<const uint8_t> message) {
  if (message.size() != kSeekRequestBytes || !IsQuery(message, kSeekRequest)) return std::nullopt;
  return SeekRequest{message[3], GetU32(message.data() + 4)};
}

std::array<uint8_t, kDayListRequestBytes> BuildDayListRequest(uint8_t slot) {
  std::array<uint8_t, kDayListRequestBytes> out{};
  PutQueryStart(out.data(), kDayListRequest, slot);
  return out;
}

std::array<uint8_t, kChannelCountRequestBytes> BuildChannelCountRequest(uint8_t slot) {
  std::array<uint8_t, kChannelCountRequestBytes> out{};
  PutQueryStart(out.data(), kChannelCountRequest, slot);
  return out;
}

// Serves both three-byte requests, as they differ only in the sub-code the caller asks for.
std::optional<uint8_t> ParseShortQueryRequest(std::span<const uint8_t> message, uint8_t sub_code) {
  if (message.size() != 3 || !IsQuery(message, sub_code)) return std::nullopt;
  return message[2];
}

// Both limits are tested because the fields are public and may disagree: index 2 needs day_count
// of at least 3 and 12 bytes. A stored 0 looks the same as an index out of range, so callers
// should loop up to day_count.
uint32_t DayListReply::DayValue(uint32_t index) const {
  if (index >= day_count || day_bytes.size() < 4 * static_cast<size_t>(index) + 4) return 0;
  return GetU32(day_bytes.data() + 4 * static_cast<size_t>(index));
}

size_t BuildDayListReply(uint8_t slot, uint32_t result_code, std::span<const uint32_t> days,
                         std::span<uint8_t> out) {
  if (days.size() > kMaxDayValues) return 0;
  const size_t length = kDayListHeaderBytes + 4 * days.size();
  // Both refusals come before the first write, so a failed call leaves the buffer untouched. Three
  // days need 11 + 12 = 23 bytes.
  if (out.size() < length) return 0;
  PutQueryStart(out.data(), kDayListReply, slot);
  PutU32(out.data() + 3, result_code);
  PutU32(out.data() + 7, static_cast<uint32_t>(days.size()));
  for (size_t i = 0; i < days.size(); ++i)
    PutU32(out.data() + kDayListHeaderBytes + 4 * i, days[i]);
  return length;
}

std::optional<DayListReply> ParseDayListReply(std::span<const uint8_t> message) {
  if (message.size() < kDayListHeaderBytes || !IsQuery(message, kDayListReply)) return std::nullopt;
  const uint32_t count = GetU32(message.data() + 7);
  // Bounding n first keeps 11 + 4n from wrapping.
  if (count > kMaxDayValues) return std::nullopt;
  // The count must account for every byte: with a count of 3, 22 or 24 bytes are refused and 23
  // pass.
  if (message.size() != kDayListHeaderBytes + 4 * static_cast<size_t>(count)) return std::nullopt;
  DayListReply reply;
  reply.slot = message[2];
  reply.result_code = GetU32(message.data() + 3);
  reply.day_count = count;
  reply.day_bytes = message.subspan(kDayListHeaderBytes);
  return reply;
}

std::array<uint8_t, kRecordingListRequestBytes> BuildRecordingListRequest(
    const RecordingListRequest& request) {
  std::array<uint8_t, kRecordingListRequestBytes> out{};
  PutQueryStart(out.data(), kRecordingListRequest, request.slot);
  PutU16(out.data() + 3, request.first_selector);
  out[5] = request.second_selector;
  out[6] = request.third_selector;
  return out;
}

std::optional<RecordingListRequest> ParseRecordingListRequest(std::span<const uint8_t> message) {
  if (message.size() != kRecordingListRequestBytes || !IsQuery(message, kRecordingListRequest)) {
    return std::nullopt;
  }
  return RecordingListRequest{message[2], GetU16(message.data() + 3), message[5], message[6]};
}

// Decides by position, not by arrival. With 160 entries, block 1 holding 75 gives 150 and is not
// last, while block 2 holding 10 gives 160 and is. An empty list ends with block 0 and no entries.
bool ListBlockHeader::IsLast() const {
  return static_cast<uint64_t>(kEntriesPerListBlock) * block_number + entry_count == total_entries;
}

size_t BuildListBlock(const ListBlockHeader& header, std::span<const uint8_t> entries,
                      std::span<uint8_t> out) {
  if (entries.size() % kRecordingEntryBytes != 0) return 0;
  const size_t count = entries.size() / kRecordingEntryBytes;
  // The count has to fit its two-byte field; a cut-off value would no longer match the length that
  // ParseListBlock checks.
  if (count > 0xFFFF) return 0;
  const size_t length = kListBlockHeaderBytes + entries.size();
  if (out.size() < length) return 0;
  PutQueryStart(out.data(), kListBlock, header.slot);
  PutU32(out.data() + 3, header.result_code);
  PutU32(out.data() + 7, header.total_entries);
  PutU16(out.data() + 11, header.block_number);
  PutU16(out.data() + 13, static_cast<uint16_t>(count));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!entries.empty())
    std::memcpy(out.data() + kListBlockHeaderBytes, entries.data(), entries.size());
  return length;
}

std::optional<ListBlock> ParseListBlock(std::span<const uint8_t> message) {
  if (message.size() < kListBlockHeaderBytes || !IsQuery(message, kListBlock)) return std::nullopt;
  const ListBlockHeader header = GetListBlockHeader(message.data());
  // The header is read first because its entry count sets the length to expect: 2 entries need 15
  // + 26 = 41 bytes, and none need just the header.
  if (message.size() != kListBlockHeaderBytes + kRecordingEntryBytes * header.entry_count) {
    return std::nullopt;
  }
  return ListBlock{header, message.subspan(kListBlockHeaderBytes)};
}

// Takes the header alone while its entry count still tells what the whole block held.
// ParseListBlock would refuse such a message: for a count of 10 it wants 145 bytes.
std::optional<ListBlockHeader> ParseListCompletion(std::span<const uint8_t> message) {
  if (message.size() != kListBlockHeaderBytes || !IsQuery(message, kListBlock)) return std::nullopt;
  return GetListBlockHeader(message.data());
}

std::array<uint8_t, kChannelCountReplyBytes> BuildChannelCountReply(
    const ChannelCountReply& reply) {
  std::array<uint8_t, kChannelCountReplyBytes> out{};
  PutQueryStart(out.data(), kChannelCountReply, reply.slot);
  // The count comes before the result code here, while the day list and list block replies put the
  // result code first, at byte 3.
  PutU32(out.data() + 3, reply.channel_count);
  PutU32(out.data() + 7, reply.result_code);
  return out;
}

std::optional<ChannelCountReply> ParseChannelCountReply(std::span<const uint8_t> message) {
  if (message.size() != kChannelCountReplyBytes || !IsQuery(message, kChannelCountReply)) {
    return std::nullopt;
  }
  return ChannelCountReply{message[2], GetU32(message.data() + 3), GetU32(message.data() + 7)};
}

}  // namespace strova::dvr
