/*
 * Pins the byte layouts of the hole-punching messages: each builder's output is compared with
 * hand-written hex, and the parsers are then fed such bytes. Numbers are little-endian, while
 * addresses in relay offers and schedules carry every ip byte complemented. Several tests share
 * kGuid and its hex twin kGuidHex, and messages are cut short to show which lengths a parser
 * refuses. GoldenSchedule supplies the schedule that two tests compare against or alter.
 */
#include "dvr/punch_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dvr/hex_bytes.h"

namespace strova::dvr {
namespace {

using testing::Hex;
using testing::Layout;
using testing::ToVector;

// Copies the octets into ip in the order they are written, so ip holds them in network order in
// memory whatever the machine's byte order. The port stays an ordinary number: 5191 is 0x1447 and
// goes out as 47 14.
WireAddress Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  const uint8_t octets[4] = {a, b, c, d};
  WireAddress address;
  std::memcpy(&address.ip, octets, 4);
  address.port = port;
  return address;
}

// The words are chosen so that their little-endian bytes count up from 01 to 10 hex, as in
// kGuidHex. A swapped word or byte then shows up in the comparison.
const WireGuid kGuid{{0x04030201u, 0x08070605u, 0x0c0b0a09u, 0x100f0e0du}};
const char* const kGuidHex = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10";

TEST(PunchRequest, GoldenBytes) {
  const std::vector<uint8_t> golden = Layout(17, {{0, Hex("3f")}, {1, Hex(kGuidHex)}});
  EXPECT_EQ(ToVector(BuildPunchRequest(kGuid)), golden);
  EXPECT_EQ(ParsePunchRequest(golden), kGuid);
  // A whole request is 1 type byte plus 16 GUID bytes, so 16 bytes lack the last one.
  EXPECT_FALSE(ParsePunchRequest(std::span(golden).first(16)));
}

TEST(PortQuery, QueryAndAnswer) {
  EXPECT_EQ(ToVector(BuildPortQuery(0x01020304)), Hex("41 04 03 02 01"));
  EXPECT_EQ(ParsePortQuery(Hex("41 04 03 02 01")), 0x01020304u);
  // An answer has the same type byte 41 and is two bytes longer, so it would pass as a query too.
  // The caller has to know which of the two it expects.
  EXPECT_EQ(ParsePortQuery(Hex("41 04 03 02 01 ee ee")), 0x01020304u);  // anything after is ignored
  EXPECT_FALSE(ParsePortQuery(Hex("41 04 03 02")));
  EXPECT_FALSE(ParsePortQuery(Hex("42 04 03 02 01")));

  // Type, four bytes of query number and two bytes of port make 7 bytes. The query number comes
  // back in the answer so that the two can be paired.
  EXPECT_EQ(ToVector(BuildPortQueryAnswer({9, 5191})), Hex("41 09 00 00 00 47 14"));
  const auto answer = ParsePortQueryAnswer(Hex("41 09 00 00 00 47 14"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->query_number, 9u);
  EXPECT_EQ(answer->external_port, 5191);
  EXPECT_FALSE(ParsePortQueryAnswer(Hex("41 09 00 00 00 47")));

  EXPECT_EQ(ToVector(BuildPunchDone()), Hex("42"));
}

TEST(RelayOffer, GoldenBytesAndExactLength) {
  const std::vector<uint8_t> golden = Hex("a6 07 00 00 00 3f 57 fe f5 47 14");  // 192.168.1.10:5191
  // Each ip byte is sent as 255 minus its value: 192 (c0) becomes 3f, 168 (a8) becomes 57, 1
  // becomes fe and 10 becomes f5. The port is not complemented.
  EXPECT_EQ(ToVector(BuildRelayOffer({7, Address(192, 168, 1, 10, 5191)})), golden);
  const auto offer = ParseRelayOffer(golden);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->attempt_number, 7u);
  EXPECT_EQ(offer->relay, Address(192, 168, 1, 10, 5191));
  EXPECT_FALSE(ParseRelayOffer(std::span(golden).first(10)));
  // Unlike a port query, an offer must be exactly 11 bytes: one byte more is refused just like one
  // byte less.
  std::vector<uint8_t> longer = golden;
  longer.push_back(0);
  EXPECT_FALSE(ParseRelayOffer(longer));
  std::vector<uint8_t> other = golden;
  other[0] = 0xa5;
  EXPECT_FALSE(ParseRelayOffer(other));
}

// The 93 bytes are type 19, start time at 1, the marker 40 at 5, attempt number at 6, public
// address at 10, ten private addresses of 6 bytes from 16, the GUID at 76 and the flag byte at 92.
std::vector<uint8_t> GoldenSchedule() {
  std::vector<uint8_t> bytes = Layout(93, {{0, Hex("19 44 33 22 11 40 07 00 00 00")},
                                           {10, Hex("3f 57 fe f5 47 14")},  // 192.168.1.10:5191
                                           {16, Hex("f5 ff ff f8 a0 0f")},  // 10.0.0.7:4000
                                           {76, Hex(kGuidHex)},
                                           {92, Hex("80")}});
  // Entry 0 is the real address, so the loop starts at 1. The port of entry i sits 4 bytes into
  // it: for entry 1 at 16 + 6 + 4 = 26 and 27. An unset ip is ffffffff, whose complement is
  // already the zero found there.
  for (int i = 1; i < 10; ++i) {  // unset: complemented ip 0, port ffff
    bytes[16 + 6 * i + 4] = 0xff;
    bytes[16 + 6 * i + 5] = 0xff;
  }
  return bytes;
}

TEST(PunchSchedule, GoldenBytes) {
  PunchSchedule schedule;
  schedule.start_time_ms = 0x11223344;
  schedule.attempt_number = 7;
  schedule.public_address = Address(192, 168, 1, 10, 5191);
  // The other nine entries keep their default, which has to be written as the unset pattern of
  // GoldenSchedule.
  schedule.private_addresses[0] = Address(10, 0, 0, 7, 4000);
  schedule.target = kGuid;
  // This says whether byte 92 exists at all; initiator only gives its value. Both are needed for
  // the 93-byte form.
  schedule.has_initiator_flag = true;
  schedule.initiator = true;

  std::array<uint8_t, kPunchScheduleBytes> out{};
  // The builder returns the number of bytes it used, since the length depends on
  // has_initiator_flag.
  ASSERT_EQ(BuildPunchSchedule(schedule, out), 93u);
  EXPECT_EQ(ToVector(out), GoldenSchedule());

  const std::vector<uint8_t> golden = GoldenSchedule();
  ASSERT_TRUE(IsPunchSchedule(golden));
  const auto parsed = ParsePunchSchedule(golden);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->start_time_ms, 0x11223344u);
  EXPECT_EQ(parsed->attempt_number, 7u);
  EXPECT_EQ(parsed->public_address, schedule.public_address);
  EXPECT_EQ(parsed->private_addresses[0], schedule.private_addresses[0]);
  EXPECT_TRUE(parsed->private_addresses[1].IsUnset());
  EXPECT_EQ(parsed->target, kGuid);
  EXPECT_TRUE(parsed->has_initiator_flag);
  EXPECT_TRUE(parsed->initiator);
}

