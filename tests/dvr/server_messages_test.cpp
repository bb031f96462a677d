/*
 * Checks the fixed-size messages exchanged with the lookup server: the lookup request, its reply
 * and the port-mapping report. Expected bytes are laid out by offset and compared with the
 * builders' output, and the parsers must recover the fields from them. Unlike the punch messages,
 * the lookup reply carries ip bytes as they are, without complementing them.
 */
#include "dvr/server_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dvr/hex_bytes.h"

namespace strova::dvr {
namespace {

using testing::Hex;
using testing::Layout;
using testing::Text;
using testing::ToVector;

// Turns a vector into a view so that first() can pass a shortened message without a copy. The
// vector must outlive the view.
std::span<const uint8_t> Span(const std::vector<uint8_t>& bytes) { return bytes; }

TEST(PeerLookupRequest, GoldenBytes) {
  // The password is given with blanks around it, but the expected bytes hold it trimmed, as
  // MakeTextField does that. Type, slot and two 32-byte fields make 2 + 32 + 32 = 66 bytes.
  const PeerLookupRequest request{7, MakeTextField("dvr-one"), MakeTextField(" secret ")};
  const std::vector<uint8_t> expected =
      Layout(66, {{0, Hex("9f 07")}, {2, Text("dvr-one")}, {34, Text("secret")}});
  EXPECT_EQ(ToVector(BuildPeerLookupRequest(request)), expected);

  const auto parsed = ParsePeerLookupRequest(expected);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->slot, 7);
  EXPECT_EQ(parsed->name, request.name);
  EXPECT_EQ(parsed->password, request.password);

  std::vector<uint8_t> longer = expected;
  longer.push_back(0);
  EXPECT_FALSE(ParsePeerLookupRequest(longer));
  EXPECT_FALSE(ParsePeerLookupRequest(Span(expected).first(65)));
}

// 203.0.113.9 public, one private entry 192.168.1.10:5191, entry 9 the public 203.0.113.9:40000.
std::vector<uint8_t> GoldenLookupReply() {
  // Unread bytes get non-zero fillers, so a parser reading at a wrong offset would pick up a
  // strange value. The ten address entries start at 75 and take 8 bytes each: 4 of ip, 2 of port
  // and 2 that are not read.
  std::vector<uint8_t> bytes =
      Layout(155, {{0, Hex("a0 05")},
                   {2, Hex("77 77 77")},  // not read
                   {34, Hex("01 00 00 00")},
                   {38, Hex("44 33 22 11")},
                   {42, Hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10")},
                   {58, Hex("66")},  // not read
                   {59, Hex("cb 00 71 09")},
                   {63, Hex("55 55")},  // not read
                   {75, Hex("c0 a8 01 0a 47 14 99 99")}});
  // Entries 1 to 8 are unused and have ip and port set to ff.
  for (int entry = 1; entry < 9; ++entry) {
    for (int i = 0; i < 6; ++i) bytes[75 + 8 * entry + i] = 0xff;
  }
  const std::vector<uint8_t> entry9 = Hex("cb 00 71 09 40 9c");
  // Entry 9 starts at 75 + 8 × 9 = 147.
  std::copy(entry9.begin(), entry9.end(), bytes.begin() + 147);
  return bytes;
}

TEST(PeerLookupReply, ParsesEveryFieldItReads) {
  const std::vector<uint8_t> golden = GoldenLookupReply();
  const auto reply = ParsePeerLookupReply(golden);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->slot, 5);
  EXPECT_EQ(reply->online, 1u);
  EXPECT_EQ(reply->result_code, 0x11223344u);
  EXPECT_EQ(reply->dvr_guid.words[0], 0x04030201u);
  EXPECT_EQ(reply->dvr_guid.words[3], 0x100f0e0du);
  const uint8_t public_ip[4] = {203, 0, 113, 9};
  // Comparing memory rather than numbers checks the byte order of ip on any machine.
  EXPECT_EQ(std::memcmp(&reply->public_ip, public_ip, 4), 0);
  const uint8_t private_ip[4] = {192, 168, 1, 10};
  EXPECT_EQ(std::memcmp(&reply->addresses[0].ip, private_ip, 4), 0);
  EXPECT_EQ(reply->addresses[0].port, 5191);
  for (int entry = 1; entry < 9; ++entry) EXPECT_EQ(reply->addresses[entry].ip, 0xffffffffu);
  EXPECT_EQ(std::memcmp(&reply->addresses[9].ip, public_ip, 4), 0);
  EXPECT_EQ(reply->addresses[9].port, 40000);

  // Rebuilt from the fields, only the bytes the library does not read differ.
  std::vector<uint8_t> unread_cleared = golden;
  // Only the fillers need clearing; the other unread bytes are already zero in the golden reply.
  for (size_t i : {2, 3, 4, 58, 63, 64}) unread_cleared[i] = 0;
  for (int entry = 0; entry < 10; ++entry) {
    unread_cleared[75 + 8 * entry + 6] = 0;
    unread_cleared[75 + 8 * entry + 7] = 0;
  }
  EXPECT_EQ(ToVector(BuildPeerLookupReply(*reply)), unread_cleared);
}

TEST(PeerLookupReply, OnlyExactly155BytesOfType160) {
  const std::vector<uint8_t> golden = GoldenLookupReply();
  EXPECT_FALSE(ParsePeerLookupReply(Span(golden).first(154)));
  std::vector<uint8_t> longer = golden;
  longer.push_back(0);
  EXPECT_FALSE(ParsePeerLookupReply(longer));
  std::vector<uint8_t> other_type = golden;
  // 159 is the type of the lookup request, so a request is not taken for a reply even at the right
  // length.
  other_type[0] = 159;
  EXPECT_FALSE(ParsePeerLookupReply(other_type));
  EXPECT_FALSE(ParsePeerLookupReply({}));
}

TEST(PortMappingReport, GoldenBytes) {
  // The second byte is 11 when a mapping was added and 01 when not. The port takes four bytes:
  // 40000 is 0x9c40, sent as 40 9c 00 00.
  EXPECT_EQ(ToVector(BuildPortMappingReport({true, 40000})), Hex("a5 11 40 9c 00 00"));
  EXPECT_EQ(ToVector(BuildPortMappingReport({false, 5191})), Hex("a5 01 47 14 00 00"));
  const auto parsed = ParsePortMappingReport(Hex("a5 11 40 9c 01 00"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->mapping_added);
  // All four bytes count: 40 9c 01 00 gives 0x19c40, which a 16-bit field would cut to 0x9c40.
  EXPECT_EQ(parsed->external_port, 0x19c40u);
  EXPECT_FALSE(ParsePortMappingReport(Hex("a5 11 40 9c 00")));
}

}  // namespace
}  // namespace strova::dvr
