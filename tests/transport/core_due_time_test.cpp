// When the core must be stepped next: the rule of each state against what a step every
// millisecond does, on the virtual clock of the simulated network.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "transport/core_world.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport {
namespace {

using testing::Address;
using testing::CoreNode;
using testing::CoreWorld;
using testing::SentDatagram;

// Checks the core's NextDueTime answer against what RunCycle really does at that moment. The
// fixture joins two nodes through one simulated network, and the tests either let the whole world
// run or move the clock and step a single core by hand, leaving datagrams in flight. A due time
// counts as right when a cycle just before it leaves the node's counters unchanged and a cycle at
// it changes them. The last test leaves the fixture aside and plays one script in two separate
// worlds, comparing the traffic recorded in each.
constexpr char kPassword[] = "due";
// Microseconds in a millisecond. The clock and due times are in microseconds, while entry fields
// such as lastReliableSend count milliseconds and are multiplied by this.
constexpr uint64_t kMs = 1000;

class CoreDueTimeTest : public ::testing::Test {
 protected:
  // The references stay good after the second AddNode because the world holds its nodes through
  // unique_ptr. world_ must remain declared before a_ and b_, since members are initialised in
  // declaration order.
  CoreDueTimeTest() : a_(world_.AddNode(Address(1, 1001))), b_(world_.AddNode(Address(2, 2002))) {
    a_.SetPassword(kPassword);
    b_.SetPassword(kPassword);
  }

  // Fails at once if A already has an entry for B. The counts must be exactly 1, so accept and
  // incoming packets left from an earlier connection would end the wait too early; clear the
  // packets before calling this again.
  bool Connect() {
    if (!a_.Connect(b_.address(), kPassword, 10, 1000, world_.now())) return false;
    return world_.RunUntil(
        [&] {
          return a_.CountPackets(MSG_CONNECTION_ACCEPTED) == 1 &&
                 b_.CountPackets(MSG_NEW_INCOMING_CONNECTION) == 1;
        },
        3000);
  }
  // What a step of `node` alone may have done: datagrams, packets, entries.
  struct Trace {
    // Both are running totals. ClearPackets empties only the packets, so a Trace is compared with
    // one taken after the same clearing.
    size_t sent, packets;
    int inUse;
    bool operator==(const Trace&) const = default;
  };
  static Trace TraceOf(CoreNode& node) {
    return Trace{node.sent().size(), node.packets().size(), node.core().CountInUse()};
  }
  // Steps `node` alone (nothing is delivered) at `timeUs`.
  void StepOnly(CoreNode& node, uint64_t timeUs) {
    // TakeDue is not called here, so whatever the network holds stays there and the other node
    // does not react.
    world_.network().AdvanceTo(timeUs);
    node.core().RunCycle(timeUs);
  }

