// Login, query and video messages against byte layouts written out by hand.
#include <gtest/gtest.h>

#include "dvr/hex_bytes.h"
#include "dvr/login_messages.h"
#include "dvr/query_messages.h"
#include "dvr/video_messages.h"

namespace strova::dvr {
namespace {

using testing::Hex;
using testing::Layout;
using testing::Text;
using testing::ToVector;

// Takes the vector by value, so the caller's golden bytes stay as they are. The result is one zero
// byte too long, which a parser that checks for an exact length has to refuse.
std::vector<uint8_t> Grown(std::vector<uint8_t> bytes) {
  bytes.push_back(0);
  return bytes;
}

// The counterpart of Grown, also working on a copy. The input must not be empty, because pop_back
// on an empty vector is undefined.
std::vector<uint8_t> Shrunk(std::vector<uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

TEST(LoginCommand, GoldenBytes) {
  // The two text fields are 32 bytes each: the user starts at 3, the password at 3 + 32 = 35, and
  // the message ends at 35 + 32 = 67.
  const std::vector<uint8_t> login =
      Layout(67, {{0, Hex("bd 00 03")}, {3, Text("admin")}, {35, Text("1234")}});
  EXPECT_EQ(ToVector(BuildLoginCommand(
                {kLoginRequest, 3, MakeTextField("admin"), MakeTextField("1234")})),
            login);
  // Slot 31 is 0x1f in the third byte. Logout shares the 67-byte layout with login and differs in
  // the sub-code, 02 instead of 00.
  const std::vector<uint8_t> logout =
      Layout(67, {{0, Hex("bd 02 1f")}, {3, Text("u")}, {35, Text("p")}});
  EXPECT_EQ(
      ToVector(BuildLoginCommand({kLogoutRequest, 31, MakeTextField("u"), MakeTextField("p")})),
      logout);

  const auto parsed = ParseLoginCommand(logout);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sub_code, kLogoutRequest);
  EXPECT_EQ(parsed->slot, 31);
  EXPECT_EQ(parsed->user, MakeTextField("u"));
  EXPECT_FALSE(ParseLoginCommand(Shrunk(login)));
  EXPECT_FALSE(ParseLoginCommand(Grown(login)));
}

TEST(LoginReply, ResultAtOffset35AndOnlyThirtyNineBytes) {
  // The result is four bytes, low byte first, so it ends the message at 35 + 4 = 39.
  const std::vector<uint8_t> reply = Layout(39, {{0, Hex("bd 01 04")}, {35, Hex("03 00 00 00")}});
  EXPECT_EQ(ToVector(BuildLoginReply({kLoginReply, 4, 3})), reply);
  const auto parsed = ParseLoginReply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sub_code, kLoginReply);
  EXPECT_EQ(parsed->slot, 4);
  EXPECT_EQ(parsed->result_code, 3u);

  // The same parser takes both kinds of reply, so a caller has to look at sub_code to tell a
  // logout answer from a login answer.
  const auto logout = ParseLoginReply(Layout(39, {{0, Hex("bd 03 00")}}));
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->sub_code, kLogoutReply);

  EXPECT_FALSE(ParseLoginReply(Shrunk(reply)));                       // 38 bytes
  EXPECT_FALSE(ParseLoginReply(Grown(reply)));                        // 40 bytes
  EXPECT_FALSE(ParseLoginReply(Layout(39, {{0, Hex("bd 00 04")}})));  // a request, not a reply
  EXPECT_FALSE(ParseLoginReply(Layout(39, {{0, Hex("c3 01 04")}})));
}

TEST(OpenRecording, RequestMovesTheYearToTheEnd) {
  // channel 2, recording channel 3, disk 2, type 9, 2010-08-17 15:13:12
  const std::vector<uint8_t> request = Hex("c3 00 04 02 03 02 09 08 11 0f 0d 0c da 07");
  // The struct has the year before the month, but on the wire month to second come first and the
  // year follows as two bytes, low byte first: 2010 is 0x07da, sent as da 07. A change to the
  // field order must keep both sides apart.
  const OpenRecordingRequest fields{4, 2, 3, 2, 9, 2010, 8, 17, 15, 13, 12};
  EXPECT_EQ(ToVector(BuildOpenRecordingRequest(fields)), request);
  EXPECT_EQ(ParseOpenRecordingRequest(request), fields);
  EXPECT_FALSE(ParseOpenRecordingRequest(Shrunk(request)));
}

