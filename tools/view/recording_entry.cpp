/*
 * Converts recordings between three forms: the 13-byte list entries, the 46-character names and
 * the text a user types to pick one. Entries are decoded as they come; the ranges are checked when
 * RecordingName builds a name from the fields. ParseRecordingName reads fixed columns and then
 * rebuilds the name through RecordingName, so both directions share one definition of a valid
 * name. A typed item goes through ParsePlayItem and then SelectRecording, which matches it against
 * the decoded list. Bad text yields an empty optional, not an exception.
 */
#include "recording_entry.h"

#include <algorithm>
#include <cstdio>

namespace strova::view {
namespace {

// The position is the type index of an entry (9 is "ALC"), so reordering the codes would change
// what existing entries decode to.
constexpr std::array<const char*, 14> kTypeCodes = {"TNO", "TAC", "TSC", "TMC", "SLC",
                                                    "SSC", "MLC", "MSC", "MMC", "ALC",
                                                    "ASC", "AMC", "CLC", "IEC"};

// The length test comes first to keep the iterators inside the text: for "2010-08-17", columns 8
// and 9 just fit.
bool AllDigits(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(from + count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Callers must run AllDigits on the same columns first, as nothing is checked here. They pass at
// most four digits, so the int cannot overflow.
int Number(const std::string& text, size_t from, size_t count) {
  int value = 0;
  for (size_t i = 0; i < count; ++i) value = value * 10 + (text[from + i] - '0');
  return value;
}

// Checks ranges only, not the length of the month: 2010-02-31 passes.
bool ValidDay(const Day& d) {
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= 31;
}

bool ValidTime(const TimeOfDay& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

}  // namespace

// Reads bytes 0 to 11 without any range check; a bad date or type shows up later, when
// RecordingName returns an empty string.
RecordingEntry DecodeEntry(const uint8_t* b) {
  RecordingEntry e;
  e.diskIndex = b[0];
  e.channel = b[1];
  e.typeIndex = b[2];
  // Low byte first: 0xDA, 0x07 gives 0x07DA, the year 2010.
  e.day.year = b[3] | b[4] << 8;
  e.day.month = b[5];
  e.day.day = b[6];
  e.start.hour = b[7];
  e.start.minute = b[8];
  e.start.second = b[9];
  e.lengthSeconds = static_cast<uint16_t>(b[10] | b[11] << 8);
  return e;
}

// The buffer must hold count x 13 bytes; entry i starts at byte 13 x i.
std::vector<RecordingEntry> DecodeEntries(const uint8_t* bytes, size_t count) {
  std::vector<RecordingEntry> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(DecodeEntry(bytes + i * kEntryBytes));
  return out;
}

const char* TypeCode(int typeIndex) {
  if (typeIndex < 0 || typeIndex >= static_cast<int>(kTypeCodes.size())) return nullptr;
  return kTypeCodes[static_cast<size_t>(typeIndex)];
}

std::string RecordingName(const RecordingEntry& e) {
  const char* type = TypeCode(e.typeIndex);
  const int letter = 'A' + e.diskIndex;
  // The type is tested before it reaches snprintf as a string. The '~' limit keeps the disk letter
  // printable, so disk indexes above 61 are refused.
  if (type == nullptr || letter > '~' || !ValidDay(e.day) || !ValidTime(e.start) ||
      e.channel > 99) {
    return {};
  }
  char name[96];
  const int n = std::snprintf(name, sizeof name,
                              "%c:\\DVR-MPG4\\%04d-%02d-%02d\\%02d\\%02d-%02d-%02d-C%02d-%s.avi",
                              letter, e.day.year, e.day.month, e.day.day, e.channel, e.start.hour,
                              e.start.minute, e.start.second, e.channel, type);
  // With the fields in range each one fills its fixed width, and the total must equal the length
  // that ParseRecordingName insists on.
  if (n != static_cast<int>(kNameLength)) return {};
  return name;
}

// Digits are read by column and the separators are left to the final comparison. That comparison
// also refuses out-of-range dates, for which RecordingName returns an empty string, and a folder
// channel that differs from the second one, such as 03 with C04.
std::optional<RecordingEntry> ParseRecordingName(const std::string& s) {
  // X:\DVR-MPG4\YYYY-MM-DD\CC\HH-MM-SS-CCC-TTT.avi
  if (s.size() != kNameLength) return std::nullopt;
  RecordingEntry e;
  const unsigned char letter = static_cast<unsigned char>(s[0]);
  if (letter < 'A' || letter > '~') return std::nullopt;
  e.diskIndex = static_cast<uint8_t>(letter - 'A');
  // The prefix "C:\DVR-MPG4\" takes columns 0 to 11, so the year starts at 12.
  if (!AllDigits(s, 12, 4) || !AllDigits(s, 17, 2) || !AllDigits(s, 20, 2) ||
      !AllDigits(s, 23, 2) || !AllDigits(s, 26, 2) || !AllDigits(s, 29, 2) ||
      !AllDigits(s, 32, 2) || !AllDigits(s, 36, 2)) {
    return std::nullopt;
  }
  e.day = Day{Number(s, 12, 4), Number(s, 17, 2), Number(s, 20, 2)};
  e.channel = static_cast<uint8_t>(Number(s, 23, 2));
  e.start = TimeOfDay{Number(s, 26, 2), Number(s, 29, 2), Number(s, 32, 2)};
  const std::string code = s.substr(39, 3);
  const auto it =
      std::find_if(kTypeCodes.begin(), kTypeCodes.end(), [&](const char* c) { return code == c; });
  if (it == kTypeCodes.end()) return std::nullopt;
  e.typeIndex = static_cast<uint8_t>(it - kTypeCodes.begin());
  // Whatever else the name holds must be what the fields give back.
  if (RecordingName(e) != s) return std::nullopt;
  return e;
}

std::optional<Day> ParseDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !AllDigits(text, 0, 4) ||
      !AllDigits(text, 5, 2) || !AllDigits(text, 8, 2)) {
    return std::nullopt;
  }
  const Day d{Number(text, 0, 4), Number(text, 5, 2), Number(text, 8, 2)};
  if (!ValidDay(d)) return std::nullopt;
  return d;
}

// 20100817 splits into 2010, then 201008 % 100 = 8, then 17.
std::optional<Day> DayFromValue(uint32_t value) {
  const Day d{static_cast<int>(value / 10000), static_cast<int>(value / 100 % 100),
              static_cast<int>(value % 100)};
  if (!ValidDay(d)) return std::nullopt;
  return d;
}

std::string FormatDay(const Day& d) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

// Both separators must be the same character, so "15:13-12" is refused.
std::optional<TimeOfDay> ParseTimeOfDay(const std::string& text) {
  if (text.size() != 8 || text[2] != text[5] || (text[2] != ':' && text[2] != '-') ||
      !AllDigits(text, 0, 2) || !AllDigits(text, 3, 2) || !AllDigits(text, 6, 2)) {
    return std::nullopt;
  }
  const TimeOfDay t{Number(text, 0, 2), Number(text, 3, 2), Number(text, 6, 2)};
  if (!ValidTime(t)) return std::nullopt;
  return t;
}

std::string FormatTime(const TimeOfDay& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text;
}

std::optional<PlayItem> ParsePlayItem(const std::string& text, std::string* error) {
  PlayItem item;
  item.text = text;
  // A drive prefix commits the text to the name form; it is not tried as CH,YYYY-MM-DD afterwards.
  if (text.size() >= 3 && text[1] == ':' && text[2] == '\\') {
    item.byName = ParseRecordingName(text);
    if (!item.byName) {
      *error = "'" + text +
               "' is not a recording name of the form C:\\DVR-MPG4\\YYYY-MM-DD\\CC\\"
               "HH-MM-SS-CCC-TYP.avi";
      return std::nullopt;
    }
    return item;
  }
  const size_t first = text.find(',');
  // For "3,2010-08-17,15:13:12" the commas are at 1 and 12, so the day is the 10 characters from
  // column 2. Without a first comma there is no search for a second.
  const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  const std::string channel = text.substr(0, first);
  const std::string day =
      first == std::string::npos
          ? std::string()
          : text.substr(first + 1,
                        second == std::string::npos ? std::string::npos : second - first - 1);
  const auto bad = [&](const std::string& why) {
    *error = "'" + text + "': " + why + " (expected a recording name or CH,YYYY-MM-DD[,HH:MM:SS])";
    return std::nullopt;
  };
  if (first == std::string::npos) return bad("no day");
  if (channel.empty() || channel.size() > 2 || !AllDigits(channel, 0, channel.size())) {
    return bad("the channel is not a number from 0 to 99");
  }
  item.channel = Number(channel, 0, channel.size());
  const auto d = ParseDay(day);
  if (!d) return bad("the day is not a date YYYY-MM-DD");
  item.day = *d;
  // A comma after the day demands a time: "3,2010-08-17," fails on the empty rest.
  if (second != std::string::npos) {
    item.at = ParseTimeOfDay(text.substr(second + 1));
    if (!item.at) return bad("the time is not HH:MM:SS");
  }
  return item;
}

// A name matches on every field but the length. Otherwise the channel and day must match, and the
// earliest fitting start wins, whatever order the entries come in.
std::optional<RecordingEntry> SelectRecording(const PlayItem& item,
                                              const std::vector<RecordingEntry>& entries) {
  std::optional<RecordingEntry> best;
  for (const RecordingEntry& e : entries) {
    if (item.byName) {
      // The name carries no length.
      if (e.diskIndex == item.byName->diskIndex && e.channel == item.byName->channel &&
          e.typeIndex == item.byName->typeIndex && e.day == item.byName->day &&
          e.start == item.byName->start) {
        return e;
      }
      continue;
    }
    if (e.channel != item.channel || !(e.day == item.day)) continue;
    if (item.at) {
      // The last covered second is start + length - 1: 10 s from 15:13:12 (54792) covers 54792 to
      // 54801.
      const int t = item.at->Seconds(), from = e.start.Seconds();
      // A recording of 0 s covers its start second.
      if (t < from || t > from + std::max<int>(e.lengthSeconds, 1) - 1) continue;
    }
    // The strict comparison keeps the entry listed first when two start at the same second.
    if (!best || e.start.Seconds() < best->start.Seconds()) best = e;
  }
  return best;
}

}  // namespace strova::view