  CoreWorld world_{5};
  CoreNode& a_;
  CoreNode& b_;
};

// Each state's due time, exact where the rule is a plain time; then a step one millisecond
// before it does nothing (no datagram, no packet, no entry gone), and a step at it does.
TEST_F(CoreDueTimeTest, EachStateIsDueWhenItsRuleSaysAndNotBefore) {
  struct Case {
    std::string name;
    // Brings node A into the state at the current time; returns the due time expected.
    std::function<uint64_t()> setUp;
  };
  const std::vector<Case> cases = {
      {"a queued connection request: at once, and its retry one interval later",
       [&] {
         const PeerAddress nobody = Address(9, 9009);
         EXPECT_TRUE(a_.Connect(nobody, kPassword, 3, 250, world_.now()));
         // Queuing stamps the request with the current time, so it is due before any cycle has
         // run.
         EXPECT_EQ(a_.core().NextDueTime(world_.now(), world_.now()), world_.now());
         StepOnly(a_, world_.now());
         EXPECT_EQ(a_.CountSent(MSG_OPEN_CONNECTION_REQUEST), 1);
         return world_.now() + 250 * kMs;
       }},
      {"a request whose attempts are spent: its failure one interval after the last",
       [&] {
         const PeerAddress nobody = Address(9, 9010);
         EXPECT_TRUE(a_.Connect(nobody, kPassword, 0, 400, world_.now()));
         StepOnly(a_, world_.now());
         return world_.now() + 400 * kMs;
       }},
      {"an idle connection: the keep-alive ping 15 s after the last reliable send",
       [&] {
         EXPECT_TRUE(Connect());
         world_.RunForMs(2000);  // the first ping is answered
         const PeerEntry* entry = a_.Entry(b_.address());
         EXPECT_NE(entry->lowestPing, kNoPing);
         // The extra 1 is there because the quiet time must be exceeded, not just reached: with a
         // last send at 1,000,500 ms and a 15,000 ms limit, the ping is due at 1,015,501 ms.
         return (uint64_t{entry->lastReliableSend} + kKeepAliveQuietMs + 1) * kMs;
       }},
      {"an unacknowledged message: its resend",
       [&] {
         EXPECT_TRUE(Connect());
         world_.RunForMs(2000);
         // Full loss both ways keeps the message from B and any acknowledgement from A, so the
         // resend stays pending.
         PathConditions gone;
         gone.loss = 1.0;
         world_.network().SetBothPaths(a_.address(), b_.address(), gone);
         const uint8_t data[3] = {kFirstCallerMessageId, 1, 2};
         PeerEntry* entry = a_.core().FindPeer(b_.address(), true);
         const uint64_t resendDelay = entry->link.policy().FirstResendDelay();
         // The length is in bits: 24 for the 3 bytes of data.
         a_.core().SendImmediate(data, 24, 1, kReliableOrdered, 0, false, false, world_.now(),
                                 b_.address());
         // The message leaves in this cycle, which also moves the clock 1 ms, so the delay
         // returned below counts from the actual send. One unacknowledged message confirms that it
         // left.
         StepOnly(a_, world_.now() + kMs);
         EXPECT_EQ(entry->link.UnackedCount(), 1u);
         return world_.now() + resendDelay;
       }},
      {"an entry that asked and never showed the password: its expiry",
       [&] {
         const PeerAddress stranger = Address(7, 7007);
         const BitPacker ask = BuildOpenConnectionRequest(CoreNode::MakeGuid(77));
         // Handed straight to the core, so no node has to exist at the stranger's address.
         a_.core().HandleDatagram(ask.Data(), ask.ByteLength(), stranger, 0, world_.now());
         const PeerEntry* entry = a_.Entry(stranger);
         EXPECT_NE(entry, nullptr);
         return (uint64_t{entry->connectionTime} + kUnverifiedLimitMs + 1) * kMs;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one world, so entries and queued requests of the previous case are removed
    // first; otherwise their due times could come before the one under test.
    for (const PeerAddress& to : {b_.address(), Address(7, 7007)}) {
      a_.core().CloseImmediate(to, world_.now());
      b_.core().CloseImmediate(a_.address(), world_.now());
    }
    for (const PeerAddress& to : {b_.address(), Address(9, 9009), Address(9, 9010)}) {
      a_.core().CancelConnect(to);
    }
    // Undoes the total loss set by the resend case, which would keep later cases from connecting.
    world_.network().SetBothPaths(a_.address(), b_.address(), PathConditions{});
    world_.RunForMs(200);  // the same IP's entry 100 ms apart at most
    a_.ClearPackets();
    b_.ClearPackets();
    const uint64_t expected = c.setUp();
    const uint64_t now = world_.now();
    // Keeps the early step below later than the present, so the clock only moves forward.
    ASSERT_GT(expected, now + kMs);
    EXPECT_EQ(a_.core().NextDueTime(now, now), expected);
    // Taken after setUp, so the datagrams sent while reaching the state do not count.
    const Trace before = TraceOf(a_);
    // In the first case the clock stands at 1,000,200,000 us and the retry is due at
    // 1,000,450,000, so this step runs at 1,000,449,000 and the next at 1,000,450,000.
    StepOnly(a_, expected - kMs);
    EXPECT_EQ(TraceOf(a_), before) << "a step before the due time does nothing";
    StepOnly(a_, expected);
    EXPECT_NE(TraceOf(a_), before) << "a step at it does";
  }
}

TEST_F(CoreDueTimeTest, AnOwedAcknowledgementIsDueAtItsAckTimeAndNothingAtAllIsNeverDue) {
  // The largest value lets a caller take the minimum over several nodes without a special case for
  // an idle one. It must be checked before connecting.
  EXPECT_EQ(a_.core().NextDueTime(world_.now(), world_.now()), UINT64_MAX) << "no entry";
  ASSERT_TRUE(Connect());
  world_.RunForMs(2000);
  // B's datagram to A, read by A and not yet stepped: A owes its acknowledgement.
  const uint8_t data[3] = {kFirstCallerMessageId, 1, 2};
  b_.core().SendImmediate(data, 24, 1, kReliableOrdered, 0, false, false, world_.now(),
                          a_.address());
  // B's cycle runs before the network clock moves, so the datagram enters at the old time and can
  // be taken once the clock has advanced 1 ms.
  b_.core().RunCycle(world_.now() + kMs);
  world_.network().AdvanceTo(world_.now() + kMs);
  SimulatedNetwork::Datagram datagram;
  ASSERT_TRUE(world_.network().TakeDue(&datagram));
  // Does the delivery half of a world step by hand. A full step would also run A's cycle, which
  // could send the acknowledgement before its due time is examined.
  a_.core().HandleDatagram(datagram.bytes.data(), static_cast<uint32_t>(datagram.bytes.size()),
                           datagram.from, 0, world_.now());
  a_.core().DeliverReceived(world_.now());
  const uint64_t now = world_.now();
  EXPECT_EQ(a_.core().NextDueTime(now, now), now) << "owed now";
  // The second argument is the time at which an owed acknowledgement should go. The answer follows
  // it when it lies ahead, and is raised to the present when it has passed.
  EXPECT_EQ(a_.core().NextDueTime(now, now + 5 * kMs), now + 5 * kMs)
      << "held back for a reply to carry it";
  EXPECT_EQ(a_.core().NextDueTime(now, now - kMs), now) << "an ack time gone by is now";
  const size_t sent = a_.sent().size();
  StepOnly(a_, now + 5 * kMs);
  EXPECT_EQ(a_.sent().size(), sent + 1) << "the acknowledgement left";
  EXPECT_GT(a_.core().NextDueTime(world_.now(), world_.now()), world_.now() + 1000 * kMs)
      << "then nothing for a long time";
}

// A whole connection's life stepped only when due gives the very datagrams, at the very
// times, of one stepped every millisecond: what the peers see does not change.
TEST_F(CoreDueTimeTest, SteppingOnlyWhenDueSendsWhatSteppingEveryMillisecondSends) {
  struct Run {
    std::vector<SentDatagram> a, b;
    std::vector<uint8_t> packetsA, packetsB;  // first bytes, in the order delivered
    int steps = 0;
  };
  // Builds a fresh world with the same seed on each call, so the two runs differ only in how time
  // is stepped.
  const auto play = [](bool whenDue) {
    CoreWorld world(11);
    CoreNode& a = world.AddNode(Address(1, 1001));
    CoreNode& b = world.AddNode(Address(2, 2002));
    a.SetPassword(kPassword);
    b.SetPassword(kPassword);
    Run run;
    const uint64_t start = world.now();
    const auto runUntil = [&](uint64_t endUs) {
      while (world.now() < endUs) {
        if (whenDue) {
          // The limit stops a long sleep exactly at endUs. Without it the clock could jump past
          // the script's next send, and the two runs would act at different times.
          world.StepWhenDue(endUs);
        } else {
          world.Step();
        }
        ++run.steps;
      }
    };
    const auto send = [&](CoreNode& from, CoreNode& to, uint8_t id, uint32_t reliability) {
      const uint8_t data[4] = {id, 1, 2, 3};
      from.core().SendImmediate(data, 32, 1, reliability, 0, false, false, world.now(),
                                to.address());
    };
    EXPECT_TRUE(a.Connect(b.address(), kPassword, 10, 1000, world.now()));
    runUntil(start + 500 * kMs);
    EXPECT_EQ(a.CountPackets(MSG_CONNECTION_ACCEPTED), 1);
    for (int i = 0; i < 3; ++i) {
      // Ids are offset by 0, 10 and 20 plus the round number, so each message has its own first
      // byte and a change in delivery order shows in the comparison.
      send(a, b, static_cast<uint8_t>(kFirstCallerMessageId + i), kReliableOrdered);
      runUntil(world.now() + 40 * kMs);
      send(b, a, static_cast<uint8_t>(kFirstCallerMessageId + 10 + i), kReliable);
      send(b, a, static_cast<uint8_t>(kFirstCallerMessageId + 20 + i), kUnreliable);
      runUntil(world.now() + 1500 * kMs);
    }
    // Idle long enough for keep-alive pings both ways, then B goes silent.
    runUntil(world.now() + 40'000 * kMs);
    PathConditions gone;
    gone.loss = 1.0;
    world.network().SetBothPaths(a.address(), b.address(), gone);
    runUntil(world.now() + 40'000 * kMs);
    EXPECT_EQ(a.CountPackets(MSG_CONNECTION_LOST), 1);
    // Copied out here because the nodes free their packets when the world is destroyed at the end
    // of this call.
    for (const NetPacket* p : a.packets()) run.packetsA.push_back(p->data[0]);
    for (const NetPacket* p : b.packets()) run.packetsB.push_back(p->data[0]);
    run.a = a.sent();
    run.b = b.sent();
    return run;
  };
  const Run everyMs = play(false);
  const Run whenDue = play(true);
  // Guards against the comparison passing on nearly empty lists.
  ASSERT_GT(everyMs.a.size(), 10u);
  const auto same = [](const std::vector<SentDatagram>& x, const std::vector<SentDatagram>& y) {
    // A fatal assertion leaves only this lambda, but that is enough to keep the loop from indexing
    // past the end of a shorter y.
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      EXPECT_EQ(x[i].atUs, y[i].atUs);
      EXPECT_EQ(x[i].to, y[i].to);
      EXPECT_EQ(x[i].bytes, y[i].bytes);
    }
  };
  same(everyMs.a, whenDue.a);
  same(everyMs.b, whenDue.b);
  EXPECT_EQ(everyMs.packetsA, whenDue.packetsA);
  EXPECT_EQ(everyMs.packetsB, whenDue.packetsB);
  // The script lasts 500 + 3 * 1540 + 80,000 = 85,120 ms, one step each in the first run, so the
  // second may take at most 4,255 steps.
  EXPECT_LT(whenDue.steps * 20, everyMs.steps) << "and with a small part of the steps";
}

}  // namespace
}  // namespace strova::transport
