#include "fleet_layout.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

namespace strova::fleetsim {
namespace {

uint32_t Ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

std::string Text(uint32_t ip) {
  char out[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = ip;
  return inet_ntop(AF_INET, &a, out, sizeof out);
}

struct AddressCase {
  const char* first;
  uint32_t recorders;
  uint32_t per_address;
  uint32_t viewers;
  uint32_t recorder;  // index asked for
  const char* recorder_ip;
  const char* first_viewer_ip;
};

TEST(FleetLayout, AddressesCountUpSkippingHostBytesZeroAndBroadcast) {
  const AddressCase cases[] = {
      {"127.1.0.1", 10, 1, 2, 0, "127.1.0.1", "127.1.0.11"},
      {"127.1.0.1", 10, 1, 2, 9, "127.1.0.10", "127.1.0.11"},
      // 254 per /24: the 255th recorder is the first of the next block.
      {"127.1.0.1", 300, 1, 1, 253, "127.1.0.254", "127.1.1.47"},
      {"127.1.0.1", 300, 1, 1, 254, "127.1.1.1", "127.1.1.47"},
      // Several per address: recorders 0-3 share the first, 4 takes the second.
      {"127.1.0.1", 10, 4, 1, 3, "127.1.0.1", "127.1.0.4"},
      {"127.1.0.1", 10, 4, 1, 4, "127.1.0.2", "127.1.0.4"},
      // A start in the middle of a block, and the wrap of the second number.
      {"127.1.255.250", 10, 1, 1, 5, "127.2.0.1", "127.2.0.6"},
      // 100,000 recorders: 393 blocks of 254 and 178 more.
      {"127.1.0.1", 100000, 1, 1, 99999, "127.2.137.178", "127.2.137.179"},
      {"127.0.0.2", 1, 1, 1, 0, "127.0.0.2", "127.0.0.3"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto layout =
        FleetLayout::Make(FleetShape{Ip(c.first), c.recorders, c.per_address, c.viewers}, &error);
    ASSERT_TRUE(layout) << c.first << ": " << error;
    EXPECT_EQ(Text(layout->RecorderIp(c.recorder)), c.recorder_ip)
        << c.first << " recorder " << c.recorder;
    EXPECT_EQ(Text(layout->ViewerIp(0)), c.first_viewer_ip) << c.first;
  }
}

TEST(FleetLayout, EveryMachineOfALargeFleetHasItsOwnLoopbackAddress) {
  std::string error;
  const auto layout = FleetLayout::Make(FleetShape{Ip("127.1.0.1"), 100000, 1, 1000}, &error);
  ASSERT_TRUE(layout) << error;
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < 100000; ++i) seen.insert(layout->RecorderIp(i));
  for (uint32_t v = 0; v < 1000; ++v) seen.insert(layout->ViewerIp(v));
  EXPECT_EQ(seen.size(), 101000u);
  for (const uint32_t ip : seen) {
    ASSERT_TRUE(IsLoopbackIp(ip)) << Text(ip);
    const uint32_t host = ntohl(ip);
    ASSERT_NE(host & 0xFF, 0u) << Text(ip);
    ASSERT_NE(host & 0xFF, 255u) << Text(ip);
    ASSERT_NE(host, 0x7F000001u);
  }
}

// What a shared socket does with a datagram's destination: back to the machine's address.
TEST(FleetLayout, EveryAddressHandedOutMapsBackToItsNumberAndNoOtherDoes) {
  std::string error;
  const auto layout = FleetLayout::Make(FleetShape{Ip("127.1.0.250"), 1000, 3, 20}, &error);
  ASSERT_TRUE(layout) << error;
  ASSERT_EQ(layout->RecorderAddressCount(), 334u);
  ASSERT_EQ(layout->AddressCount(), 354u);
  for (uint32_t r = 0; r < 1000; ++r) {
    ASSERT_EQ(layout->AddressNumber(layout->RecorderIp(r)), r / 3) << r;
  }
  for (uint32_t v = 0; v < 20; ++v) {
    ASSERT_EQ(layout->AddressNumber(layout->ViewerIp(v)), 334 + v) << v;
  }
  for (const char* other :
       {"127.1.0.249", "127.1.1.0", "127.1.1.255", "127.0.0.1", "10.1.0.250", "127.1.2.96"}) {
    EXPECT_FALSE(layout->AddressNumber(Ip(other))) << other;
  }
  // The last one handed out, and the first after it.
  EXPECT_EQ(Text(layout->ViewerIp(19)), "127.1.2.95");
  EXPECT_EQ(layout->AddressNumber(Ip("127.1.2.95")), 353u);
}

TEST(FleetLayout, RefusesWhatDoesNotFitOrLeavesLoopback) {
  struct Bad {
    const char* first;
    uint32_t recorders;
    uint32_t per_address;
    uint32_t viewers;
  };
  const Bad cases[] = {
      {"127.0.0.1", 1, 1, 0},        // the server's own usual address
      {"10.1.0.1", 1, 1, 0},         // not loopback
      {"127.1.0.0", 1, 1, 0},        // host byte 0
      {"127.1.0.255", 1, 1, 0},      // host byte 255
      {"127.255.255.254", 1, 1, 1},  // the viewer would pass 127.255.255.254
      {"127.255.255.1", 255, 1, 0},  // one more than the last block holds
      {"127.1.0.1", 1, 0, 0},        // no recorders per address
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(
        FleetLayout::Make(FleetShape{Ip(c.first), c.recorders, c.per_address, c.viewers}, &error))
        << c.first;
    EXPECT_FALSE(error.empty()) << c.first;
  }
  std::string error;
  EXPECT_TRUE(FleetLayout::Make(FleetShape{Ip("127.255.255.1"), 253, 1, 1}, &error)) << error;
}

TEST(FleetLayout, NamesHaveSixDigitsOrMore) {
  EXPECT_EQ(RecorderName(0), "fleet-000000");
  EXPECT_EQ(RecorderName(123), "fleet-000123");
  EXPECT_EQ(RecorderName(999999), "fleet-999999");
  EXPECT_EQ(RecorderName(1000000), "fleet-1000000");
}

}  // namespace
}  // namespace strova::fleetsim
