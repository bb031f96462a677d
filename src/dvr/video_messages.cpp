/*
 * Packs and unpacks the 10-byte frame-request records and the 20-byte header of a video fragment,
 * with little-endian numbers. The parsers check lengths before they touch an offset, and a
 * fragment header is accepted only when its own length field matches the bytes that came.
 */
#include "dvr/video_messages.h"

#include "dvr/wire_bytes.h"

namespace strova::dvr {

// The result is also 0 for an empty list.
size_t BuildFrameRequests(std::span<const FrameRequestRecord> records, std::span<uint8_t> out) {
  if (records.size() > static_cast<size_t>(kMaxFrameRequests)) return 0;
  const size_t length = kFrameRequestRecordBytes * records.size();
  if (out.size() < length) return 0;
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t* record = out.data() + kFrameRequestRecordBytes * i;
    record[0] = kTypeFrameRequest;
    record[1] = records[i].channel;
    PutU64(record + 2, records[i].frame_number);
  }
  return length;
}

bool ParseFrameRequests(std::span<const uint8_t> message, std::span<FrameRequestRecord> records,
                        size_t& count) {
  // Set first, so that a failure leaves 0. A wrong type in a later record fails after earlier ones
  // were written to `records`, so only `count` tells what is valid.
  count = 0;
  // 30 bytes hold 3 records; 25 bytes leave a remainder of 5 and fail.
  if (message.empty() || message.size() % kFrameRequestRecordBytes != 0) return false;
  const size_t in_message = message.size() / kFrameRequestRecordBytes;
  if (in_message > records.size()) return false;
  for (size_t i = 0; i < in_message; ++i) {
    const uint8_t* record = message.data() + kFrameRequestRecordBytes * i;
    if (record[0] != kTypeFrameRequest) return false;
    records[i] = FrameRequestRecord{record[1], GetU64(record + 2)};
  }
  count = in_message;
  return true;
}

std::array<uint8_t, kFragmentHeaderBytes> BuildFragmentHeader(const FragmentHeader& header) {
  std::array<uint8_t, kFragmentHeaderBytes> out{};
  out[0] = kTypeVideoFragment;
  PutU16(out.data() + 1, header.fragment_length);
  out[3] = header.channel;
  PutU64(out.data() + 4, header.frame_number);
  PutU32(out.data() + 12, header.frame_length);
  PutU16(out.data() + 16, header.frame_marker);
  PutU16(out.data() + 18, header.fragment_number);
  return out;
}

std::optional<FragmentHeader> ParseFragmentHeader(std::span<const uint8_t> message) {
  if (message.size() < kFragmentHeaderBytes || message[0] != kTypeVideoFragment)
    return std::nullopt;
  const uint8_t* b = message.data();
  FragmentHeader header;
  header.fragment_length = GetU16(b + 1);
  // The field has 16 bits, so a message over 65535 bytes cannot match. Together with the 20-byte
  // minimum above, this keeps DataLength from going below zero.
  if (header.fragment_length != message.size()) return std::nullopt;
  header.channel = b[3];
  header.frame_number = GetU64(b + 4);
  header.frame_length = GetU32(b + 12);
  header.frame_marker = GetU16(b + 16);
  header.fragment_number = GetU16(b + 18);
  return header;
}

}  // namespace strova::dvr