TEST(OpenRecording, ReplyGoldenBytes) {
  // Numbers are stored low byte first: c0 02 is 0x02c0 = 704, 40 02 is 0x0240 = 576 and dc 05 is
  // 0x05dc = 1500. The frame rate is an eight-byte double, whose sign and exponent bytes 40 39
  // therefore come last.
  const std::vector<uint8_t> reply = Layout(52, {{0, Hex("c3 01 06 02")},
                                                 {4, Hex("c0 02 00 00")},
                                                 {8, Hex("40 02 00 00")},
                                                 {12, Hex("00 00 00 00 00 00 39 40")},  // 25.0
                                                 {24, Hex("dc 05 00 00")},
                                                 {48, Hex("05 00 00 00")}});
  const auto parsed = ParseOpenRecordingReply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->slot, 6);
  EXPECT_EQ(parsed->channel, 2);
  EXPECT_EQ(parsed->width, 704u);
  EXPECT_EQ(parsed->height, 576u);
  EXPECT_EQ(parsed->frame_rate, 25.0);
  EXPECT_EQ(parsed->total_frames, 1500u);
  EXPECT_EQ(parsed->result_code, 5u);
  // Building from the parsed struct closes the circle: a field that the parser reads wrongly or
  // the builder puts elsewhere shows up as a differing byte.
  EXPECT_EQ(ToVector(BuildOpenRecordingReply(*parsed)), reply);
  EXPECT_FALSE(ParseOpenRecordingReply(Shrunk(reply)));
  EXPECT_FALSE(ParseOpenRecordingReply(Grown(reply)));
}

TEST(Seek, GoldenBytes) {
  // The four bytes of the frame number all differ, so a wrong byte order cannot pass unnoticed.
  const std::vector<uint8_t> seek = Hex("c3 04 00 05 04 03 02 01");
  EXPECT_EQ(ToVector(BuildSeekRequest({5, 0x01020304})), seek);
  const auto parsed = ParseSeekRequest(seek);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channel, 5);
  EXPECT_EQ(parsed->frame_number, 0x01020304u);
}

TEST(ShortQueries, GoldenBytes) {
  EXPECT_EQ(ToVector(BuildDayListRequest(9)), Hex("c3 06 09"));
  EXPECT_EQ(ToVector(BuildChannelCountRequest(31)), Hex("c3 0a 1f"));
  EXPECT_EQ(ParseShortQueryRequest(Hex("c3 06 09"), kDayListRequest), 9);
  // The caller names the sub-code it expects. A well-formed query of the other kind gives no slot,
  // so the two three-byte requests cannot be mistaken for each other.
  EXPECT_FALSE(ParseShortQueryRequest(Hex("c3 06 09"), kChannelCountRequest));
  EXPECT_FALSE(ParseShortQueryRequest(Hex("c3 06 09 00"), kDayListRequest));

  const std::vector<uint8_t> list = Hex("c3 08 09 da 07 08 11");
  // The first selector takes two bytes, da 07 for 2010, while the other two take one byte each,
  // which makes 7 bytes in all.
  EXPECT_EQ(ToVector(BuildRecordingListRequest({9, 2010, 8, 17})), list);
  const auto parsed = ParseRecordingListRequest(list);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first_selector, 2010);
  EXPECT_EQ(parsed->second_selector, 8);
  EXPECT_EQ(parsed->third_selector, 17);
}

