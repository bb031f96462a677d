#pragma once
// Recordings as the DVR lists them: the 13-byte entries of C_Strova_GetAllcaps and the
// 46-character names, decoded here from their documented layout.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strova::view {

inline constexpr size_t kEntryBytes = 13;
inline constexpr size_t kNameLength = 46;

struct Day {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const Day&, const Day&) = default;
};

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
  int Seconds() const { return hour * 3600 + minute * 60 + second; }
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// Entry bytes: disk index, recording channel, type index, u16 year (little-endian), month,
// day, hour, minute, second, u16 length in seconds, 0.
struct RecordingEntry {
  uint8_t diskIndex = 0;  // disk letter minus 'A'
  uint8_t channel = 0;    // the DVR channel that recorded it
  uint8_t typeIndex = 0;
  Day day;
  TimeOfDay start;
  uint16_t lengthSeconds = 0;
  friend bool operator==(const RecordingEntry&, const RecordingEntry&) = default;
};

RecordingEntry DecodeEntry(const uint8_t* bytes);
std::vector<RecordingEntry> DecodeEntries(const uint8_t* bytes, size_t count);

// The three-letter type code of an index, or null.
const char* TypeCode(int typeIndex);
// "C:\DVR-MPG4\2010-08-17\03\15-13-12-C03-ALC.avi"; empty when the fields cannot make a
// 46-character name.
std::string RecordingName(const RecordingEntry& entry);
// The fields of a canonical name (length 0); nothing for anything else.
std::optional<RecordingEntry> ParseRecordingName(const std::string& name);

// "2010-08-17"; the simulator's day value year x 10000 + month x 100 + day.
std::optional<Day> ParseDay(const std::string& text);
std::optional<Day> DayFromValue(uint32_t value);
std::string FormatDay(const Day& day);
// "15:13:12" (or "15-13-12").
std::optional<TimeOfDay> ParseTimeOfDay(const std::string& text);
std::string FormatTime(const TimeOfDay& time);

// Which recording to play: a full name, or a recording channel and day with an optional time
// that the recording must cover (its first one of the day without a time).
struct PlayItem {
  std::optional<RecordingEntry> byName;
  int channel = -1;
  Day day;
  std::optional<TimeOfDay> at;
  std::string text;  // as given
};

// "C:\DVR-MPG4\...avi" or "CH,YYYY-MM-DD[,HH:MM:SS]"; nothing with `error` set otherwise.
std::optional<PlayItem> ParsePlayItem(const std::string& text, std::string* error);
// The recording of `entries` that the item names; nothing when none fits.
std::optional<RecordingEntry> SelectRecording(const PlayItem& item,
                                              const std::vector<RecordingEntry>& entries);

}  // namespace strova::view
