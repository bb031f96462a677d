// The relay's pair table fed by hand with a clock of its own: learning the two sides from
// their probes, the hold, passing datagrams unchanged between the right ports, and what it
// refuses or drops (strangers, requesters that ask in a loop, rates above the cap, pairs past
// their time).
#include "peers/relay_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "dvr/punch_messages.h"
#include "peer_test_support.h"
#include "transport/offline_datagram.h"

namespace strova::peers {
namespace {

using testing::Addr;
using testing::Guid;

// One datagram as the core sent it: the relay port it left from, its destination and its content.
struct Passed {
  uint16_t from_port;
  WireAddress to;
  std::vector<uint8_t> bytes;
};

class RecordingRelayOutput : public RelayOutput {
 public:
  void SendFrom(uint16_t from_port, const WireAddress& to,
                std::span<const uint8_t> bytes) override {
    // The span is only a view of the caller's bytes, so they are copied to be compared after the
    // call.
    passed.push_back({from_port, to, {bytes.begin(), bytes.end()}});
  }
  void Log(std::string_view line) override { log.emplace_back(line); }

  // Leaves the list empty, so the next check sees only what has passed since this call.
  std::vector<Passed> Take() { return std::exchange(passed, {}); }

  std::vector<Passed> passed;
  std::vector<std::string> log;
};

const WireAddress kRequester = Addr(198, 51, 100, 7, 50001);
const WireAddress kTarget = Addr(203, 0, 113, 5, 40001);
const WireGuid kRequesterGuid = Guid(0x3000);
const WireGuid kTargetGuid = Guid(0x1000);
constexpr uint32_t kAttempt = 7;

// The probe's first byte is handed over apart from its payload, and the sender's four words become
// the guid. Sender and attempt can thus be varied independently, which the stranger cases rely on.
// Kind and port let a test build two probes of one side that differ in content.
std::vector<uint8_t> Probe(const WireGuid& sender, uint32_t attempt, uint8_t kind = 0,
                           uint16_t port = 0) {
  const auto probe = dvr::BuildPunchProbe({kind, attempt, port});
  const auto data = probe->OfflineData();
  transport::PeerGuid guid;
  for (int i = 0; i < 4; ++i) guid.words[i] = sender.words[i];
  const auto packet = transport::BuildOfflineMessage(probe->bytes[0], guid, data.data(),
                                                     static_cast<uint32_t>(data.size()));
  return {packet.Data(), packet.Data() + packet.ByteLength()};
}

// A datagram of connected traffic: anything the transport sends once the punch is over.
std::vector<uint8_t> Traffic(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  // Starts at 0x80 + seed, so 0x81 for seed 1, and steps by 7 modulo 256. Seeds that differ by
  // less than 256 give different bytes at every position, so a mixed-up datagram shows in a
  // comparison.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(0x80 + seed + i * 7);
  return bytes;
}

// Consecutive ports: 41000 and 4 give 41000 to 41003.
std::vector<uint16_t> PortRange(uint16_t first, size_t count) {
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < count; ++i) ports.push_back(static_cast<uint16_t>(first + i));
  return ports;
}

class RelayCoreTest : public ::testing::Test {
 protected:
  // Must run before any other helper, since core_ is null until then. A test sets its limits here,
  // and port_count decides how many pairs can be open at once, two ports to a pair.
  void Make(const RelayLimits& limits, size_t port_count = 4) {
    ports_ = PortRange(41000, port_count);
    core_ = std::make_unique<RelayCore>(limits, ports_, &out_);
  }
  // Announces each side by IP and identifier only; the source ports, 50001 and 40001, are what the
  // core has to learn from the probes.
  RelayPairRequest Request(uint32_t requester_ip = kRequester.ip, uint32_t start_offset = 150) {
    RelayPairRequest r;
    r.attempt_number = kAttempt;
    r.requester = {requester_ip, kRequesterGuid};
    r.target = {kTarget.ip, kTargetGuid};
    // The hold runs from this moment, not from the opening: with now_ at 1000, an offset of 150
    // and a hold of 1000 ms it ends at 2150.
    r.start_ms = now_ + start_offset;
    return r;
  }
  // For tests that need a pair to exist; a refusal is recorded as a failure, but the test goes on
  // with default ports.
  RelayPairPorts Open(uint32_t start_offset = 150) {
    RelayPairPorts ports;
    EXPECT_EQ(core_->Open(Request(kRequester.ip, start_offset), now_, &ports),
              RelayOpenResult::kOpened);
    return ports;
  }
  // Delivers at the current now_ and does not move the clock, so several calls in a row arrive in
  // the same millisecond.
  void Feed(uint16_t port, const WireAddress& from, const std::vector<uint8_t>& bytes) {
    core_->OnDatagram(port, from, bytes, now_);
  }
  // Each side probes its own port with its own identifier, which is what makes the core accept the
  // source address. Anything the core sends as a result stays in out_, so tests with no hold call
  // Take afterwards.
  void LearnBoth(const RelayPairPorts& p) {
    Feed(p.requester_port, kRequester, Probe(kRequesterGuid, kAttempt));
    Feed(p.target_port, kTarget, Probe(kTargetGuid, kAttempt));
  }

