// Our own messages and values: registration, day values and selectors, recording entries.
#include "peers/peer_messages.h"

#include <gtest/gtest.h>

#include "peer_test_support.h"

namespace strova::peers {
namespace {

using testing::Expect;

TEST(PeerMessagesTest, RegistrationBytes) {
  const auto bytes = BuildDvrRegistration({dvr::MakeTextField("shop"), dvr::MakeTextField("pw")});
  // The type is at byte 0 and two text fields of 32 bytes start at 2 and 34, which makes 66 bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            Expect(66).U8(0, 161).Text(2, "shop").Text(34, "pw").bytes());
  const auto parsed = ParseDvrRegistration(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, dvr::MakeTextField("shop"));
  // A field without terminator is cut at 31 characters.
  std::vector<uint8_t> full = Expect(66).U8(0, 161).Fill(2, 64, 'x');
  const auto cut = ParseDvrRegistration(full);
  ASSERT_TRUE(cut);
  // The 32nd byte becomes the terminator, so 31 of the 64 filled characters remain in the name.
  EXPECT_EQ(cut->name[31], 0);
  EXPECT_EQ(cut->name[30], 'x');
  // One byte short of the full 66 is refused, and so is a full-length message of another type
  // below.
  EXPECT_FALSE(ParseDvrRegistration(std::span<const uint8_t>(full.data(), 65)));
  full[0] = 159;
  EXPECT_FALSE(ParseDvrRegistration(full));

  const auto reply = BuildDvrRegistrationReply(kResultNameTaken);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.end()),
            Expect(6).U8(0, 162).U32(2, 31).bytes());
  // The parser gives back the raw result code, and kResultNameTaken is 31 on the wire.
  EXPECT_EQ(ParseDvrRegistrationReply(reply), 31u);
  EXPECT_FALSE(ParseDvrRegistrationReply(std::span<const uint8_t>(reply.data(), 5)));
}

TEST(PeerMessagesTest, DayValuesSelectorsAndEntries) {
  // The day is packed as decimal digits: 2010 * 10000 + 8 * 100 + 17 = 20100817, so these values
  // sort by date.
  EXPECT_EQ(DayValue(2010, 8, 17), 20100817u);
  const playback::RecordingFields f{3, 2, 9, 2010, 8, 17, 15, 13, 12};
  EXPECT_TRUE((DaySelector{2010, 8, 17}.Matches(f)));
  // A zero in a selector leaves that part open: this one takes any day of any August, while a year
  // given alone must still agree.
  EXPECT_TRUE((DaySelector{0, 8, 0}.Matches(f)));
  EXPECT_FALSE((DaySelector{2010, 8, 18}.Matches(f)));
  EXPECT_FALSE((DaySelector{2011, 0, 0}.Matches(f)));

  // The values 3, 2 and 9 differ on purpose of the check: the entry puts 2 before 3, so swapped
  // fields would show. The length of 3600 seconds needs the 16-bit field at byte 10.
  const RecordingEntry entry{f, 3600};
  const auto bytes = BuildRecordingEntry(entry);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), Expect(13)
                                                                  .U8(0, 2)
                                                                  .U8(1, 3)
                                                                  .U8(2, 9)
                                                                  .U16(3, 2010)
                                                                  .U8(5, 8)
                                                                  .U8(6, 17)
                                                                  .U8(7, 15)
                                                                  .U8(8, 13)
                                                                  .U8(9, 12)
                                                                  .U16(10, 3600)
                                                                  .bytes());
  EXPECT_EQ(ParseRecordingEntry(bytes), entry);
}

TEST(PeerMessagesTest, OurIdentifiersCollideWithNothing) {
  // The transport's own codes and the library's message types.
  const int taken[] = {0,  1,  2,  3,  4,  9,  10,  13,  14,  15,  16,  17,  18,  19,
                       20, 21, 22, 23, 24, 25, 26,  27,  31,  95,  63,  64,  65,  66,
                       67, 68, 69, 70, 71, 72, 159, 160, 165, 188, 189, 195, 196, 197};
  // Both identifiers, 161 and 162, lie in the gap between 160 and 165 in the list.
  for (int id : {kTypeDvrRegistration, kTypeDvrRegistrationReply}) {
    EXPECT_GE(id, 11);
    for (int t : taken) EXPECT_NE(id, t);
  }
}

}  // namespace
}  // namespace strova::peers
