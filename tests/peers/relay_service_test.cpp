// The relay on real sockets over 127.0.0.1: two plain UDP sockets play the two sides, learn
// themselves with their probes and then talk through the relay; how Start fails; Stop.
#include "peers/relay_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/monotonic_clock.h"
#include "dvr/punch_messages.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"

namespace strova::peers {
namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint32_t kAttempt = 11;

transport::PeerGuid PeerGuidOf(uint32_t seed) {
  transport::PeerGuid guid;
  for (uint32_t i = 0; i < 4; ++i) guid.words[i] = seed + i;
  return guid;
}

WireGuid WireGuidOf(uint32_t seed) {
  WireGuid guid;
  for (uint32_t i = 0; i < 4; ++i) guid.words[i] = seed + i;
  return guid;
}

std::vector<uint8_t> Probe(uint32_t seed, uint32_t attempt) {
  const auto probe = dvr::BuildPunchProbe({0, attempt, 0});
  const auto data = probe->OfflineData();
  const auto packet = transport::BuildOfflineMessage(probe->bytes[0], PeerGuidOf(seed), data.data(),
                                                     static_cast<uint32_t>(data.size()));
  return {packet.Data(), packet.Data() + packet.ByteLength()};
}

bool IsProbe(const std::vector<uint8_t>& bytes) {
  return bytes.size() > transport::kOfflineMessageHeaderBytes &&
         bytes[0] == transport::MSG_OFFLINE_MESSAGE && bytes[1] == dvr::kTypePunchProbe;
}

struct Received {
  std::vector<uint8_t> bytes;
  uint16_t from_port = 0;
  uint32_t from_ip = 0;
};

// A side: a plain UDP socket on 127.0.0.1.
class Side {
 public:
  Side() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Side() { close(fd_); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    to.sin_port = htons(port);
    ASSERT_EQ(
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram within `timeout_ms`, or none.
  std::optional<Received> Receive(int timeout_ms) const {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) != 1) return std::nullopt;
    Received r;
    r.bytes.resize(2048);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = recvfrom(fd_, r.bytes.data(), r.bytes.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return std::nullopt;
    r.bytes.resize(static_cast<size_t>(got));
    r.from_port = ntohs(from.sin_port);
    r.from_ip = from.sin_addr.s_addr;
    return r;
  }
  // Skips probes (they may still come from the learning rounds) up to the first other datagram.
  std::optional<Received> ReceiveTraffic() const {
    for (int i = 0; i < 50; ++i) {
      auto r = Receive(5000);
      if (!r) return std::nullopt;
      if (!IsProbe(r->bytes)) return r;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

RelayServiceOptions LoopbackOptions(uint32_t port_count = 4) {
  RelayServiceOptions o;
  o.bind_host = "127.0.0.1";
  o.port_count = port_count;
  o.limits.hold_ms = 0;
  return o;
}

RelayPairRequest RequestFor(uint32_t requester_seed, uint32_t target_seed) {
  RelayPairRequest r;
  r.attempt_number = kAttempt;
  r.requester = {kLoopback, WireGuidOf(requester_seed)};
  r.target = {kLoopback, WireGuidOf(target_seed)};
  r.start_ms = core::LibraryClockMilliseconds();
  return r;
}

// With the thread sleeping as soon as it has read everything, and spinning a while first.
class RelayServicePassTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RelayServicePassTest, PassesDatagramsBothWaysUnchangedFromThePortEachSideProbed) {
  std::vector<std::string> log;
  RelayServiceOptions options = LoopbackOptions();
  options.spin_us = GetParam();
  options.log = [&log](std::string_view line) { log.emplace_back(line); };
  RelayService relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  ASSERT_EQ(relay.ports().size(), 4u);

  WireAddress requester_side, target_side;
  uint32_t pair_id = 0;
  PunchRelay& as_punch_relay = relay;
  ASSERT_EQ(as_punch_relay.OpenPair(RequestFor(0x100, 0x200), &requester_side, &target_side),
            RelayOpenResult::kOpened);
  ASSERT_EQ(relay.Open(RequestFor(0x100, 0x200), &requester_side, &target_side, &pair_id),
            RelayOpenResult::kOpened);  // a second pair: the one used below
  EXPECT_EQ(requester_side.ip, kLoopback);
  EXPECT_EQ(target_side.ip, kLoopback);
  EXPECT_NE(requester_side.port, target_side.port);
  EXPECT_EQ(relay.PairCount(), 2u);

  Side requester, target;
  // Probe rounds as the punch sends them, until one has passed in each direction.
  bool requester_heard = false, target_heard = false;
  for (int round = 0; round < 20 && !(requester_heard && target_heard); ++round) {
    requester.SendTo(requester_side.port, Probe(0x100, kAttempt));
    target.SendTo(target_side.port, Probe(0x200, kAttempt));
    while (auto r = requester.Receive(requester_heard ? 0 : 200)) {
      EXPECT_EQ(r->bytes, Probe(0x200, kAttempt));
      EXPECT_EQ(r->from_port, requester_side.port);
      requester_heard = true;
    }
    while (auto r = target.Receive(target_heard ? 0 : 200)) {
      EXPECT_EQ(r->bytes, Probe(0x100, kAttempt));
      EXPECT_EQ(r->from_port, target_side.port);
      target_heard = true;
    }
  }
  ASSERT_TRUE(requester_heard && target_heard);
  EXPECT_FALSE(relay.Carries(pair_id));

  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> forth(1200), back(64 + i);
    for (size_t k = 0; k < forth.size(); ++k) forth[k] = static_cast<uint8_t>(0x84 + i + k);
    for (size_t k = 0; k < back.size(); ++k) back[k] = static_cast<uint8_t>(0xC0 + i * k);
    requester.SendTo(requester_side.port, forth);
    const auto at_target = target.ReceiveTraffic();
    ASSERT_TRUE(at_target);
    EXPECT_EQ(at_target->bytes, forth);
    EXPECT_EQ(at_target->from_port, target_side.port);
    EXPECT_EQ(at_target->from_ip, kLoopback);
    target.SendTo(target_side.port, back);
    const auto at_requester = requester.ReceiveTraffic();
    ASSERT_TRUE(at_requester);
    EXPECT_EQ(at_requester->bytes, back);
    EXPECT_EQ(at_requester->from_port, requester_side.port);
  }
  EXPECT_TRUE(relay.Carries(pair_id));

  // A third socket gets nothing through. Each of its datagrams is followed on the same port
  // by one of a side's, so the relay has read it once that one has arrived.
  Side stranger;
  stranger.SendTo(target_side.port, std::vector<uint8_t>(100, 0x84));
  target.SendTo(target_side.port, std::vector<uint8_t>(50, 0x86));
  const auto after_first = requester.ReceiveTraffic();
  ASSERT_TRUE(after_first);
  EXPECT_EQ(after_first->bytes, std::vector<uint8_t>(50, 0x86));
  stranger.SendTo(requester_side.port, std::vector<uint8_t>(100, 0x84));
  requester.SendTo(requester_side.port, std::vector<uint8_t>(50, 0x85));
  const auto after_second = target.ReceiveTraffic();
  ASSERT_TRUE(after_second);
  EXPECT_EQ(after_second->bytes, std::vector<uint8_t>(50, 0x85));
  relay.Stop();
  const RelayServiceCounters c = relay.Counters();
  EXPECT_EQ(c.relay.dropped_strangers, 2u);
  EXPECT_GE(c.relay.datagrams_passed, 24u);
  EXPECT_EQ(c.send_errors, 0u);
  ASSERT_EQ(log.size(), 2u);  // the two pairs opened; none per datagram
}

INSTANTIATE_TEST_SUITE_P(Spin, RelayServicePassTest, ::testing::Values(0u, 200u));

// The hold ends by the thread's own deadline: once both sides are learned they fall silent,
// and the held probes must still pass, not before the hold's end.
TEST(RelayService, PassesTheHeldProbesWhenTheHoldEnds) {
  RelayServiceOptions options = LoopbackOptions();
  options.limits.hold_ms = 1500;
  RelayService relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  const RelayPairRequest request = RequestFor(0x100, 0x200);
  WireAddress requester_side, target_side;
  ASSERT_EQ(relay.Open(request, &requester_side, &target_side), RelayOpenResult::kOpened);
  Side requester, target;
  std::optional<Received> at_requester;
  for (int round = 0; round < 500 && relay.Counters().relay.sides_learned < 2; ++round) {
    requester.SendTo(requester_side.port, Probe(0x100, kAttempt));
    target.SendTo(target_side.port, Probe(0x200, kAttempt));
    // The bounded wait between rounds; only a machine too slow to learn both sides within
    // the hold has a probe pass here.
    at_requester = requester.Receive(20);
    if (at_requester) break;
  }
  ASSERT_EQ(relay.Counters().relay.sides_learned, 2u);
  // The thread's longest wait is 10 s: a hold end it slept through shows as a time-out here.
  if (!at_requester) at_requester = requester.Receive(5000);
  ASSERT_TRUE(at_requester) << "the held probe did not pass";
  EXPECT_GE(static_cast<int32_t>(core::LibraryClockMilliseconds() - request.start_ms), 1500);
  EXPECT_EQ(at_requester->bytes, Probe(0x200, kAttempt));
  EXPECT_EQ(at_requester->from_port, requester_side.port);
  const auto at_target = target.Receive(5000);
  ASSERT_TRUE(at_target);
  EXPECT_EQ(at_target->bytes, Probe(0x100, kAttempt));
  EXPECT_EQ(at_target->from_port, target_side.port);
}

struct StartFailure {
  const char* name;
  RelayServiceOptions options;
  const char* message;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class RelayServiceStartTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(RelayServiceStartTest, FailsWithAReason) {
  RelayService relay;
  std::string error;
  EXPECT_FALSE(relay.Start(GetParam().options, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  WireAddress a, b;
  EXPECT_EQ(relay.Open(RequestFor(1, 2), &a, &b), RelayOpenResult::kNoPorts);
}

RelayServiceOptions With(RelayServiceOptions o, const char* host, uint16_t first, uint32_t count) {
  o.bind_host = host;
  o.first_port = first;
  o.port_count = count;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayServiceStartTest,
    ::testing::Values(StartFailure{"OnePort", With(LoopbackOptions(), "127.0.0.1", 0, 1),
                                   "at least two ports"},
                      StartFailure{"RangePastTheLastPort",
                                   With(LoopbackOptions(), "127.0.0.1", 65535, 2), "past 65535"},
                      StartFailure{"HostNotAnAddress", With(LoopbackOptions(), "localhost", 0, 2),
                                   "not a dotted quad"},
                      StartFailure{"NothingToAdvertise", With(LoopbackOptions(), "", 0, 2),
                                   "an address to tell the sides"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RelayService, StartFailsOnAPortInUseAndReleasesTheOthers) {
  Side holder;  // holds one port; the relay's range ends on it
  const uint16_t taken = holder.port();
  RelayServiceOptions options = LoopbackOptions();
  options.first_port = static_cast<uint16_t>(taken - 3);
  options.port_count = 4;
  RelayService relay;
  std::string error;
  ASSERT_FALSE(relay.Start(options, &error));
  EXPECT_NE(error.find("cannot bind relay port"), std::string::npos) << error;

  // What Start had bound before it failed is free again: a second start on the ports before
  // the taken one succeeds (unless something else on the machine holds one of them).
  options.port_count = 3;
  if (relay.Start(options, &error)) {
    EXPECT_EQ(relay.ports().size(), 3u);
  } else {
    EXPECT_EQ(error.find("port " + std::to_string(taken - 3)), std::string::npos)
        << "the relay kept its own first port: " << error;
  }
}

TEST(RelayService, StopWakesTheThreadAndClosesThePorts) {
  RelayServiceOptions options = LoopbackOptions(2);
  options.limits.hold_ms = 60'000;  // nothing due for a long while: the thread waits its longest
  RelayService relay;
  std::string error;
  ASSERT_TRUE(relay.Start(options, &error)) << error;
  WireAddress a, b;
  ASSERT_EQ(relay.Open(RequestFor(1, 2), &a, &b), RelayOpenResult::kOpened);
  const auto before = std::chrono::steady_clock::now();
  relay.Stop();
  // The thread's longest wait is 10 s: a Stop that waited it out did not wake the thread.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(relay.Open(RequestFor(1, 2), &a, &b), RelayOpenResult::kNoPorts);
  EXPECT_EQ(relay.PairCount(), 1u) << "the table stays readable after Stop";

  // The port is closed: it can be bound again.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = kLoopback;
  at.sin_port = htons(a.port);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  close(s);
  relay.Stop();  // twice is harmless
}

}  // namespace
}  // namespace strova::peers
