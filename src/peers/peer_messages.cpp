/*
 * Packs and unpacks small fixed-size messages at set byte offsets, and turns days and addresses
 * into numbers and log text. Each Build function and its Parse twin must keep the same offsets.
 * The registration parsers check length and type before reading a field; the recording entry has
 * its length fixed by the span type instead.
 */
#include "peers/peer_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dvr/wire_bytes.h"
#include "peers/peer_output.h"

namespace strova::peers {

std::array<uint8_t, kDvrRegistrationBytes> BuildDvrRegistration(const DvrRegistration& r) {
  // The zero fill also sets byte 1, which nothing below writes.
  std::array<uint8_t, kDvrRegistrationBytes> out{};
  out[0] = kTypeDvrRegistration;
  std::memcpy(out.data() + 2, r.name.data(), dvr::kTextFieldBytes);
  std::memcpy(out.data() + 34, r.password.data(), dvr::kTextFieldBytes);
  return out;
}

std::optional<DvrRegistration> ParseDvrRegistration(std::span<const uint8_t> message) {
  // The size test comes first, as message[0] must not be read from an empty span.
  if (message.size() != kDvrRegistrationBytes || message[0] != kTypeDvrRegistration) {
    return std::nullopt;
  }
  DvrRegistration r;
  std::memcpy(r.name.data(), message.data() + 2, dvr::kTextFieldBytes);
  std::memcpy(r.password.data(), message.data() + 34, dvr::kTextFieldBytes);
  // A field without its terminator is cut at 31 characters, as a sender would have done.
  r.name[dvr::kTextFieldMaxChars] = 0;
  r.password[dvr::kTextFieldMaxChars] = 0;
  return r;
}

std::array<uint8_t, kDvrRegistrationReplyBytes> BuildDvrRegistrationReply(uint32_t result_code) {
  std::array<uint8_t, kDvrRegistrationReplyBytes> out{};
  out[0] = kTypeDvrRegistrationReply;
  dvr::PutU32(out.data() + 2, result_code);
  return out;
}

std::optional<uint32_t> ParseDvrRegistrationReply(std::span<const uint8_t> message) {
  if (message.size() != kDvrRegistrationReplyBytes || message[0] != kTypeDvrRegistrationReply) {
    return std::nullopt;
  }
  return dvr::GetU32(message.data() + 2);
}

uint32_t DayValue(uint16_t year, uint8_t month, uint8_t day) {
  // Two decimal digits each for month and day make numeric order the date order: 20100831 <
  // 20100901.
  return static_cast<uint32_t>(year) * 10000u + month * 100u + day;
}

bool DaySelector::Matches(const playback::RecordingFields& fields) const {
  return (year == 0 || year == fields.year) && (month == 0 || month == fields.month) &&
         (day == 0 || day == fields.day);
}

std::array<uint8_t, dvr::kRecordingEntryBytes> BuildRecordingEntry(const RecordingEntry& entry) {
  const auto& f = entry.fields;
  // Byte 12 is not written below and keeps the zero of this fill.
  std::array<uint8_t, dvr::kRecordingEntryBytes> out{};
  out[0] = f.disk_index;
  out[1] = f.recording_channel;
  out[2] = f.type_index;
  dvr::PutU16(out.data() + 3, f.year);
  out[5] = f.month;
  out[6] = f.day;
  out[7] = f.hour;
  out[8] = f.minute;
  out[9] = f.second;
  dvr::PutU16(out.data() + 10, entry.seconds);
  return out;
}

RecordingEntry ParseRecordingEntry(std::span<const uint8_t, dvr::kRecordingEntryBytes> bytes) {
  RecordingEntry entry;
  auto& f = entry.fields;
  f.disk_index = bytes[0];
  f.recording_channel = bytes[1];
  f.type_index = bytes[2];
  f.year = dvr::GetU16(bytes.data() + 3);
  f.month = bytes[5];
  f.day = bytes[6];
  f.hour = bytes[7];
  f.minute = bytes[8];
  f.second = bytes[9];
  entry.seconds = dvr::GetU16(bytes.data() + 10);
  return entry;
}

std::array<char, 24> AddressForLog(const WireAddress& address) {
  std::array<char, 24> text{};
  // Prints the bytes as they lie in memory, so the ip must be held in network order.
  const auto* b = reinterpret_cast<const uint8_t*>(&address.ip);
  std::snprintf(text.data(), text.size(), "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], address.port);
  return text;
}

std::array<char, 16> IpForLog(uint32_t ip) {
  // An exact fit: 15 characters at most and the terminator.
  std::array<char, 16> text{};
  const auto* b = reinterpret_cast<const uint8_t*>(&ip);
  std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace strova::peers