TEST(PunchSchedule, FlagBitShortFormsAndOtherTimestamps) {
  std::vector<uint8_t> bytes = GoldenSchedule();
  // 7f has every bit set except the top one, so a parser that merely tested for non-zero would
  // wrongly report an initiator here.
  bytes[92] = 0x7f;  // only the most significant bit counts
  EXPECT_FALSE(ParsePunchSchedule(bytes)->initiator);

  bytes.resize(92);  // no flag byte: the previous flag stays
  const auto without_flag = ParsePunchSchedule(bytes);
  ASSERT_TRUE(without_flag);
  EXPECT_FALSE(without_flag->has_initiator_flag);
  // Building again from the parsed value must keep the short form: has_initiator_flag is false, so
  // 92 bytes come out although the array has room for 93.
  PunchSchedule rebuilt = *without_flag;
  std::array<uint8_t, kPunchScheduleBytes> out{};
  EXPECT_EQ(BuildPunchSchedule(rebuilt, out), 92u);

  bytes.resize(91);  // a schedule, but not a whole one: consumed with no effect
  // Recognising a schedule and parsing it are separate steps. At 91 bytes the type and the marker
  // at byte 5 are present, but the GUID lacks its last byte.
  EXPECT_TRUE(IsPunchSchedule(bytes));
  EXPECT_FALSE(ParsePunchSchedule(bytes));

  EXPECT_FALSE(IsPunchSchedule(Hex("19 00 00 00 00")));     // too short to hold byte 5
  // Type byte 19 alone does not identify a schedule; byte 5 must be 40, and here it is 41.
  EXPECT_FALSE(IsPunchSchedule(Hex("19 00 00 00 00 41")));  // another time-stamped message
}

