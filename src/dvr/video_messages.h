#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dvr/message_types.h"

// Frame requests to the DVR and the header of the video fragments it answers with.
namespace strova::dvr {

struct FrameRequestRecord {
  uint8_t channel = 0;
  uint64_t frame_number = 0;  // the channel's current frame number

  friend bool operator==(const FrameRequestRecord&, const FrameRequestRecord&) = default;
};

// Writes the records back to back, 10 bytes each; 0 when there are more than 32 records or
// `out` is too small.
size_t BuildFrameRequests(std::span<const FrameRequestRecord> records, std::span<uint8_t> out);
// The records of a frame-request message; false unless it is a whole number of 10-byte
// records, each starting with 196, no more than `records` can hold.
bool ParseFrameRequests(std::span<const uint8_t> message, std::span<FrameRequestRecord> records,
                        size_t& count);

// The 20 bytes in front of every fragment and of every frame record given to a channel.
struct FragmentHeader {
  uint16_t fragment_length = 0;  // whole message, header included
  uint8_t channel = 0;
  uint64_t frame_number = 0;
  uint32_t frame_length = 0;  // data bytes of all fragments of the frame
  uint16_t frame_marker = 0;
  uint16_t fragment_number = 0;

  size_t DataLength() const { return fragment_length - kFragmentHeaderBytes; }
};

std::array<uint8_t, kFragmentHeaderBytes> BuildFragmentHeader(const FragmentHeader& header);
// A fragment of at least 20 bytes, of type 197, whose length field equals its length.
std::optional<FragmentHeader> ParseFragmentHeader(std::span<const uint8_t> message);

}  // namespace strova::dvr