TEST(DayListReply, LengthMustBeElevenPlusFourN) {
  const std::vector<uint8_t> reply =
      Hex("c3 07 02 00 00 00 00 05 00 00 00"
          "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 ff ff ff ff");
  const uint32_t days[] = {1, 2, 3, 4, 0xffffffff};
  // The buffer is larger than needed on purpose: the builder returns the length it used, 11 + 4 ×
  // 5 = 31, and the rest is cut off before the comparison.
  std::vector<uint8_t> built(64);
  ASSERT_EQ(BuildDayListReply(2, 0, days, built), 31u);
  built.resize(31);
  EXPECT_EQ(built, reply);

  const auto parsed = ParseDayListReply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->slot, 2);
  EXPECT_EQ(parsed->day_count, 5u);
  EXPECT_EQ(parsed->DayValue(0), 1u);
  EXPECT_EQ(parsed->DayValue(4), 0xffffffffu);
  EXPECT_EQ(parsed->DayValue(5), 0u);  // past the list

  EXPECT_FALSE(ParseDayListReply(Shrunk(reply)));  // 30 bytes announcing 5 days
  EXPECT_FALSE(ParseDayListReply(Grown(reply)));
  EXPECT_FALSE(ParseDayListReply(Hex("c3 07 02 00 00 00 00 00 00 00")));    // 10 bytes
  // The 9 in byte 3 also shows that a nonzero value there does not stop the reply from parsing.
  EXPECT_TRUE(ParseDayListReply(Hex("c3 07 02 09 00 00 00 00 00 00 00")));  // n = 0
  // n = 2^30 makes 11 + 4n wrap to 11 in 32 bits.
  EXPECT_FALSE(ParseDayListReply(Hex("c3 07 02 00 00 00 00 00 00 00 40")));
}

TEST(DayListReply, AtMost125Days) {
  std::vector<uint32_t> days(125, 7);
  std::vector<uint8_t> bytes(600);
  // 11 + 4 × 125 = 511 bytes is the longest reply. The 600-byte buffer leaves room for more, so
  // the refusal of 126 days below comes from the limit and not from lack of space.
  const size_t length = BuildDayListReply(0, 0, days, bytes);
  ASSERT_EQ(length, 511u);
  bytes.resize(length);
  EXPECT_TRUE(ParseDayListReply(bytes));

  days.push_back(7);
  std::vector<uint8_t> too_long(600);
  EXPECT_EQ(BuildDayListReply(0, 0, days, too_long), 0u);
  // The same 515 bytes written by hand do not parse either.
  bytes[7] = 126;
  // Four more bytes make the length 515 = 11 + 4 × 126, in agreement with the changed count.
  // Without them the parser would refuse the reply for its length and the day limit would go
  // untested.
  bytes.insert(bytes.end(), 4, 0);
  EXPECT_FALSE(ParseDayListReply(bytes));
}

TEST(ListBlock, GoldenBytesAndExactLength) {
  const std::vector<uint8_t> entry(13, 0xe1);
  std::vector<uint8_t> entries;
  for (int i = 0; i < 10; ++i) entries.insert(entries.end(), entry.begin(), entry.end());
  std::vector<uint8_t> block(200);
  // The last header value is passed as 0, yet the block carries 0a 00: the builder works out the
  // entry count from the data, 130 / 13 = 10. The length is the 15-byte header plus 130, so 145.
  const size_t length = BuildListBlock({3, 0, 160, 2, 0}, entries, block);
  ASSERT_EQ(length, 145u);
  block.resize(length);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 15),
            Hex("c3 09 03 00 00 00 00 a0 00 00 00 02 00 0a 00"));

  const auto parsed = ParseListBlock(block);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.total_entries, 160u);
  EXPECT_EQ(parsed->header.block_number, 2);
  EXPECT_EQ(parsed->header.entry_count, 10);
  EXPECT_EQ(parsed->entries.size(), 130u);
  EXPECT_TRUE(parsed->header.IsLast());  // 75 × 2 + 10 = 160
  ListBlockHeader other = parsed->header;
  // With 161 entries in total, 75 × 2 + 10 = 160 falls one short, so another block must follow.
  other.total_entries = 161;
  EXPECT_FALSE(other.IsLast());

  EXPECT_FALSE(ParseListBlock(Shrunk(block)));
  EXPECT_FALSE(ParseListBlock(Grown(block)));
  // A block without entries is valid as a bare 15-byte header; one byte less is not.
  EXPECT_TRUE(ParseListBlock(Hex("c3 09 00 00 00 00 00 00 00 00 00 00 00 00 00")));
  EXPECT_FALSE(ParseListBlock(Hex("c3 09 00 00 00 00 00 00 00 00 00 00 00 00")));
  // 12 bytes are not a whole 13-byte entry. The builder reports this by returning 0 and does not
  // round down.
  EXPECT_EQ(BuildListBlock({}, std::span(entries).first(12), block), 0u);

  // A completion has the layout of the block header alone. The entry count in these 15 bytes is
  // still 10, so the completion parser does not hold it against the length, but it does refuse the
  // full 145-byte block.
  const auto completion = ParseListCompletion(std::span(block).first(15));
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->total_entries, 160u);
  EXPECT_FALSE(ParseListCompletion(block));
}