  // Declared before core_, which is given its address, so it is destroyed after the core.
  RecordingRelayOutput out_;
  std::vector<uint16_t> ports_;
  std::unique_ptr<RelayCore> core_;
  // The only clock the core sees; it moves when a test changes it, which makes the expected waits
  // exact.
  uint32_t now_ = 1000;
};

TEST_F(RelayCoreTest, HoldsTheLatestProbesUntilTheHoldEndsThenPassesTrafficBothWaysUnchanged) {
  Make(RelayLimits{});              // hold 1000 ms
  const RelayPairPorts p = Open();  // schedule starts at 1150, the hold ends at 2150
  EXPECT_NE(p.requester_port, p.target_port);
  // 2150 - 1000: with no probe held yet, the next deadline is already the end of the hold.
  EXPECT_EQ(core_->Tick(now_, 60'000), 1150u);

  const auto requester_first = Probe(kRequesterGuid, kAttempt);
  // Another kind and port than the first probe, so the bytes tell which of the two was kept.
  const auto requester_latest = Probe(kRequesterGuid, kAttempt, 1, p.requester_port);
  const auto target_probe = Probe(kTargetGuid, kAttempt);
  now_ = 1150;
  Feed(p.requester_port, kRequester, requester_first);
  Feed(p.target_port, kTarget, target_probe);
  now_ = 1180;
  Feed(p.requester_port, kRequester, requester_latest);
  now_ = 2149;
  // One millisecond is left of the hold, and Tick must not round it away.
  EXPECT_EQ(core_->Tick(now_, 60'000), 1u);
  EXPECT_TRUE(out_.passed.empty()) << "a probe passed before the hold ended";

  now_ = 2150;
  core_->Tick(now_, 60'000);
  auto passed = out_.Take();
  // Two and not three: the probe of 1180 replaced the one of 1150 from the same side.
  ASSERT_EQ(passed.size(), 2u);
  // Each side sees the other at the relay port it probed itself.
  EXPECT_EQ(passed[0].from_port, p.target_port);
  EXPECT_EQ(passed[0].to, kTarget);
  EXPECT_EQ(passed[0].bytes, requester_latest);
  EXPECT_EQ(passed[1].from_port, p.requester_port);
  EXPECT_EQ(passed[1].to, kRequester);
  EXPECT_EQ(passed[1].bytes, target_probe);

  // The target answers where the probe came from; then the connection's traffic.
  const auto answer = Probe(kTargetGuid, kAttempt, 1, p.target_port);
  Feed(p.target_port, kTarget, answer);
  // The answer has passed by now, so this shows that passing a datagram is not enough when it is a
  // probe.
  EXPECT_FALSE(core_->Carries(p.pair_id)) << "probes alone are not a connection";
  const auto forth = Traffic(1200, 1);
  const auto back = Traffic(37, 2);
  Feed(p.requester_port, kRequester, forth);
  Feed(p.target_port, kTarget, back);
  passed = out_.Take();
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_EQ(passed[0].from_port, p.requester_port);
  EXPECT_EQ(passed[0].to, kRequester);
  EXPECT_EQ(passed[0].bytes, answer);
  EXPECT_EQ(passed[1].from_port, p.target_port);
  EXPECT_EQ(passed[1].to, kTarget);
  EXPECT_EQ(passed[1].bytes, forth);
  EXPECT_EQ(passed[2].from_port, p.requester_port);
  EXPECT_EQ(passed[2].to, kRequester);
  EXPECT_EQ(passed[2].bytes, back);
  EXPECT_TRUE(core_->Carries(p.pair_id));

  const RelayCounters& c = core_->counters();
  EXPECT_EQ(c.sides_learned, 2u);
  // Two held probes, the answer, and one datagram of traffic each way.
  EXPECT_EQ(c.datagrams_passed, 5u);
  EXPECT_EQ(c.bytes_passed, requester_latest.size() + target_probe.size() + answer.size() +
                                forth.size() + back.size());
  // The replaced first probe counts neither as passed nor as dropped.
  EXPECT_EQ(c.dropped_strangers + c.dropped_unpaired + c.dropped_over_rate + c.dropped_held, 0u);
  ASSERT_EQ(out_.log.size(), 1u) << "one line per pair, none per datagram";
  EXPECT_NE(out_.log[0].find("opened"), std::string::npos);
}

TEST_F(RelayCoreTest, BeforeTheHoldEndsOnlyProbesAreKeptAndTheyGoFirstWhenTickIsLate) {
  Make(RelayLimits{});
  const RelayPairPorts p = Open();
  // The clock is at 1000, before the schedule's start at 1150, and the sides are learned all the
  // same.
  LearnBoth(p);
  Feed(p.requester_port, kRequester, Traffic(100, 3));  // not a probe: dropped, not held
  EXPECT_EQ(core_->counters().dropped_held, 1u);

  // The hold is over but Tick has not run yet: the held probes pass before the new datagram.
  now_ = 2200;
  const auto data = Traffic(300, 4);
  Feed(p.requester_port, kRequester, data);
  const auto passed = out_.Take();
  // The datagram arriving 50 ms after the hold's end at 2150 has to push the held probes out
  // itself, or it would overtake them.
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_EQ(passed[0].bytes, Probe(kRequesterGuid, kAttempt));
  EXPECT_EQ(passed[1].bytes, Probe(kTargetGuid, kAttempt));
  EXPECT_EQ(passed[2].bytes, data);
  EXPECT_EQ(passed[2].to, kTarget);
  // The late Tick must find nothing left to send.
  core_->Tick(now_, 60'000);
  EXPECT_TRUE(out_.passed.empty()) << "the held probes passed twice";
}

// What the stranger sends; the test builds the bytes from this once the fixture exists.
enum class StrangerDatagram { kRequesterProbe, kTargetProbe, kWrongAttemptProbe, kTraffic };

// One datagram the core must refuse. With after_learning both sides have probed already, so the
// sender is measured against learned addresses; without it, against the announced IP, identifier
// and attempt.
struct StrangerCase {
  const char* name;
  bool after_learning;
  WireAddress from;
  bool to_requester_port;  // else to the target's port
  StrangerDatagram what;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }

class RelayStrangerTest : public RelayCoreTest,
                          public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(RelayStrangerTest, IsDroppedAndTheSidesStillPass) {
  const StrangerCase& c = GetParam();
  RelayLimits limits;
  // With no hold and a start at once, an accepted datagram would be sent on directly and not
  // merely held, so an empty out_.passed means it was refused.
  limits.hold_ms = 0;
  Make(limits);
  const RelayPairPorts p = Open(0);
  if (c.after_learning) LearnBoth(p);
  // Clears the probes LearnBoth may have sent through, which would otherwise look like the
  // stranger's.
  out_.Take();
  std::vector<uint8_t> bytes;
  switch (c.what) {
    case StrangerDatagram::kRequesterProbe:
      bytes = Probe(kRequesterGuid, kAttempt);
      break;
    case StrangerDatagram::kTargetProbe:
      bytes = Probe(kTargetGuid, kAttempt);
      break;
    case StrangerDatagram::kWrongAttemptProbe:
      bytes = Probe(kRequesterGuid, kAttempt + 1);
      break;
    case StrangerDatagram::kTraffic:
      bytes = Traffic(200, 5);
      break;
  }
  Feed(c.to_requester_port ? p.requester_port : p.target_port, c.from, bytes);
  EXPECT_EQ(core_->counters().dropped_strangers, 1u);
  EXPECT_TRUE(out_.passed.empty());

  // Had the stranger been taken for a side, the sides' own datagrams would now be dropped.
  if (!c.after_learning) LearnBoth(p);
  out_.Take();
  const auto forth = Traffic(500, 6);
  const auto back = Traffic(400, 7);
  Feed(p.requester_port, kRequester, forth);
  Feed(p.target_port, kTarget, back);
  const auto passed = out_.Take();
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].to, kTarget);
  EXPECT_EQ(passed[0].bytes, forth);
  EXPECT_EQ(passed[1].to, kRequester);
  EXPECT_EQ(passed[1].bytes, back);
  // Still the one from the stranger: neither the sides' probes nor their traffic were counted.
  EXPECT_EQ(core_->counters().dropped_strangers, 1u);
}

// The first five arrive before anything is learned, and each misses one condition: IP, attempt,
// identifier, port, or being a probe at all. The last three come once the sides are fixed: port
// 50002 where 50001 was learned, a third address sending traffic, and a third address with the
// target's own identifier, which must not move the side to itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayStrangerTest,
    ::testing::Values(
        StrangerCase{"ProbeFromAnotherIp", false, Addr(192, 0, 2, 9, 50001), true,
                     StrangerDatagram::kRequesterProbe},
        StrangerCase{"ProbeOfAnotherAttempt", false, kRequester, true,
                     StrangerDatagram::kWrongAttemptProbe},
        StrangerCase{"ProbeWithTheOtherSidesIdentifier", false, kRequester, true,
                     StrangerDatagram::kTargetProbe},
        StrangerCase{"ProbeToTheOtherSidesPort", false, kRequester, false,
                     StrangerDatagram::kRequesterProbe},
        StrangerCase{"TrafficBeforeAnyProbe", false, kRequester, true, StrangerDatagram::kTraffic},
        StrangerCase{"SameIpOtherPortAfterLearning", true,
                     WireAddress{kRequester.ip, static_cast<uint16_t>(kRequester.port + 1)}, true,
                     StrangerDatagram::kTraffic},
        StrangerCase{"ThirdAddressAfterLearning", true, Addr(192, 0, 2, 9, 50001), true,
                     StrangerDatagram::kTraffic},
        StrangerCase{"ThirdAddressProbingAfterLearning", true, Addr(192, 0, 2, 9, 50001), false,
                     StrangerDatagram::kTargetProbe}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RelayCoreTest, DatagramsToAPortNoPairOwnsAreDropped) {
  Make(RelayLimits{});
  Feed(41000, kRequester, Probe(kRequesterGuid, kAttempt));  // ours, but free
  Feed(9, kRequester, Probe(kRequesterGuid, kAttempt));      // not ours at all
  // Both count as unpaired and not as strangers, since there is no pair to be a stranger to.
  EXPECT_EQ(core_->counters().dropped_unpaired, 2u);
  EXPECT_TRUE(out_.passed.empty());
}

// requesters and expected run in parallel: entry i of one is the result due for entry i of the
// other, so they must have the same length.
struct CapCase {
  const char* name;
  uint32_t max_pairs;
  uint32_t max_pairs_per_ip;
  size_t ports;
  std::vector<uint8_t> requesters;  // last byte of 198.51.100.x, one Open each
  std::vector<RelayOpenResult> expected;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class RelayCapTest : public RelayCoreTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(RelayCapTest, RefusesBeyondTheCapAndTakesAgainOncePairsEnd) {
  const CapCase& c = GetParam();
  RelayLimits limits;
  limits.max_pairs = c.max_pairs;
  limits.max_pairs_per_ip = c.max_pairs_per_ip;
  Make(limits, c.ports);
  // Collects the ports of all open pairs; insert reports false in second when a port was handed
  // out before.
  std::set<uint16_t> taken;
  size_t opened = 0;
  for (size_t i = 0; i < c.requesters.size(); ++i) {
    RelayPairPorts ports;
    const uint32_t ip = Addr(198, 51, 100, c.requesters[i], 0).ip;
    // Every request names the same target, and the loop case opens five pairs to it under a cap of
    // four per IP, so the cap is on the requester's address and not on the target's.
    const RelayOpenResult result = core_->Open(Request(ip), now_, &ports);
    EXPECT_EQ(result, c.expected[i]) << "open " << i;
    if (result != RelayOpenResult::kOpened) continue;
    ++opened;
    EXPECT_TRUE(taken.insert(ports.requester_port).second) << "a port given twice";
    EXPECT_TRUE(taken.insert(ports.target_port).second) << "a port given twice";
  }
  EXPECT_EQ(core_->PairCount(), opened);
  EXPECT_EQ(core_->counters().pairs_opened, opened);
  EXPECT_EQ(core_->counters().pairs_refused, c.requesters.size() - opened);
  EXPECT_EQ(out_.log.size(), c.requesters.size()) << "one line per open and per refusal";

  // Unlearned pairs end; then every requester may open again.
  now_ += RelayLimits{}.unlearned_timeout_ms;
  // No pair was ever probed, so one Tick ends them all. The timeout, left at its default, counts
  // from the opening: counted from start_ms it would still have 150 ms to go.
  core_->Tick(now_, 60'000);
  EXPECT_EQ(core_->PairCount(), 0u);
  RelayPairPorts ports;
  EXPECT_EQ(core_->Open(Request(Addr(198, 51, 100, c.requesters[0], 0).ip), now_, &ports),
            RelayOpenResult::kOpened);
}

// In the loop case requester 1 is refused from its fifth try while requester 2 still gets a pair.
// With three pairs in all, requester 1 is refused at the end though it holds only one of its four.
// Five ports make two pairs, and the single port left over is not enough for a third.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayCapTest,
    ::testing::Values(
        CapCase{"RequesterAskingInALoop",
                256,
                4,
                40,
                {1, 1, 1, 1, 1, 1, 2},
                {RelayOpenResult::kOpened, RelayOpenResult::kOpened, RelayOpenResult::kOpened,
                 RelayOpenResult::kOpened, RelayOpenResult::kRequesterFull,
                 RelayOpenResult::kRequesterFull, RelayOpenResult::kOpened}},
        CapCase{"PairsInAll",
                3,
                4,
                40,
                {1, 2, 3, 4, 1},
                {RelayOpenResult::kOpened, RelayOpenResult::kOpened, RelayOpenResult::kOpened,
                 RelayOpenResult::kPairsFull, RelayOpenResult::kPairsFull}},
        CapCase{"PortsRunOut",
                256,
                4,
                5,
                {1, 2, 3},
                {RelayOpenResult::kOpened, RelayOpenResult::kOpened, RelayOpenResult::kNoPorts}}),
    [](const auto& test) { return std::string(test.param.name); });

// Which sides probe and when, what is sent afterwards, and the moment and logged reason of the end
// that must follow.
struct TimeoutCase {
  const char* name;
  bool requester_probes;
  bool target_probes;
  uint32_t probes_at_ms;      // after the opening
  uint32_t traffic_until_ms;  // data every 200 ms from the start up to this (0: none)
  uint32_t expected_end_ms;   // after the opening
  const char* reason;
  bool traffic_is_probes = false;  // the periodic datagrams are punch probes, not data
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class RelayTimeoutTest : public RelayCoreTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Time moves only as far as Tick says it may, so a wait that is too long shows as a late end.
TEST_P(RelayTimeoutTest, EndsThePairOnTimeAndFreesItsPorts) {
  const TimeoutCase& c = GetParam();
  RelayLimits limits;
  limits.hold_ms = 100;
  limits.unlearned_timeout_ms = 2000;
  limits.idle_timeout_ms = 1000;
  limits.unused_timeout_ms = 3000;
  limits.lifetime_ms = 5000;
  // Just enough ports for one pair, so the Open at the end can succeed only if this pair gave both
  // back.
  Make(limits, 2);
  const uint32_t opened = now_;
  const RelayPairPorts p = Open(0);
  uint32_t next_traffic = opened + 200;
  // The step limit turns a pair that never ends into a failed check below instead of an endless
  // loop.
  for (int step = 0; step < 1000 && core_->PairCount() > 0; ++step) {
    // Equality is enough because the step below is cut short to land exactly on this moment.
    if (now_ - opened == c.probes_at_ms) {
      if (c.requester_probes) Feed(p.requester_port, kRequester, Probe(kRequesterGuid, kAttempt));
      if (c.target_probes) Feed(p.target_port, kTarget, Probe(kTargetGuid, kAttempt));
    }
    if (c.traffic_until_ms != 0 && now_ == next_traffic && now_ - opened <= c.traffic_until_ms) {
      Feed(p.requester_port, kRequester,
           c.traffic_is_probes ? Probe(kRequesterGuid, kAttempt) : Traffic(100, 8));
      next_traffic += 200;
    }
    const uint32_t wait = core_->Tick(now_, 60'000);
    // Leaves before the clock moves on, so now_ stays at the instant the pair ended.
    if (core_->PairCount() == 0) break;
    // A wait of 0 with the pair still open would leave the clock standing still.
    ASSERT_GT(wait, 0u);
    // The core's wait is shortened only for the test's own next event, the probes or the next
    // datagram. Stepping in small fixed amounts instead would hide a Tick that asks to sleep past
    // a deadline.
    uint32_t step_ms = wait;
    if (now_ - opened < c.probes_at_ms) step_ms = std::min(step_ms, opened + c.probes_at_ms - now_);
    if (c.traffic_until_ms != 0 && now_ - opened < c.traffic_until_ms) {
      step_ms = std::min(step_ms, next_traffic - now_);
    }
    now_ += step_ms;
  }
  EXPECT_EQ(core_->PairCount(), 0u);
  EXPECT_EQ(now_ - opened, c.expected_end_ms);
  ASSERT_FALSE(out_.log.empty());
  EXPECT_NE(out_.log.back().find(c.reason), std::string::npos) << out_.log.back();
  EXPECT_EQ(core_->counters().pairs_ended, 1u);

  // The ports are free: a late datagram finds no pair, and the next pair gets them.
  const uint64_t unpaired = core_->counters().dropped_unpaired;
  Feed(p.requester_port, kRequester, Traffic(100, 9));
  EXPECT_EQ(core_->counters().dropped_unpaired, unpaired + 1);
  const RelayPairPorts again = Open(0);
  // Compared as sets, since which side gets which port is not part of the promise.
  EXPECT_EQ(std::set<uint16_t>({again.requester_port, again.target_port}),
            std::set<uint16_t>({p.requester_port, p.target_port}));
}

// The ends follow from the limits above: 2000 when a side is missing; 100 of hold + 1000 idle =
// 1100; probes at 300 + 1000 = 1300; last data at 600 + 1000 = 1600; the lifetime of 5000 although
// traffic is planned until 6000; and 100 + 3000 unused = 3100 when only probes pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayTimeoutTest,
    ::testing::Values(
        TimeoutCase{"TargetNeverProbes", true, false, 0, 0, 2000, "a side never probed"},
        TimeoutCase{"NeitherSideProbes", false, false, 0, 0, 2000, "a side never probed"},
        TimeoutCase{"IdleFromTheHoldsEnd", true, true, 0, 0, 1100, "idle"},
        // Learned after the hold: idle counts from the target's probe, which passed.
        TimeoutCase{"IdleOnceLearnedAfterTheHold", true, true, 300, 0, 1300, "idle"},
        TimeoutCase{"IdleFromTheLastDatagramPassed", true, true, 0, 600, 1600, "idle"},
        TimeoutCase{"LifetimeUnderSteadyTraffic", true, true, 0, 6000, 5000, "lifetime over"},
        // Probes keep it from going idle, but a punch that went direct sends nothing else.
        TimeoutCase{"OnlyProbesAfterTheHold", true, true, 0, 6000, 3100,
                    "nothing but probes passed", true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RelayCoreTest, EachDirectionPassesAtMostItsRatePlusItsBurst) {
  RelayLimits limits;
  limits.hold_ms = 0;
  limits.bytes_per_second = 100'000;
  limits.burst_bytes = 10'000;
  Make(limits);
  const RelayPairPorts p = Open(0);
  LearnBoth(p);
  // Drops the probes from the record, so that only the 1,000-byte datagrams are summed below.
  out_.Take();
  // 1,000 bytes every millisecond for a second: ten times the rate.
  size_t sent = 0;
  const uint32_t start = now_;
  for (; now_ - start < 1000; ++now_) {
    Feed(p.requester_port, kRequester, Traffic(1000, 10));
    ++sent;
  }
  size_t bytes = 0;
  for (const Passed& d : out_.Take()) bytes += d.bytes.size();
  EXPECT_LE(bytes, 110'000u);
  // The last datagram is fed at 999 ms, when 10,000 + 999 * 100 = 109,900 bytes have been allowed;
  // only whole datagrams of 1,000 pass, which makes 109.
  EXPECT_GE(bytes, 109'000u) << "the cap passes its rate and its burst, not less";
  // Each datagram is 1,000 bytes, so the division gives their number: 109,000 bytes passed mean
  // 1000 - 109 = 891 dropped.
  EXPECT_EQ(core_->counters().dropped_over_rate, sent - bytes / 1000);

  // The other direction has a bucket of its own.
  Feed(p.target_port, kTarget, Traffic(1000, 11));
  // Passes although the requester's direction has just been sending at ten times its rate.
  ASSERT_EQ(out_.passed.size(), 1u);
  EXPECT_EQ(out_.passed[0].to, kRequester);
}

// The clock is a 32-bit millisecond count, so deadlines have to be compared by difference. At 893
// after the wrap, 893 - 0xFFFFFF00 is 1149 in unsigned arithmetic, which leaves 1 ms of the 1150;
// a plain comparison would see 893 as long before the opening.
TEST_F(RelayCoreTest, DeadlinesHoldAcrossTheClocksWrap) {
  RelayLimits limits;
  limits.hold_ms = 1000;
  limits.idle_timeout_ms = 1000;
  Make(limits);
  now_ = 0xFFFFFF00u;                  // 256 ms before the millisecond clock wraps
  const RelayPairPorts p = Open(150);  // the hold ends at 894 after the wrap
  LearnBoth(p);
  EXPECT_EQ(core_->Tick(now_, 60'000), 1150u);
  now_ = 893;
  EXPECT_EQ(core_->Tick(now_, 60'000), 1u);
  EXPECT_TRUE(out_.passed.empty());
  now_ = 894;
  // The held probes pass in this Tick, and that starts the idle time, so the next deadline is
  // 1894.
  EXPECT_EQ(core_->Tick(now_, 60'000), 1000u);
  EXPECT_EQ(out_.Take().size(), 2u);
  now_ = 1893;
  core_->Tick(now_, 60'000);
  // 999 ms idle, one short of the limit; the next millisecond ends the pair.
  EXPECT_EQ(core_->PairCount(), 1u);
  now_ = 1894;
  core_->Tick(now_, 60'000);
  EXPECT_EQ(core_->PairCount(), 0u);
}

TEST_F(RelayCoreTest, TickWaitsAtMostTheLongestWaitGiven) {
  Make(RelayLimits{});
  // With no pair there is no deadline, and the wait is the whole limit given.
  EXPECT_EQ(core_->Tick(now_, 5000), 5000u);
  Open(10'000);  // the hold ends in 11 s
  // The deadline at 10,000 + 1000 ms lies beyond the limit, so the limit wins.
  EXPECT_EQ(core_->Tick(now_, 5000), 5000u);
}

}  // namespace
}  // namespace strova::peers
