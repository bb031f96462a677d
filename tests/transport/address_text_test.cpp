/*
 * Checks the text form of addresses, the ban list, the ping statistics of a peer entry and the
 * making of peer guids. Time is passed in as a number or read from a fake clock, so expiry and
 * clock wrap are tested without waiting. The ban list can be asked with an address's text or with
 * the binary address, and one test runs both over the same entries because the two answers must
 * agree. A check also removes entries whose end has passed, so the order of calls matters in those
 * tests.
 */
#include "transport/address_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "transport/ban_list.h"
#include "transport/peer_entry.h"
#include "transport/peer_guid.h"

namespace strova::transport {
namespace {

// The return converts the local buffer to a std::string, so the result stays valid after the
// buffer is gone.
std::string Text(const PeerAddress& address, bool withPort) {
  char buffer[kAddressTextCapacity];
  FormatAddressText(address, withPort, buffer, sizeof buffer);
  return buffer;
}

TEST(AddressTextTest, FormatsDottedTextAndTheUnsetAddress) {
  EXPECT_EQ(Text(kUnsetAddress, false), "KORVANTE MESHLY ADDRESS");
  EXPECT_EQ(Text(kUnsetAddress, true), "KORVANTE MESHLY ADDRESS");
  EXPECT_EQ(std::strlen(kUnsetAddressText), 23u);
  EXPECT_EQ(Text(PeerAddress{IpFromOctets(10, 0, 0, 1), 80}, true), "10.0.0.1:80");
  EXPECT_EQ(Text(PeerAddress{IpFromOctets(255, 255, 255, 254), 65535}, true),
            "255.255.255.254:65535");
  EXPECT_STREQ(AddressTextOf(PeerAddress{IpFromOctets(192, 168, 1, 20), 9}), "192.168.1.20");
}

TEST(AddressTextTest, EightRotatingBuffersStayValidTogether) {
  const char* texts[8];
  for (int i = 0; i < 8; ++i) {
    texts[i] = AddressTextOf(PeerAddress{IpFromOctets(10, 0, 0, static_cast<uint8_t>(i)), 1});
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::string(texts[i]), "10.0.0." + std::to_string(i));
}

TEST(AddressTextTest, ParsingOverwritesOnlyWhatTheTextSupplies) {
  PeerAddress address{0, 1234};
  EXPECT_TRUE(ParseAddressText("192.168.1.20:5191", &address));
  EXPECT_EQ(address, (PeerAddress{IpFromOctets(192, 168, 1, 20), 5191}));
  // Port 777 is set by hand so that a text without a port can be seen to leave it alone while the
  // IP changes.
  address.port = 777;
  EXPECT_TRUE(ParseAddressText("192.168.1.21", &address));
  EXPECT_EQ(address, (PeerAddress{IpFromOctets(192, 168, 1, 21), 777}));
  EXPECT_TRUE(ParseAddressText("localhost:8000", &address));
  EXPECT_EQ(address, (PeerAddress{kLoopbackIp, 8000}));
  PeerAddress untouched;
  EXPECT_FALSE(ParseAddressText("", &untouched));
  EXPECT_FALSE(ParseAddressText(nullptr, &untouched));
  EXPECT_TRUE(untouched.IsUnset());
  // A text far longer than any address is not read past its first 32 characters.
  std::string longText = "10.1.2.3:" + std::string(100, '9');
  PeerAddress cut;
  EXPECT_TRUE(ParseAddressText(longText.c_str(), &cut));
  EXPECT_EQ(cut.ip, IpFromOctets(10, 1, 2, 3));
}

TEST(AddressTextTest, ResolvesDottedQuadsAndRefusesNonsense) {
  uint32_t ip = 0;
  EXPECT_TRUE(ResolveHostIp("127.0.0.1", &ip));
  EXPECT_EQ(ip, kLoopbackIp);
  EXPECT_FALSE(ResolveHostIp("", &ip));
}

// Ban takes the text, a duration in ms and the current time; a duration of 0 means no end. An end
// time still counts as banned: 1000 + 500 gives 1500, banned at 1500 and free at 1501. Without a
// '*' the entry must equal the whole text. Texts of 16 characters are not stored.
TEST(BanListTest, PrefixRuleExpiryAndReplacement) {
  BanList bans;
  bans.Ban("10.1.*", 0, 1000);
  EXPECT_TRUE(bans.IsBanned("10.1.2.3", 1000));
  EXPECT_FALSE(bans.IsBanned("10.1.", 1000));  // the '*' needs a character to stand for
  EXPECT_FALSE(bans.IsBanned("10.2.2.3", 1000));
  bans.Clear();
  bans.Ban("10.1.", 0, 1000);
  EXPECT_FALSE(bans.IsBanned("10.1.2.3", 1000));
  EXPECT_TRUE(bans.IsBanned("10.1.", 1000));
  bans.Clear();
  bans.Ban("192.168.1.5", 500, 1000);
  EXPECT_TRUE(bans.IsBanned("192.168.1.5", 1500));
  EXPECT_FALSE(bans.IsBanned("192.168.1.5", 1501));
  EXPECT_EQ(bans.size(), 0u);  // the expired entry was removed by the check
  bans.Ban("192.168.1.5", 500, 1000);
  bans.Ban("192.168.1.5", 0, 1000);  // same text: new end time (none)
  EXPECT_EQ(bans.size(), 1u);
  EXPECT_TRUE(bans.IsBanned("192.168.1.5", 900'000));
  bans.Unban("192.168.1.5");
  EXPECT_FALSE(bans.IsBanned("192.168.1.5", 1000));
  bans.Ban("", 0, 0);
  bans.Ban("1234567890123456", 0, 0);  // 16 characters
  EXPECT_EQ(bans.size(), 0u);
  bans.Ban("1.2.3.4", 0, 0);
  EXPECT_FALSE(bans.IsBanned("1234567890123456", 0));
}

// 0xFFFFFF00 + 1000 wraps to 0x2E8. At 0x100 that end is still ahead, at 0x400 it has passed. A
// plain comparison of the two numbers would call the ban over at the moment it is made.
TEST(BanListTest, EndTimesSurviveTheClockWrap) {
  BanList bans;
  bans.Ban("1.2.3.4", 1000, 0xFFFFFF00u);
  EXPECT_TRUE(bans.IsBanned("1.2.3.4", 0x00000100u));
  EXPECT_FALSE(bans.IsBanned("1.2.3.4", 0x00000400u));
}

// The check made for every datagram, on the binary address, must say what the check of the
// address's text says, for every kind of entry.
TEST(BanListTest, AddressCheckAgreesWithTheTextCheck) {
  const char* const entries[] = {"10.1.*",  "10.1.",      "192.168.1.5", "010.0.0.1",
                                 "1*",      "*",          "10.2.3.4*",   "0.0.0.0",
                                 "10.2.3.4", "255.255.255.255", "1.2.3", "not an address",
                                 "192.168.1*"};
  const PeerAddress addresses[] = {
      {IpFromOctets(10, 1, 2, 3), 5},     {IpFromOctets(10, 2, 3, 4), 9},
      {IpFromOctets(10, 2, 3, 45), 9},    {IpFromOctets(192, 168, 1, 5), 1},
      {IpFromOctets(192, 168, 10, 5), 1}, {IpFromOctets(10, 0, 0, 1), 1},
      {IpFromOctets(0, 0, 0, 0), 0},      {IpFromOctets(255, 255, 255, 255), 1},
      {IpFromOctets(1, 2, 3, 4), 7},      {IpFromOctets(100, 1, 1, 1), 7}};
  for (const char* entry : entries) {
    BanList bans;
    bans.Ban(entry, 0, 1000);
    for (const PeerAddress& address : addresses) {
      char text[kAddressTextCapacity];
      FormatAddressText(address, false, text, sizeof text);
      EXPECT_EQ(bans.IsBanned(address, 1000), bans.IsBanned(text, 1000))
          << "entry " << entry << ", address " << text;
    }
  }
  // Spot checks, so that both cannot agree on nothing.
  BanList bans;
  bans.Ban("192.168.1.5", 0, 1000);
  EXPECT_TRUE(bans.IsBanned(PeerAddress{IpFromOctets(192, 168, 1, 5), 80}, 1000));
  EXPECT_FALSE(bans.IsBanned(PeerAddress{IpFromOctets(192, 168, 1, 6), 80}, 1000));
  bans.Ban("10.1.*", 0, 1000);
  EXPECT_TRUE(bans.IsBanned(PeerAddress{IpFromOctets(10, 1, 200, 3), 80}, 1000));
  EXPECT_FALSE(bans.IsBanned(PeerAddress{IpFromOctets(10, 10, 1, 3), 80}, 1000));
  // The unset address is nobody's, even under a ban of everything.
  bans.Ban("*", 0, 1000);
  EXPECT_TRUE(bans.IsBanned(PeerAddress{IpFromOctets(8, 8, 8, 8), 80}, 1000));
  EXPECT_FALSE(bans.IsBanned(kUnsetAddress, 1000));
}

// The first end is 0xFFFFFF0A and the second wraps to 0x2E8. One check at 0x100 must drop the
// first, although that entry does not match the address asked about, and keep the second.
TEST(BanListTest, AddressCheckDropsExpiredEntriesAcrossTheClockWrap) {
  BanList bans;
  const PeerAddress address{IpFromOctets(1, 2, 3, 4), 1};
  bans.Ban("5.*", 10, 0xFFFFFF00u);
  bans.Ban("1.2.3.4", 1000, 0xFFFFFF00u);
  EXPECT_TRUE(bans.IsBanned(address, 0x00000100u));
  EXPECT_EQ(bans.size(), 1u);  // the prefix rule's end passed and the check took it out
  EXPECT_FALSE(bans.IsBanned(address, 0x00000400u));
  EXPECT_EQ(bans.size(), 0u);
  bans.Ban("1.2.3.4", 0, 0);
  EXPECT_TRUE(bans.IsBanned(address, 0x7FFFFFFFu));
  bans.Unban("1.2.3.4");
  EXPECT_FALSE(bans.IsBanned(address, 0));
}

TEST(PeerEntryTest, PingStatisticsComeFromTheValidSamples) {
  PeerEntry entry;
  EXPECT_EQ(entry.AveragePing(), -1);
  EXPECT_EQ(entry.LowestPingClockDifference(), 0u);
  entry.pingSamples[0] = {40, 111};
  entry.pingSamples[1] = {60, 222};
  EXPECT_EQ(entry.AveragePing(), 50);
  // Now the second sample is the lowest, so its clock difference, 333, must be returned and not
  // the 111 of the first.
  entry.pingSamples[1] = {25, 333};
  EXPECT_EQ(entry.LowestPingClockDifference(), 333u);
}

uint64_t g_fakeClock = 0;
uint64_t FakeClock() { return g_fakeClock; }
// Sleeping is what moves the fake clock: 1 ms adds 1017 and 0 ms adds 3, so the jitter is the same
// in each run.
void FakeSleep(uint32_t ms) { g_fakeClock += ms * 1000 + (ms == 0 ? 3 : 17); }

TEST(PeerGuidTest, MixesStartTimeAndSleepJitter) {
  g_fakeClock = 0x12345678;
  const PeerGuid first = GeneratePeerGuid(&FakeClock, &FakeSleep);
  EXPECT_EQ(first.words[0], 0x12345678u);
  EXPECT_FALSE(first.IsUnset());
  // The clock is not set back between the calls, so the second guid starts from a later time and
  // must differ.
  const PeerGuid second = GeneratePeerGuid(&FakeClock, &FakeSleep);
  EXPECT_NE(first, second);
  std::set<uint32_t> words(first.words, first.words + 4);
  EXPECT_EQ(words.size(), 4u);
}

}  // namespace
}  // namespace strova::transport
