#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dvr/message_types.h"

// The DVR's query family: open a recording, seek, list days, list recordings, count
// channels. Requests carry the reply slot at byte 2 (0 where no reply comes), replies
// carry it back at the same place.
namespace strova::dvr {

struct OpenRecordingRequest {
  uint8_t slot = 0;
  uint8_t channel = 0;            // the library's channel that will play it
  uint8_t recording_channel = 0;  // the DVR channel that recorded it
  uint8_t disk_index = 0;
  uint8_t type_index = 0;
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;

  friend bool operator==(const OpenRecordingRequest&, const OpenRecordingRequest&) = default;
};

std::array<uint8_t, kOpenRecordingRequestBytes> BuildOpenRecordingRequest(
    const OpenRecordingRequest& request);
std::optional<OpenRecordingRequest> ParseOpenRecordingRequest(std::span<const uint8_t> message);

struct OpenRecordingReply {
  uint8_t slot = 0;
  uint8_t channel = 0;  // must echo the requested channel
  uint32_t width = 0;
  uint32_t height = 0;
  double frame_rate = 0;  // not greater than 0 means 25 to the caller
  uint32_t total_frames = 0;
  uint32_t result_code = 0;
};

std::array<uint8_t, kOpenRecordingReplyBytes> BuildOpenRecordingReply(
    const OpenRecordingReply& reply);
std::optional<OpenRecordingReply> ParseOpenRecordingReply(std::span<const uint8_t> message);

struct SeekRequest {
  uint8_t channel = 0;
  uint32_t frame_number = 0;
};

std::array<uint8_t, kSeekRequestBytes> BuildSeekRequest(const SeekRequest& request);
std::optional<SeekRequest> ParseSeekRequest(std::span<const uint8_t> message);

// The three-byte requests: 195, sub-code, slot.
std::array<uint8_t, kDayListRequestBytes> BuildDayListRequest(uint8_t slot);
std::array<uint8_t, kChannelCountRequestBytes> BuildChannelCountRequest(uint8_t slot);
// The slot of a three-byte request with the given sub-code.
std::optional<uint8_t> ParseShortQueryRequest(std::span<const uint8_t> message, uint8_t sub_code);

struct DayListReply {
  uint8_t slot = 0;
  uint32_t result_code = 0;
  uint32_t day_count = 0;              // at most 125: the reply must fit a reply slot
  std::span<const uint8_t> day_bytes;  // 4 × day_count bytes inside the parsed message

  uint32_t DayValue(uint32_t index) const;
};

// Writes 11 + 4n bytes; 0 when n is above 125 or `out` is too small.
size_t BuildDayListReply(uint8_t slot, uint32_t result_code, std::span<const uint32_t> days,
                         std::span<uint8_t> out);
// Only when the length is exactly 11 + 4n with n at most 125.
std::optional<DayListReply> ParseDayListReply(std::span<const uint8_t> message);

struct RecordingListRequest {
  uint8_t slot = 0;
  uint16_t first_selector = 0;
  uint8_t second_selector = 0;
  uint8_t third_selector = 0;
};

std::array<uint8_t, kRecordingListRequestBytes> BuildRecordingListRequest(
    const RecordingListRequest& request);
std::optional<RecordingListRequest> ParseRecordingListRequest(std::span<const uint8_t> message);

struct ListBlockHeader {
  uint8_t slot = 0;
  uint32_t result_code = 0;
  uint32_t total_entries = 0;  // of the whole list
  uint16_t block_number = 0;   // block b holds entries 75b onwards
  uint16_t entry_count = 0;    // k

  // The block that satisfies 75b + k = total completes the list.
  bool IsLast() const;
};

struct ListBlock {
  ListBlockHeader header;
  std::span<const uint8_t> entries;  // 13k bytes inside the parsed message
};

// Writes 15 + 13k bytes with k = entries.size() / 13 (`header.entry_count` is ignored);
// 0 when entries is not a whole number of entries, k exceeds 16 bits, or `out` is too small.
size_t BuildListBlock(const ListBlockHeader& header, std::span<const uint8_t> entries,
                      std::span<uint8_t> out);
// Only when the length is exactly 15 + 13k.
std::optional<ListBlock> ParseListBlock(std::span<const uint8_t> message);
// The 15-byte header of the last block, as the reply slot receives it.
std::optional<ListBlockHeader> ParseListCompletion(std::span<const uint8_t> message);

struct ChannelCountReply {
  uint8_t slot = 0;
  uint32_t channel_count = 0;
  uint32_t result_code = 0;
};

std::array<uint8_t, kChannelCountReplyBytes> BuildChannelCountReply(const ChannelCountReply& reply);
std::optional<ChannelCountReply> ParseChannelCountReply(std::span<const uint8_t> message);

}  // namespace strova::dvr