TEST(PunchNotice, LayoutsAndShortForms) {
  struct Case {
    uint8_t type;
    size_t length;
  };
  // Types 67 and 70 carry only the GUID (1 + 16 = 17 bytes); 68 and 69 add a four-byte attempt
  // number (21 bytes).
  for (const Case c : {Case{67, 17}, Case{68, 21}, Case{69, 21}, Case{70, 17}}) {
    std::array<uint8_t, kPunchNoticeWithAttemptBytes> out{};
    // The attempt number is set for all four types, so the 17-byte ones also show that the builder
    // leaves it out.
    const PunchNotice notice{c.type, kGuid, 0x0a0b0c0d};
    ASSERT_EQ(BuildPunchNotice(notice, out), c.length) << int{c.type};
    std::vector<uint8_t> expected = Layout(c.length, {{0, {c.type}}, {1, Hex(kGuidHex)}});
    if (c.length == 21)
      expected = Layout(21, {{0, {c.type}}, {1, Hex(kGuidHex)}, {17, Hex("0d 0c 0b 0a")}});
    // The array has the size of the longer form, so only the bytes the builder reported are
    // compared and parsed.
    const std::vector<uint8_t> bytes(out.begin(), out.begin() + c.length);
    EXPECT_EQ(bytes, expected) << int{c.type};

    const auto parsed = ParsePunchNotice(bytes);
    ASSERT_TRUE(parsed) << int{c.type};
    EXPECT_EQ(parsed->peer, kGuid);
    // The short types have no attempt number on the wire, and the parser reports 0 for them.
    EXPECT_EQ(parsed->attempt_number, c.length == 21 ? 0x0a0b0c0du : 0u);
    EXPECT_FALSE(ParsePunchNotice(std::span(bytes).first(c.length - 1))) << int{c.type};
  }
  EXPECT_FALSE(ParsePunchNotice(Hex("47")));
}

TEST(PunchProbe, BothKindsAndShortForms) {
  // Kind 0 has no port field, so the 999 must not appear in the output: 1 type byte, 1 kind byte
  // and 4 attempt bytes make 6.
  const auto probe0 = BuildPunchProbe({0, 0x01020304, 999});
  ASSERT_TRUE(probe0);
  EXPECT_EQ(std::vector<uint8_t>(probe0->bytes.begin(), probe0->bytes.begin() + probe0->length),
            Hex("0d 00 04 03 02 01"));
  // OfflineData is the probe without its leading type byte 0d.
  EXPECT_EQ(ToVector(probe0->OfflineData()), Hex("00 04 03 02 01"));

  const auto probe1 = BuildPunchProbe({1, 7, 5191});
  ASSERT_TRUE(probe1);
  EXPECT_EQ(std::vector<uint8_t>(probe1->bytes.begin(), probe1->bytes.begin() + probe1->length),
            Hex("0d 01 07 00 00 00 47 14"));
  EXPECT_FALSE(BuildPunchProbe({2, 0, 0}));

  const auto parsed = ParsePunchProbe(Hex("0d 01 07 00 00 00 47 14"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, 1);
  EXPECT_EQ(parsed->attempt_number, 7u);
  EXPECT_EQ(parsed->port, 5191);
  EXPECT_EQ(ParsePunchProbe(Hex("0d 00 07 00 00 00"))->attempt_number, 7u);

  EXPECT_FALSE(ParsePunchProbe(Hex("0d")));
  EXPECT_FALSE(ParsePunchProbe(Hex("0d 00 07 00 00")));           // kind 0 needs 6 bytes
  EXPECT_FALSE(ParsePunchProbe(Hex("0d 01 07 00 00 00 47")));     // kind 1 needs 8
  EXPECT_FALSE(ParsePunchProbe(Hex("0d 02 07 00 00 00 47 14")));  // no such kind
}

TEST(PunchResult, TwoBytes) {
  // The outcome is in the type byte, 48 for success and 47 for failure, and the second byte is the
  // initiator flag. A mix-up of the two fields would still pass here, as both have the same value
  // in each case.
  EXPECT_EQ(ToVector(BuildPunchResult({true, true})), Hex("48 01"));
  EXPECT_EQ(ToVector(BuildPunchResult({false, false})), Hex("47 00"));
  const auto parsed = ParsePunchResult(Hex("48 01"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->succeeded);
  EXPECT_TRUE(parsed->initiator);
  EXPECT_FALSE(ParsePunchResult(Hex("48")));
  EXPECT_FALSE(ParsePunchResult(Hex("49 01")));
}

}  // namespace
}  // namespace strova::dvr
