// Once a pair is open, the relay's table allocates nothing per datagram: passing, dropping
// strangers, holding probes and ticking all run on what Open and the constructor took.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dvr/punch_messages.h"
#include "peers/relay_core.h"
#include "transport/offline_datagram.h"

namespace {

// Raised only while tCounting is set on the allocating thread, so allocations of other threads
// stay out of the figure.
uint64_t gAllocations = 0;
thread_local bool tCounting = false;

void* CountedAllocate(std::size_t bytes) {
  if (tCounting) ++gAllocations;
  // malloc(0) may return null, so one byte is asked for and null can only mean failure.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

}  // namespace

#include "support/replace_operator_new.inc"

namespace strova::peers {
namespace {

class CountingOutput : public RelayOutput {
 public:
  // Sums sizes only; keeping the datagrams would allocate inside the counted stretch and be blamed
  // on the table.
  void SendFrom(uint16_t, const WireAddress&, std::span<const uint8_t> bytes) override {
    passed += bytes.size();
  }
  void Log(std::string_view) override {}
  uint64_t passed = 0;
};

std::vector<uint8_t> Probe(const WireGuid& sender, uint32_t attempt) {
  const auto probe = dvr::BuildPunchProbe({0, attempt, 0});
  const auto data = probe->OfflineData();
  transport::PeerGuid guid;
  for (int i = 0; i < 4; ++i) guid.words[i] = sender.words[i];
  const auto packet = transport::BuildOfflineMessage(probe->bytes[0], guid, data.data(),
                                                     static_cast<uint32_t>(data.size()));
  return {packet.Data(), packet.Data() + packet.ByteLength()};
}

TEST(RelayAllocation, DatagramsAndTicksOfAnOpenPairAllocateNothing) {
  // The pair takes two of the four, which leaves ports without an owner for the loop below.
  const std::vector<uint16_t> ports = {42000, 42001, 42002, 42003};
  CountingOutput output;
  RelayLimits limits;
  limits.hold_ms = 100;
  limits.bytes_per_second = 1'000'000'000;  // every datagram passes
  RelayCore core(limits, ports, &output);
  const WireAddress a{0x0700A8C0u, 50001}, b{0x0500A8C0u, 40001};
  const WireGuid guid_a{{1, 2, 3, 4}}, guid_b{{5, 6, 7, 8}};
  uint32_t now = 5000;
  RelayPairPorts p;
  ASSERT_EQ(core.Open({9, {a.ip, guid_a}, {b.ip, guid_b}, now}, now, &p), RelayOpenResult::kOpened);
  // All datagrams are built before counting starts, since building them allocates.
  const auto probe_a = Probe(guid_a, 9), probe_b = Probe(guid_b, 9);
  const std::vector<uint8_t> traffic(1200, 0x84);
  const WireAddress stranger{0x0900A8C0u, 1234};

  tCounting = true;
  core.OnDatagram(p.requester_port, a, probe_a, now);  // learned and held
  core.OnDatagram(p.target_port, b, probe_b, now);
  core.OnDatagram(p.requester_port, a, traffic, now);  // dropped in the hold
  core.Tick(now, 60'000);
  now += 100;
  core.Tick(now, 60'000);  // the hold ends: the held probes pass
  // Each round passes two datagrams, drops one stranger and sends one to an unowned port; every
  // tenth round moves the clock by 1 ms and ticks.
  for (int i = 0; i < 1000; ++i) {
    core.OnDatagram(p.requester_port, a, traffic, now);
    core.OnDatagram(p.target_port, b, traffic, now);
    core.OnDatagram(p.target_port, stranger, traffic, now);
    core.OnDatagram(ports[3], a, traffic, now);  // a port no pair owns
    if (i % 10 == 0) core.Tick(++now, 60'000);
  }
  // Switched off before the checks, which may allocate themselves.
  tCounting = false;
  EXPECT_EQ(gAllocations, 0u);
  // 2 held probes plus 1000 rounds of 2 datagrams; the traffic dropped in the hold is not among
  // them.
  EXPECT_EQ(core.counters().datagrams_passed, 2002u);
  EXPECT_EQ(output.passed, 2000u * traffic.size() + probe_a.size() + probe_b.size());
  // Only the stranger at the pair's own port counts here, once a round; the datagram to ports[3]
  // does not.
  EXPECT_EQ(core.counters().dropped_strangers, 1000u);
}

}  // namespace
}  // namespace strova::peers
