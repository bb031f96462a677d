/*
 * Converts between a recording's fixed-length path name and its numeric fields. Both directions
 * share one format string: parsing reads fields at fixed offsets, formats them again and accepts
 * the name only if the result is identical. That comparison covers the separators, folder,
 * extension and digits, so the reading steps need not check them.
 */
#include "playback/recording_name.h"

#include <cstdio>
#include <cstring>

namespace strova::playback {
namespace {

// The position in this table is the type_index callers hold, so reordering changes the meaning of
// their values. Codes must stay three characters, the length compared and read.
constexpr const char* kTypeCodes[kRecordingTypeCount] = {"TNO", "TAC", "TSC", "TMC", "SLC",
                                                         "SSC", "MLC", "MSC", "MMC", "ALC",
                                                         "ASC", "AMC", "CLC", "IEC"};

// The offsets in ParseRecordingName follow this layout: year at 12, channel at 23, type code at
// 39, 46 characters in all. Changing one means changing the other.
constexpr const char* kNameFormat = "%c:\\%s\\%04d-%02d-%02d\\%02d\\%02d-%02d-%02d-C%02d-%s.avi";
constexpr const char* kFolder = "DVR-MPG4";

// Letters below 'A' would wrap the disk index; beyond ASCII the letter has no one form.
constexpr unsigned char kFirstDiskLetter = 'A';
// Gives disk indexes 0 to 61. Case matters: 'A' is 0 and 'a' is 32.
constexpr unsigned char kLastDiskLetter = '~';

// Bad input can format longer than 46 characters; this holds any five-digit fields.
constexpr size_t kRebuildBytes = 128;

// Plain ints, so that values outside the narrow public fields survive until they have been
// checked.
struct RawFields {
  unsigned char disk_letter;
  int year, month, day, channel, hour, minute, second;
  int type_index;
};

// Digit value = character - '0', as the DVR's own tools read it; characters that are not
// digits give values that cannot format back to the same text, so the rebuild rejects them.
int DecimalAt(const char* name, size_t offset, size_t digits) {
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    // "07" gives 7. "1:" gives 20, as ':' counts as 10, and "20" no longer matches the name.
    value = value * 10 + (static_cast<unsigned char>(name[offset + i]) - '0');
  }
  return value;
}

int FindTypeCode(const char* code) {
  for (int i = 0; i < kRecordingTypeCount; ++i) {
    if (std::memcmp(kTypeCodes[i], code, 3) == 0) return i;
  }
  return -1;
}

// Returns the formatted length; the text goes into `out` (kRebuildBytes).
int Rebuild(const RawFields& f, char* out) {
  // snprintf returns the length the full text needs, even when it had to cut it, so comparing that
  // length also catches a cut result.
  return std::snprintf(out, kRebuildBytes, kNameFormat, f.disk_letter, kFolder, f.year, f.month,
                       f.day, f.channel, f.hour, f.minute, f.second, f.channel,
                       kTypeCodes[f.type_index]);
}

}  // namespace

const char* RecordingTypeCode(int type_index) {
  if (type_index < 0 || type_index >= kRecordingTypeCount) return nullptr;
  return kTypeCodes[type_index];
}

std::optional<RecordingFields> ParseRecordingName(const char* name) {
  if (name == nullptr) return std::nullopt;
  // Never reads more than one character past the length a name must have.
  if (strnlen(name, kRecordingNameLength + 1) != kRecordingNameLength) return std::nullopt;

  RawFields raw;
  raw.disk_letter = static_cast<unsigned char>(name[0]);
  raw.year = DecimalAt(name, 12, 4);
  raw.month = DecimalAt(name, 17, 2);
  raw.day = DecimalAt(name, 20, 2);
  raw.channel = DecimalAt(name, 23, 2);
  raw.hour = DecimalAt(name, 26, 2);
  raw.minute = DecimalAt(name, 29, 2);
  raw.second = DecimalAt(name, 32, 2);
  raw.type_index = FindTypeCode(name + 39);
  if (raw.type_index < 0) return std::nullopt;
  // Only upper limits are tested: month 0 or 31 February passes. Negative values from non-digits
  // fall to the rebuild comparison.
  if (raw.month > 12 || raw.day > 31 || raw.hour > 23 || raw.minute > 59 || raw.second > 59) {
    return std::nullopt;
  }
  if (raw.disk_letter < kFirstDiskLetter || raw.disk_letter > kLastDiskLetter) return std::nullopt;

  char rebuilt[kRebuildBytes];
  const int length = Rebuild(raw, rebuilt);
  if (length != static_cast<int>(kRecordingNameLength)) return std::nullopt;
  // The channel was read from the folder part only; a different number after the 'C' is caught
  // here. A match also proves the channel is 0 to 99 and the year at most 9999, so the casts below
  // lose nothing.
  if (std::memcmp(rebuilt, name, kRecordingNameLength) != 0) return std::nullopt;

  RecordingFields fields;
  fields.recording_channel = static_cast<uint8_t>(raw.channel);
  fields.disk_index = static_cast<uint8_t>(raw.disk_letter - kFirstDiskLetter);
  fields.type_index = static_cast<uint8_t>(raw.type_index);
  fields.year = static_cast<uint16_t>(raw.year);
  fields.month = static_cast<uint8_t>(raw.month);
  fields.day = static_cast<uint8_t>(raw.day);
  fields.hour = static_cast<uint8_t>(raw.hour);
  fields.minute = static_cast<uint8_t>(raw.minute);
  fields.second = static_cast<uint8_t>(raw.second);
  return fields;
}

bool FormatRecordingName(const RecordingFields& fields,
                         std::span<char, kRecordingNameLength + 1> out) {
  if (fields.type_index >= kRecordingTypeCount) return false;
  if (fields.disk_index > kLastDiskLetter - kFirstDiskLetter) return false;
  if (fields.month > 12 || fields.day > 31 || fields.hour > 23 || fields.minute > 59 ||
      fields.second > 59) {
    return false;
  }
  const RawFields raw{static_cast<unsigned char>(kFirstDiskLetter + fields.disk_index),
                      fields.year,
                      fields.month,
                      fields.day,
                      fields.recording_channel,
                      fields.hour,
                      fields.minute,
                      fields.second,
                      fields.type_index};
  char rebuilt[kRebuildBytes];
  // A channel of 100 or more, or a five-digit year, widens the text and is refused here. out is
  // written only on success, including the terminating zero.
  if (Rebuild(raw, rebuilt) != static_cast<int>(kRecordingNameLength)) return false;
  std::memcpy(out.data(), rebuilt, kRecordingNameLength + 1);
  return true;
}

}  // namespace strova::playback
