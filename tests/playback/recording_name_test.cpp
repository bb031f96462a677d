/*
 * Checks both directions of the recording-name code: parsing a fixed-length path into numeric
 * fields and formatting such fields back into a path. Names to parse are made by overwriting
 * characters of one good example at fixed offsets, so a rejected row differs from an accepted name
 * in a few known places. The round trip over the type codes ties the two directions together.
 */
#include "playback/recording_name.h"

#include <gtest/gtest.h>

#include <string>

namespace strova::playback {
namespace {

// The offsets used below count characters of this string, where a doubled backslash is one: disk
// 0, year 12, month 17, day 20, channel folder 23, time 26, file channel 36, type 39, extension
// 42.
const std::string kExample = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";

// Overwrites as many characters as it is given, so the length stays 46 and a refusal is not due to
// length. It returns a copy, which lets a row chain further replacements.
std::string With(size_t offset, const std::string& replacement) {
  std::string name = kExample;
  name.replace(offset, replacement.size(), replacement);
  return name;
}

TEST(RecordingName, TheExampleGivesItsFields) {
  ASSERT_EQ(kExample.size(), kRecordingNameLength);
  const auto fields = ParseRecordingName(kExample.c_str());
  ASSERT_TRUE(fields);
  // The order is channel, disk, type, then date and time. Disk C is 2 because the letters count
  // from A as 0.
  const RecordingFields expected{3, 2, 9, 2010, 8, 17, 15, 13, 12};
  EXPECT_EQ(*fields, expected);
}

TEST(RecordingName, Table) {
  struct Case {
    std::string name;
    bool accepted;
    const char* why;
  };
  // The channel stands in both the folder and the file name, so a row that changes it validly must
  // change both. Taking a character's value as its distance from '0', '/' is -1, so "/9" makes -1,
  // which a check for months above 12 alone would let through. Likewise '~' is 78, so "~~~~" makes
  // 86658 and "~~" 858, while "////" makes -1111.
  const Case cases[] = {
      {With(37, "4"), false, "C04 where the folder says 03"},
      {With(23, "04"), false, "folder 04, file C03"},
      {With(23, "04").replace(36, 2, "04"), true, "both say 04"},
      {With(17, "12").replace(20, 2, "31").replace(26, 8, "23-59-59"), true, "largest fields"},
      {With(17, "00").replace(20, 2, "00").replace(26, 8, "00-00-00"), true, "zero fields"},
      {With(12, "0000"), true, "year 0"},
      {With(17, "13"), false, "month 13"},
      {With(20, "32"), false, "day 32"},
      {With(26, "24"), false, "hour 24"},
      {With(29, "60"), false, "minute 60"},
      {With(32, "60"), false, "second 60"},
      {With(39, "XYZ"), false, "unknown type code"},
      {With(39, "alc"), false, "type codes are upper case"},
      {With(1, ";"), false, "no colon"},
      {With(2, "/"), false, "slash for backslash"},
      {With(3, "DVR-MPG5"), false, "other folder"},
      {With(11, "/"), false, "separator after the folder"},
      {With(16, "_"), false, "date separator"},
      {With(22, "/"), false, "separator before the channel folder"},
      {With(28, ":"), false, "time separator"},
      {With(34, "-c"), false, "lower-case C"},
      {With(38, "_"), false, "separator before the type"},
      {With(42, ".AVI"), false, "upper-case extension"},
      {With(42, ".avj"), false, "other extension"},
      {With(12, "2O10"), false, "letter O in the year"},
      {With(12, " 201"), false, "blank in the year"},
      {With(17, "/9"), false, "non-digit whose value is in range"},
      {With(0, "A"), true, "disk A"},
      {With(0, "Z"), true, "disk Z"},
      {With(0, "@"), false, "below A"},
      {With(0, "3"), false, "a digit for the disk"},
      {With(0, "\x80"), false, "beyond ASCII"},
      {kExample.substr(0, 45), false, "45 characters"},
      {kExample + "x", false, "47 characters"},
      {"", false, "empty"},
      // Fields that format wider than their places make a rebuilt name of more than 46
      // characters; it must be compared, not written into a 46-character buffer.
      {With(12, "~~~~"), false, "five-digit year"},
      {With(23, "~~").replace(36, 2, "~~"), false, "three-digit channel"},
      {With(12, "////"), false, "negative year"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRecordingName(c.name.c_str()).has_value(), c.accepted)
        << c.why << ": " << c.name;
  }
  // A null pointer gives an empty result, like a malformed name.
  EXPECT_FALSE(ParseRecordingName(nullptr));
}

TEST(RecordingName, FieldsOfAcceptedNames) {
  EXPECT_EQ(ParseRecordingName(With(0, "A").c_str())->disk_index, 0);
  EXPECT_EQ(ParseRecordingName(With(0, "Z").c_str())->disk_index, 25);
  // 9999 and 99 are the largest values that fit four and two digits.
  const auto wide =
      ParseRecordingName(With(12, "9999").replace(23, 2, "99").replace(36, 2, "99").c_str());
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->year, 9999);
  EXPECT_EQ(wide->recording_channel, 99);
}

TEST(RecordingName, EveryTypeCodeRoundTrips) {
  for (int type = 0; type < kRecordingTypeCount; ++type) {
    // Type codes are three letters long, so swapping one in leaves the extension in place.
    const std::string name = With(39, RecordingTypeCode(type));
    const auto fields = ParseRecordingName(name.c_str());
    ASSERT_TRUE(fields) << name;
    EXPECT_EQ(fields->type_index, type);
    // One place more than the name needs, for the terminating zero that the string built from it
    // below relies on.
    std::array<char, kRecordingNameLength + 1> rebuilt{};
    ASSERT_TRUE(FormatRecordingName(*fields, rebuilt));
    EXPECT_EQ(std::string(rebuilt.data()), name);
  }
  // One index beyond the table and one below it give null rather than a code.
  EXPECT_EQ(RecordingTypeCode(14), nullptr);
  EXPECT_EQ(RecordingTypeCode(-1), nullptr);
}

TEST(RecordingName, FormatRefusesFieldsThatMakeNoName) {
  std::array<char, kRecordingNameLength + 1> out{};
  const RecordingFields good{3, 2, 9, 2010, 8, 17, 15, 13, 12};
  // The good fields must format first: each row below changes just one of them, so a refusal is
  // down to that field.
  ASSERT_TRUE(FormatRecordingName(good, out));
  EXPECT_EQ(std::string(out.data()), kExample);
  struct Case {
    RecordingFields fields;
    const char* why;
  };
  // Channel 100 and year 10000 need a digit more than their places hold. Disk 62 would be 'A' + 62
  // = 127, one past '~'. Month 13 and minute 60 fit two digits, so they show that ranges are
  // checked and not just widths.
  const Case cases[] = {
      {{100, 2, 9, 2010, 8, 17, 15, 13, 12}, "channel 100"},
      {{3, 2, 9, 10000, 8, 17, 15, 13, 12}, "year 10000"},
      {{3, 2, 14, 2010, 8, 17, 15, 13, 12}, "type 14"},
      {{3, 62, 9, 2010, 8, 17, 15, 13, 12}, "disk beyond '~'"},
      {{3, 2, 9, 2010, 13, 17, 15, 13, 12}, "month 13"},
      {{3, 2, 9, 2010, 8, 17, 15, 60, 12}, "minute 60"},
  };
  for (const Case& c : cases) EXPECT_FALSE(FormatRecordingName(c.fields, out)) << c.why;
}

}  // namespace
}  // namespace strova::playback
