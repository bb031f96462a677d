// The two sending policies of the link, side by side on the simulated network: the adaptive
// one fills a long path, keeps its rate under random loss, does not flood a narrow
// bottleneck, survives a lost acknowledgement without resending, and either policy talks to
// the other.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "link_world.h"
#include "transport/adaptive_send_policy.h"
#include "transport/net_packet.h"
#include "transport/reliable_link.h"

namespace strova::transport {
namespace {

using testing::LinkWorld;

constexpr uint32_t kMessageBytes = 1400;

// Keeps `backlog` messages queued at A (a sender that always has data) and counts what B
// delivers, in order; stops after `totalMessages` or at `untilUs` (virtual time).
struct BulkResult {
  uint32_t delivered = 0;
  uint64_t finishedUs = 0;  // virtual time when the last one arrived; 0: did not finish
  bool inOrder = true;
};

BulkResult RunBulk(LinkWorld& world, uint32_t totalMessages, uint64_t untilUs,
                   uint32_t backlog = 256, const std::function<void()>& eachStep = {}) {
  BulkResult result;
  std::vector<uint8_t> payload(kMessageBytes, 7);
  uint32_t handed = 0;
  const uint64_t start = world.now();
  while (result.delivered < totalMessages && world.now() < start + untilUs) {
    while (handed < totalMessages && handed - result.delivered < backlog) {
      std::memcpy(payload.data(), &handed, 4);
      world.linkA().Send(payload.data(), kMessageBytes * 8, 1, kReliableOrdered, 0, false,
                         world.mtu(), world.now());
      ++handed;
    }
    world.Step(start + untilUs - world.now());
    if (eachStep) eachStep();
    uint8_t* data = nullptr;
    uint32_t bits = 0;
    while (world.linkB().TakeMessage(&data, &bits)) {
      uint32_t index = 0;
      std::memcpy(&index, data, 4);
      if (index != result.delivered) result.inOrder = false;
      ++result.delivered;
      FreeMessageData(data);
    }
  }
  if (result.delivered == totalMessages) result.finishedUs = world.now() - start;
  return result;
}

PathConditions Path(uint64_t roundTripUs, double loss = 0, uint64_t bitsPerSecond = 0,
                    uint32_t queue = 0) {
  PathConditions path;
  path.delayUs = roundTripUs / 2;
  path.loss = loss;
  path.bandwidthBitsPerSecond = bitsPerSecond;
  path.queueLimit = queue;
  return path;
}

TEST(SendPolicyTest, AdaptiveFillsAFortyMillisecondPathManyTimesFasterThanLiteral) {
  constexpr uint32_t kMessages = 3000;  // 4.2 MB
  uint64_t finished[2] = {};
  const SendMode modes[2] = {SendMode::kLiteral, SendMode::kAdaptive};
  for (int i = 0; i < 2; ++i) {
    LinkWorld world(11);
    world.SetSendModes(modes[i], modes[i]);
    world.SetBothPaths(Path(40'000));
    const BulkResult r = RunBulk(world, kMessages, 120'000'000);
    ASSERT_EQ(r.delivered, kMessages) << i;
    EXPECT_TRUE(r.inOrder);
    finished[i] = r.finishedUs;
  }
  // Literal: one datagram per round trip at first, shrinking slowly.
  EXPECT_GT(finished[0], 8 * finished[1]) << finished[0] << " vs " << finished[1];
  // Start-up doubles per round trip from ten datagrams: 4.2 MB within about 12 round trips.
  EXPECT_LT(finished[1], 800'000u);
}

TEST(SendPolicyTest, RandomLossKeepsMostOfTheRateAndABottleneckIsNotFlooded) {
  // A 20 Mbit/s bottleneck with a 100-datagram queue (more than the 40 ms product).
  constexpr uint64_t kRate = 20'000'000;
  constexpr uint64_t kSpan = 10'000'000;
  uint32_t delivered[2] = {};
  const double losses[2] = {0, 0.02};
  for (int i = 0; i < 2; ++i) {
    LinkWorld world(5 + i);
    world.SetSendModes(SendMode::kAdaptive, SendMode::kAdaptive);
    world.SetBothPaths(Path(40'000, losses[i], kRate, 100));
    const BulkResult r = RunBulk(world, 1'000'000, kSpan);
    EXPECT_TRUE(r.inOrder);
    delivered[i] = r.delivered;
  }
  const double capacity = double(kRate) * kSpan / 1e6 / 8 / (kMessageBytes + 60);
  EXPECT_GT(delivered[0], 0.85 * capacity) << delivered[0] << " of " << capacity;
  // 2 % random loss costs resends, not the rate.
  EXPECT_GT(delivered[1], 0.85 * delivered[0]) << delivered[1] << " vs " << delivered[0];
}

TEST(SendPolicyTest, NarrowBottleneckWithASmallQueueIsUsedWithoutManyDrops) {
  constexpr uint64_t kRate = 10'000'000;
  constexpr uint64_t kSpan = 10'000'000;
  LinkWorld world(3);
  world.SetSendModes(SendMode::kAdaptive, SendMode::kAdaptive);
  world.SetBothPaths(Path(40'000, 0, kRate, 50));
  const BulkResult r = RunBulk(world, 1'000'000, kSpan);
  EXPECT_TRUE(r.inOrder);
  const double capacity = double(kRate) * kSpan / 1e6 / 8 / (kMessageBytes + 60);
  EXPECT_GT(r.delivered, 0.85 * capacity) << r.delivered << " of " << capacity;
  const double dropShare = double(world.network().queueDrops()) / double(world.a().datagrams);
  EXPECT_LT(dropShare, 0.05) << world.network().queueDrops() << " of " << world.a().datagrams;
}

TEST(SendPolicyTest, PathsThatReorderOrStallCostFewNeedlessResends) {
  // Jitter: each datagram's one-way delay drawn from 20 to 28 ms, so at full rate later ones
  // overtake earlier ones all the time and three later datagrams acknowledged do not mean
  // lost. Stalls: every two seconds the acknowledgements sent in the next 150 ms arrive
  // 150 ms late, past the resend timer: the timer resends what was in flight, and the late
  // acknowledgements of those first copies must not make everything after them look lost.
  struct Case {
    const char* name;
    double loss;
    uint64_t jitterUs;
    bool stallAcknowledgements;
    double maxResent;
    double maxNeedless;
  };
  const Case cases[] = {
      {"jitter", 0, 8'000, false, 0.01, 0.01},
      {"jitter and 2 % loss", 0.02, 8'000, false, 0.04, 0.01},
      {"acknowledgement stalls", 0, 0, true, 0.045, 0.045},
  };
  for (const Case& c : cases) {
    LinkWorld world(31);
    world.SetSendModes(SendMode::kAdaptive, SendMode::kAdaptive);
    PathConditions path = Path(40'000, c.loss, 20'000'000);
    path.jitterUs = c.jitterUs;
    world.SetBothPaths(path);
    uint64_t nextStall = world.now() + 2'000'000;
    const auto stall = [&] {
      if (!c.stallAcknowledgements || world.now() < nextStall) return;
      world.network().DelayPath(world.b().self(), world.a().self(), world.now() + 150'000,
                                150'000);
      nextStall += 2'000'000;
    };
    constexpr uint32_t kMessages = 16000;  // 22 MB, about ten seconds
    const BulkResult r = RunBulk(world, kMessages, 60'000'000, 256, stall);
    ASSERT_EQ(r.delivered, kMessages) << c.name;
    EXPECT_TRUE(r.inOrder) << c.name;
    const LinkStatistics& sent = world.linkA().statistics();
    const double resent = double(sent.messagesResent) / double(sent.messagesSent);
    EXPECT_LT(resent, c.maxResent) << c.name << ": " << sent.messagesResent;
    // What arrived twice was sent again needlessly.
    const double needless =
        double(world.linkB().statistics().duplicatesReceived) / double(sent.messagesSent);
    EXPECT_LT(needless, c.maxNeedless) << c.name;
  }
}

TEST(SendPolicyTest, TheQueueAtABottleneckStaysShortForLong) {
  // 10 Mbit/s with room for any queue: the bandwidth-delay product is 34 datagrams. A flow
  // that always has data keeps the queue full unless it bounds what it has in flight, and
  // the bound rests on the minimum round trip, which such a queue hides once the first ten
  // seconds' minimum has expired.
  constexpr uint64_t kRate = 10'000'000;
  constexpr double kProduct = double(kRate) / 8 * 0.040 / (kMessageBytes + 60);
  LinkWorld world(17);
  world.SetSendModes(SendMode::kAdaptive, SendMode::kAdaptive);
  world.SetBothPaths(Path(40'000, 0, kRate));
  const uint64_t steadyFrom = world.now() + 5'000'000;
  uint32_t startupMost = 0;
  const auto afterStartup = [&] {
    if (startupMost != 0 || world.now() < steadyFrom) return;
    startupMost = world.network().mostQueued();
    world.network().ResetMostQueued();
  };
  const BulkResult r = RunBulk(world, 1'000'000, 35'000'000, 256, afterStartup);
  EXPECT_TRUE(r.inOrder);
  EXPECT_LT(startupMost, 3 * kProduct);
  EXPECT_LT(world.network().mostQueued(), 1.5 * kProduct) << world.network().mostQueued();
  const double capacity = double(kRate) * 35 / 8 / (kMessageBytes + 60);
  EXPECT_GT(r.delivered, 0.9 * capacity) << r.delivered << " of " << capacity;
}

TEST(SendPolicyTest, AFastLossyPathNeverSendsPastWhatTheReceiverHolds) {
  // No bottleneck: the measured rate, and with it the window, grows without end. Behind a
  // lost message the receiver holds at most 4,096 later ones; what comes past that is
  // refused and has to be sent again.
  LinkWorld world(23);
  world.SetSendModes(SendMode::kAdaptive, SendMode::kAdaptive);
  world.SetBothPaths(Path(40'000, 0.02));
  constexpr uint32_t kMessages = 40000;
  const BulkResult r = RunBulk(world, kMessages, 60'000'000, 8192);
  ASSERT_EQ(r.delivered, kMessages);
  EXPECT_TRUE(r.inOrder);
  EXPECT_EQ(world.linkB().statistics().droppedByLimits, 0u);
  const LinkStatistics& sent = world.linkA().statistics();
  EXPECT_LT(double(sent.messagesResent) / double(sent.messagesSent), 0.03)
      << sent.messagesResent;
}

// The adaptive policy alone on a clock of its own: messages leave, up to `perMs` a
// millisecond while the window allows, and are acknowledged one round trip later.
struct PolicyFlow {
  AdaptiveSendPolicy policy;
  std::deque<InternalMessage> out;
  uint64_t now = 1'000'000;
  bool probed = false;
  uint64_t probeStart = 0;
  // In flight once a probe has lasted a round trip (what was out before it has come back).
  uint64_t mostInFlightLateInProbe = 0;

  PolicyFlow() { policy.Reset(now); }
  void Run(uint64_t us, uint64_t rttUs, uint32_t perMs, bool appLimited) {
    for (const uint64_t end = now + us; now < end; now += 1'000) {
      while (!out.empty() && out.front().sentTime + rttUs <= now) {
        policy.OnMessageAcked(out.front(), now);
        policy.OnRoundTripSample(rttUs, now);
        out.pop_front();
      }
      for (uint32_t i = 0; i < perMs && policy.MaySendNew(); ++i) {
        out.emplace_back();
        out.back().bitLength = kMessageBytes * 8;
        policy.OnMessageSent(&out.back(), appLimited, now);
      }
      if (!policy.probingRtt()) {
        probeStart = 0;
      } else {
        probed = true;
        if (probeStart == 0) probeStart = now;
        if (now >= probeStart + rttUs + 1'000) {
          mostInFlightLateInProbe = std::max(mostInFlightLateInProbe, policy.inFlight());
        }
      }
    }
  }
};

TEST(SendPolicyTest, OnlyAFlowThatKeptTheQueueFullDrainsItToSeeTheRoundTripAgain) {
  // 40 ms for two seconds, then 100 ms for good (a queue that does not go away). After ten
  // seconds the 40 ms minimum expires. A flow never short of data cannot have seen the bare
  // round trip in that time: it drains to the minimum window for 200 ms, then takes the
  // minimum seen. One that sends less than it could saw it between its messages.
  PolicyFlow full;
  full.Run(2'000'000, 40'000, 64, false);
  full.Run(12'000'000, 100'000, 64, false);
  EXPECT_TRUE(full.probed);
  EXPECT_GT(full.mostInFlightLateInProbe, 0u);
  EXPECT_LE(full.mostInFlightLateInProbe, AdaptiveSendPolicy::kMinWindow + kMessageBytes + 16);
  EXPECT_FALSE(full.policy.probingRtt());
  EXPECT_EQ(full.policy.minRtt(), 100'000u);

  PolicyFlow light;
  light.Run(2'000'000, 40'000, 1, true);
  light.Run(12'000'000, 100'000, 1, true);
  EXPECT_FALSE(light.probed);
  EXPECT_EQ(light.policy.minRtt(), 100'000u);
}

TEST(SendPolicyTest, AResendWaitsForTheRoundTripMeasuredSinceTheMessageLeft) {
  // A queue builds while a message is out: the round trip read 40 ms when it left and 150 ms
  // when its timer runs out. It is due only a round trip of 150 ms (and as much on top) after
  // it left, not when the timer set at 40 ms says.
  PolicyFlow flow;
  flow.Run(2'000'000, 40'000, 4, false);
  InternalMessage message;
  message.bitLength = kMessageBytes * 8;
  message.sendCount = 1;
  flow.policy.OnMessageSent(&message, false, flow.now);
  message.nextActionTime = flow.now + flow.policy.FirstResendDelay();
  EXPECT_LT(message.nextActionTime, flow.now + 150'000);
  for (uint64_t rtt = 40'000; rtt <= 150'000; rtt += 10'000) {
    flow.policy.OnRoundTripSample(rtt, flow.now += 5'000);
  }
  EXPECT_GE(flow.policy.ResendDue(message), message.sentTime + 2 * 150'000);
  // Taken for lost on a gap: its timer is not stretched.
  flow.policy.OnMessageLost(&message, flow.now);
  EXPECT_EQ(flow.policy.ResendDue(message), message.nextActionTime);
}

TEST(SendPolicyTest, OneLostAcknowledgementCausesNoResendWhenTheNextRepeatsIt) {
  const SendMode modes[2] = {SendMode::kLiteral, SendMode::kAdaptive};
  uint64_t resent[2] = {};
  for (int i = 0; i < 2; ++i) {
    LinkWorld world(9);
    // The receiver's rules decide whether acknowledgements are repeated.
    world.SetSendModes(modes[i], modes[i]);
    world.SetBothPaths(Path(40'000));
    // A trickle: one small message every 5 ms for one second.
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int m = 0; m < 200; ++m) {
      world.linkA().Send(data, 64, 1, kReliableOrdered, 0, false, world.mtu(), world.now());
      world.RunForUs(5'000);
      // After the first round trips, one of B's acknowledgements is lost.
      if (m == 40) world.b().dropped.insert(world.b().datagrams + 1);
    }
    world.RunForUs(2'000'000);
    EXPECT_EQ(world.linkA().UnackedCount(), 0u);
    EXPECT_EQ(world.linkB().statistics().messagesReceived, 200u);
    resent[i] = world.linkA().statistics().messagesResent;
  }
  EXPECT_GT(resent[0], 0u);  // literal acknowledges once: the lost one costs a resend
  EXPECT_EQ(resent[1], 0u);
}

TEST(SendPolicyTest, AFirstBurstAfterOnlySmallRepliesGoesWithinAFewRoundTrips) {
  LinkWorld world(11);
  world.SetSendModes(SendMode::kAdaptive, SendMode::kAdaptive);
  world.SetBothPaths(Path(80'000));
  // A login's worth of small messages, one every 100 ms: every delivery sample is tiny.
  const uint8_t small[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int m = 0; m < 20; ++m) {
    world.linkA().Send(small, 64, 1, kReliableOrdered, 0, false, world.mtu(), world.now());
    world.RunForUs(100'000);
  }
  uint8_t* data = nullptr;
  uint32_t bits = 0;
  while (world.linkB().TakeMessage(&data, &bits)) FreeMessageData(data);
  // Then a key frame's worth at once: 20 full messages.
  std::vector<uint8_t> piece(kMessageBytes, 9);
  for (int m = 0; m < 20; ++m) {
    world.linkA().Send(piece.data(), kMessageBytes * 8, 1, kReliableOrdered, 0, false,
                       world.mtu(), world.now());
  }
  const uint64_t handed = world.now();
  int arrived = 0;
  while (arrived < 20 && world.now() < handed + 10'000'000) {
    world.RunForUs(1'000);
    while (world.linkB().TakeMessage(&data, &bits)) {
      ++arrived;
      FreeMessageData(data);
    }
  }
  ASSERT_EQ(arrived, 20);
  // Half a round trip to arrive, and the window opening once: well within three round trips
  // (paced at the small replies' rate it took seconds).
  EXPECT_LT(world.now() - handed, 240'000u);
}

TEST(SendPolicyTest, EitherPolicyDeliversToTheOtherOnceAndInOrderUnderLoss) {
  const SendMode pairs[2][2] = {{SendMode::kAdaptive, SendMode::kLiteral},
                                {SendMode::kLiteral, SendMode::kAdaptive}};
  for (const auto& pair : pairs) {
    LinkWorld world(21);
    world.SetSendModes(pair[0], pair[1]);
    PathConditions bad = Path(40'000, 0.1);
    bad.duplicate = 0.05;
    bad.reorder = 0.1;
    bad.reorderDelayUs = 15'000;
    bad.jitterUs = 4'000;
    world.SetBothPaths(bad);
    constexpr uint32_t kMessages = 2000;
    std::vector<uint8_t> payload(3000, 1);  // split into three chunks each
    uint32_t handed[2] = {}, delivered[2] = {};
    bool inOrder = true;
    ReliableLink* senders[2] = {&world.linkA(), &world.linkB()};
    ReliableLink* receivers[2] = {&world.linkB(), &world.linkA()};
    while ((delivered[0] < kMessages || delivered[1] < kMessages) &&
           world.now() < LinkWorld::kStartUs + 300'000'000) {
      for (int d = 0; d < 2; ++d) {
        while (handed[d] < kMessages && handed[d] - delivered[d] < 64) {
          std::memcpy(payload.data(), &handed[d], 4);
          senders[d]->Send(payload.data(), 3000 * 8, 1, kReliableOrdered, 2, false, world.mtu(),
                           world.now());
          ++handed[d];
        }
      }
      world.Step();
      for (int d = 0; d < 2; ++d) {
        uint8_t* data = nullptr;
        uint32_t bits = 0;
        while (receivers[d]->TakeMessage(&data, &bits)) {
          uint32_t index = 0;
          std::memcpy(&index, data, 4);
          if (index != delivered[d] || bits != 3000 * 8) inOrder = false;
          ++delivered[d];
          FreeMessageData(data);
        }
      }
    }
    EXPECT_EQ(delivered[0], kMessages);
    EXPECT_EQ(delivered[1], kMessages);
    EXPECT_TRUE(inOrder);
    EXPECT_GT(world.network().lost(), 0u);
  }
}

}  // namespace
}  // namespace strova::transport
