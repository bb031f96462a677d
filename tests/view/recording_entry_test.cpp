// Recording entries and names as strova-view reads them, and which recording an item picks.
#include "recording_entry.h"

#include <gtest/gtest.h>

namespace strova::view {
namespace {

TEST(RecordingEntries, DecodeTheThirteenBytesAndNameThem) {
  // disk C, channel 3, type ALC, 2010 (little-endian), 8, 17, 15:13:12, 754 s, 0
  const uint8_t bytes[2 * kEntryBytes] = {2, 3,  9,  0xDA, 0x07, 8, 17, 15, 13, 12, 0xF2, 0x02, 0,
                                          3, 12, 13, 0xDB, 0x07, 1, 2,  23, 59, 30, 5,    0,    0};
  const auto entries = DecodeEntries(bytes, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].day, (Day{2010, 8, 17}));
  EXPECT_EQ(entries[0].start, (TimeOfDay{15, 13, 12}));
  EXPECT_EQ(entries[0].lengthSeconds, 754);
  // The disk index counts letters from A, so 2 gives C and 3 gives D. The channel appears twice,
  // as the folder and after the C.
  EXPECT_EQ(RecordingName(entries[0]), "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi");
  EXPECT_EQ(RecordingName(entries[1]), "D:\\DVR-MPG4\\2011-01-02\\12\\23-59-30-C12-IEC.avi");
  // The way back from the name must give the same indexes. The length is not part of the name, so
  // it cannot be recovered from it.
  const auto back = ParseRecordingName(RecordingName(entries[1]));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->channel, 12);
  EXPECT_EQ(back->typeIndex, 13);
  EXPECT_EQ(back->diskIndex, 3);
}

// One field at a time is put out of range and then set right again before the next, so that each
// empty name has a single cause.
TEST(RecordingEntries, FieldsThatMakeNoNameGiveNone) {
  RecordingEntry e;
  e.day = Day{2010, 8, 17};
  e.typeIndex = 14;  // one past the last code
  EXPECT_EQ(RecordingName(e), "");
  e.typeIndex = 0;
  // The name has room for two channel digits, so 99 is the largest that could fit.
  e.channel = 100;
  EXPECT_EQ(RecordingName(e), "");
  e.channel = 1;
  e.day.month = 0;
  EXPECT_EQ(RecordingName(e), "");
  e.day.month = 1;
  e.diskIndex = 200;  // beyond '~'
  EXPECT_EQ(RecordingName(e), "");
}

// Each name departs in one respect from a good one of 46 characters. The misplaced day digits keep
// that length, so a check of the length alone would let them through.
TEST(RecordingEntries, NamesThatAreNotCanonicalAreRefused) {
  for (const char* name : {
           "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.av",   // 45 characters
           "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C04-ALC.avi",  // channel twice, differing
           "C:\\DVR-MPG5\\2010-08-17\\03\\15-13-12-C03-ALC.avi",  // folder
           "C:\\DVR-MPG4\\2010-8-170\\03\\15-13-12-C03-ALC.avi",  // day digits misplaced
           "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-alc.avi",  // type in lower case
           "C:/DVR-MPG4/2010-08-17/03/15-13-12-C03-ALC.avi",      // slashes
           "C:\\DVR-MPG4\\2010-08-17\\03\\25-13-12-C03-ALC.avi",  // hour 25
       }) {
    EXPECT_FALSE(ParseRecordingName(name).has_value()) << name;
  }
}

TEST(RecordingEntries, AnItemPicksTheFirstOfTheDayOrTheOneRunningAtItsTime) {
  // The 15:00 recording is put in before the 9:00 one on purpose: an item without a time must pick
  // the earliest start, not the first in the list.
  std::vector<RecordingEntry> entries;
  auto add = [&](int channel, int hour, int minute, uint16_t length) {
    RecordingEntry e;
    e.channel = static_cast<uint8_t>(channel);
    e.day = Day{2010, 8, 17};
    e.start = TimeOfDay{hour, minute, 0};
    e.lengthSeconds = length;
    entries.push_back(e);
  };
  add(3, 15, 0, 600);  // 15:00:00 to 15:09:59
  add(3, 9, 0, 60);
  add(4, 8, 0, 60);
  // A recording of length 0 is still picked at the very second it starts.
  add(3, 16, 0, 0);
  std::string error;
  struct Case {
    const char* item;
    int expectedHour;  // -1: none
  };
  // The end is exclusive: 600 s from 15:00:00 take in 15:09:59 but not 15:10:00. Channel 4 starts
  // earlier, at 8:00, which must not affect the answer for channel 3.
  for (const Case& c : std::vector<Case>{{"3,2010-08-17", 9},
                                         {"3,2010-08-17,15:05:00", 15},
                                         {"3,2010-08-17,15:09:59", 15},
                                         {"3,2010-08-17,15:10:00", -1},
                                         {"3,2010-08-17,16:00:00", 16},
                                         {"4,2010-08-17", 8},
                                         {"5,2010-08-17", -1},
                                         {"3,2010-08-18", -1}}) {
    const auto item = ParsePlayItem(c.item, &error);
    ASSERT_TRUE(item.has_value()) << c.item << ": " << error;
    const auto found = SelectRecording(*item, entries);
    if (c.expectedHour < 0) {
      EXPECT_FALSE(found.has_value()) << c.item;
    } else {
      ASSERT_TRUE(found.has_value()) << c.item;
      EXPECT_EQ(found->start.hour, c.expectedHour) << c.item;
    }
  }
}

TEST(RecordingEntries, DaysFromTheSimulatorsValues) {
  // The value is the date written as one decimal number, 2010 * 10000 + 8 * 100 + 17. In the next
  // one the month would be 13.
  EXPECT_EQ(DayFromValue(20100817), (Day{2010, 8, 17}));
  EXPECT_FALSE(DayFromValue(20101317).has_value());
  EXPECT_FALSE(DayFromValue(0).has_value());
  EXPECT_EQ(FormatDay(Day{987, 1, 2}), "0987-01-02");
  EXPECT_FALSE(ParseDay("2010-08-1x").has_value());
  EXPECT_FALSE(ParseTimeOfDay("15:13-12").has_value()) << "one separator throughout";
  // Dashes are taken as well as the colons used in play items, as long as both separators are the
  // same.
  EXPECT_EQ(ParseTimeOfDay("15-13-12"), (TimeOfDay{15, 13, 12}));
}

}  // namespace
}  // namespace strova::view