TEST(ChannelCountReply, CountBeforeResult) {
  const std::vector<uint8_t> reply = Hex("c3 0b 01 10 00 00 00 00 00 00 00");
  EXPECT_EQ(ToVector(BuildChannelCountReply({1, 16, 0})), reply);
  const auto parsed = ParseChannelCountReply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channel_count, 16u);
  EXPECT_EQ(parsed->result_code, 0u);
  // Count 0 with result 7 tells the two adjacent numbers apart: the count is at offset 3, the
  // result at offset 7.
  EXPECT_EQ(ParseChannelCountReply(Hex("c3 0b 01 00 00 00 00 07 00 00 00"))->result_code, 7u);
  EXPECT_FALSE(ParseChannelCountReply(Shrunk(reply)));
}

TEST(FrameRequests, TenBytesPerRecord) {
  // The second frame number has bits set in both halves, so a frame number cut to 32 bits would be
  // noticed. Each record is c4, the channel and eight bytes of frame number, low byte first.
  const FrameRequestRecord records[] = {{0, 0}, {7, 0x0000000500000003ull}};
  std::vector<uint8_t> bytes(20);
  ASSERT_EQ(BuildFrameRequests(records, bytes), 20u);
  EXPECT_EQ(bytes, Hex("c4 00 00 00 00 00 00 00 00 00 c4 07 03 00 00 00 05 00 00 00"));

  FrameRequestRecord parsed[32];
  size_t count = 0;
  ASSERT_TRUE(ParseFrameRequests(bytes, parsed, count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(parsed[1], records[1]);
  // 19 bytes are no whole number of records. The count, 2 from the call before, is set back to 0,
  // so a caller that ignores the result finds no stale records to walk through.
  EXPECT_FALSE(ParseFrameRequests(std::span(bytes).first(19), parsed, count));
  EXPECT_EQ(count, 0u);

  // 33 records would need 330 bytes and the buffer has 400, so what is refused here is the number
  // of records. The next check is the opposite: an allowed number, but 19 bytes of room for 20.
  const std::vector<FrameRequestRecord> too_many(33);
  std::vector<uint8_t> room(400);
  EXPECT_EQ(BuildFrameRequests(too_many, room), 0u);
  EXPECT_EQ(BuildFrameRequests(records, std::span(room).first(19)), 0u);
}

TEST(FragmentHeader, GoldenBytesAndLengthField) {
  // The length field counts the header as well: 20 + 5 data bytes = 25, or 0x19. It must equal the
  // length of the message exactly, which is why the data is appended before parsing.
  const FragmentHeader header{25, 3, 0x0000000100000002ull, 5, 0x8002, 0};
  const std::vector<uint8_t> golden =
      Hex("c5 19 00 03 02 00 00 00 01 00 00 00 05 00 00 00 02 80 00 00");
  EXPECT_EQ(ToVector(BuildFragmentHeader(header)), golden);

  std::vector<uint8_t> fragment = golden;
  fragment.insert(fragment.end(), {1, 2, 3, 4, 5});
  const auto parsed = ParseFragmentHeader(fragment);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channel, 3);
  EXPECT_EQ(parsed->frame_number, 0x0000000100000002ull);
  EXPECT_EQ(parsed->frame_length, 5u);
  EXPECT_EQ(parsed->frame_marker, 0x8002);
  EXPECT_EQ(parsed->DataLength(), 5u);

  // A length field one off the message length.
  EXPECT_FALSE(ParseFragmentHeader(Shrunk(fragment)));
  EXPECT_FALSE(ParseFragmentHeader(Grown(fragment)));
  // Fewer than 20 bytes, even with a matching length field.
  EXPECT_FALSE(
      ParseFragmentHeader(Hex("c5 13 00 03 02 00 00 00 01 00 00 00 05 00 00 00 02 80 00")));
}

}  // namespace
}  // namespace strova::dvr
