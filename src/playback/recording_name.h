#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The DVR names a recording by its place on the DVR's disk, for example
// "C:\DVR-MPG4\2010-08-17\03\15-13-12-C03-ALC.avi". The name is never opened here: it is
// read into its fields and accepted only when the fields give the same name back.
namespace strova::playback {

inline constexpr size_t kRecordingNameLength = 46;
inline constexpr int kRecordingTypeCount = 14;

struct RecordingFields {
  uint8_t recording_channel = 0;  // the DVR channel that recorded it
  uint8_t disk_index = 0;         // disk letter minus 'A'
  uint8_t type_index = 0;         // index of the three-letter type code
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;

  friend bool operator==(const RecordingFields&, const RecordingFields&) = default;
};

// The fields of a well-formed recording name; nothing for null, a name that is not 46
// characters, an unknown type code, a field out of range or a name not in canonical form.
std::optional<RecordingFields> ParseRecordingName(const char* name);

// The canonical name of the fields, NUL-terminated; false when the fields cannot make a
// 46-character name (disk letter outside 'A' to '~', type index or a field out of range).
bool FormatRecordingName(const RecordingFields& fields,
                         std::span<char, kRecordingNameLength + 1> out);

// The three-letter code of a type index, or null.
const char* RecordingTypeCode(int type_index);

}  // namespace strova::playback
