// The socket shell's caller-thread paths over 127.0.0.1: a Send leaves from the caller's
// thread, Receive reads the sockets itself, a receipt's acknowledgement rides on the reply,
// Receive(timeoutMs) waits for the next packet, and the event thread still covers whatever
// the callers leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "transport/message_ids.h"
#include "transport/udp_transport.h"

namespace strova::transport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kPassword[16] = {'c', 'y', 'c', 'l', 'e', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr auto kDeadline = std::chrono::seconds(30);

class Side {
 public:
  explicit Side(SendMode mode) : transport_(static_cast<UdpTransport*>(CreateNetTransport())) {
    transport_->SetAcceptPassword(kPassword, 16);
    transport_->SetSendMode(mode);
  }
  ~Side() { transport_->Stop(0, 0); }
  bool Start() {
    SocketSpec spec;
    std::strcpy(spec.host, "127.0.0.1");
    if (!transport_->Start(3, 1, &spec, 1)) return false;
    transport_->SetIncomingLimit(2);
    return true;
  }
  UdpTransport& t() { return *transport_; }
  PeerAddress address() { return PeerAddress{kLoopbackIp, transport_->BoundPortOf(0)}; }
  LinkStatistics StatisticsFor(const PeerAddress& peer) {
    LinkStatistics s;
    return transport_->GetStatistics(peer, &s) != nullptr ? s : LinkStatistics{};
  }
  void Drain() {
    while (NetPacket* p = transport_->Receive()) transport_->ReleasePacket(p);
  }
  // Polls Receive until a packet whose first byte is `id` comes; false at the deadline.
  bool ReceiveId(uint8_t id, std::vector<uint8_t>* bytes = nullptr) {
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
      NetPacket* p = transport_->Receive();
      if (p == nullptr) continue;
      const bool match = p->length > 0 && p->data[0] == id;
      if (match && bytes != nullptr) bytes->assign(p->data, p->data + p->length);
      transport_->ReleasePacket(p);
      if (match) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<UdpTransport> transport_;
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

bool Connect(Side& from, Side& to) {
  if (!from.t().Connect("127.0.0.1", to.address().port, kPassword, 16, 0, 10, 500)) return false;
  const PeerAddress target = to.address(), source = from.address();
  return WaitFor([&] {
    from.Drain();
    to.Drain();
    return from.t().IsConnected(target, 0, 0) && to.t().IsConnected(source, 0, 0);
  });
}

class CallerCyclesTest : public ::testing::TestWithParam<SendMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
    ASSERT_TRUE(Connect(a_, b_));
  }
  Side a_{GetParam()}, b_{GetParam()};
};

// Sends from several threads while others receive on both sides: each thread's messages
// arrive complete and in its own order on one ordered channel, whichever thread ran the
// cycle that sent them (under the thread sanitizer too).
TEST_P(CallerCyclesTest, ConcurrentSendersKeepEachThreadsOrder) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 300;
  const PeerAddress to = b_.address();
  std::atomic<bool> sendersDone{false};
  std::vector<std::thread> senders;
  for (int id = 0; id < kThreads; ++id) {
    senders.emplace_back([&, id] {
      for (int n = 0; n < kPerThread; ++n) {
        const uint8_t message[4] = {0x70, static_cast<uint8_t>(id), static_cast<uint8_t>(n >> 8),
                                    static_cast<uint8_t>(n)};
        EXPECT_TRUE(a_.t().Send(message, 4, 1, kReliableOrdered, 0, to, 0));
      }
    });
  }
  // A's own receiving competes with its senders for the table.
  std::thread aReceiver([&] {
    while (!sendersDone) a_.Drain();
  });
  int next[kThreads] = {};
  int received = 0;
  const auto deadline = Clock::now() + kDeadline;
  while (received < kThreads * kPerThread && Clock::now() < deadline) {
    NetPacket* p = b_.t().Receive();
    if (p == nullptr) continue;
    if (p->length == 4 && p->data[0] == 0x70 && p->data[1] < kThreads) {
      const int id = p->data[1];
      const int n = (p->data[2] << 8) | p->data[3];
      EXPECT_EQ(n, next[id]) << "thread " << id;
      next[id] = n + 1;
      ++received;
    }
    b_.t().ReleasePacket(p);
  }
  for (std::thread& s : senders) s.join();
  sendersDone = true;
  aReceiver.join();
  EXPECT_EQ(received, kThreads * kPerThread);
  for (int id = 0; id < kThreads; ++id) EXPECT_EQ(next[id], kPerThread) << "thread " << id;
}

// Ping and pong, each sent at once on receipt: the pong carries the acknowledgement of the
// ping and the next ping that of the pong, so a round trip costs two datagrams, not four
// (an acknowledgement datagram per message). A few extra ones (the event thread taking an
// owed acknowledgement first, pings of the link) stay far below one per round trip.
TEST_P(CallerCyclesTest, RepliesCarryTheAcknowledgementOfWhatTheyAnswer) {
  constexpr int kRoundTrips = 200;
  // Owed acknowledgements wait long for the reply: a test thread descheduled on a loaded
  // machine must not turn a carried acknowledgement into a datagram of its own.
  a_.t().SetOwedAckWaitMs(250);
  b_.t().SetOwedAckWaitMs(250);
  const PeerAddress toB = b_.address(), toA = a_.address();
  const LinkStatistics aBefore = a_.StatisticsFor(toB), bBefore = b_.StatisticsFor(toA);
  for (int n = 0; n < kRoundTrips; ++n) {
    const uint8_t ping[3] = {0x71, static_cast<uint8_t>(n), 1};
    ASSERT_TRUE(a_.t().Send(ping, 3, 1, kReliableOrdered, 0, toB, 0));
    std::vector<uint8_t> got;
    ASSERT_TRUE(b_.ReceiveId(0x71, &got)) << n;
    EXPECT_EQ(got[1], static_cast<uint8_t>(n));
    const uint8_t pong[3] = {0x72, static_cast<uint8_t>(n), 2};
    ASSERT_TRUE(b_.t().Send(pong, 3, 1, kReliableOrdered, 0, toA, 0));
    ASSERT_TRUE(a_.ReceiveId(0x72, &got)) << n;
    EXPECT_EQ(got[1], static_cast<uint8_t>(n));
  }
  // Whatever is still owed goes before the counts are read.
  ASSERT_TRUE(WaitFor([&] {
    a_.Drain();
    b_.Drain();
    return a_.t().GetUnackedCount(toB) == 0 && b_.t().GetUnackedCount(toA) == 0;
  }));
  const uint64_t datagrams = (a_.StatisticsFor(toB).datagramsSent - aBefore.datagramsSent) +
                             (b_.StatisticsFor(toA).datagramsSent - bBefore.datagramsSent);
  // Two a round trip when every reply carries its acknowledgement; four when each side
  // acknowledges apart. The literal policy sends about half a datagram more per round trip
  // (2.4 to 2.6 here on one to three processors), so the bound sits between, not at three.
  EXPECT_GE(datagrams, 2u * kRoundTrips);
  EXPECT_LT(datagrams, 7u * kRoundTrips / 2);
  EXPECT_EQ(a_.StatisticsFor(toB).messagesResent, aBefore.messagesResent);
}

// A receipt handed out leaves its acknowledgement owed to the next cycle. A receiver that
// makes no further call still gets it sent: the event thread takes the owed step.
TEST_P(CallerCyclesTest, OwedAcknowledgementLeavesWithoutAFurtherCall) {
  const PeerAddress toB = b_.address();
  const uint8_t message[2] = {0x73, 9};
  ASSERT_TRUE(a_.t().Send(message, 2, 1, kReliableOrdered, 0, toB, 0));
  ASSERT_TRUE(b_.ReceiveId(0x73));
  // From here B is left alone.
  EXPECT_TRUE(WaitFor([&] { return a_.t().GetUnackedCount(toB) == 0; }));
}

// A sink called inside a cycle (here on an acknowledgement, in the middle of reading a
// datagram) that sends: the send must not run a cycle inside the running one, where the
// link would build a datagram while it is still reading one. It is queued and still
// leaves. Sink calls hold the table lock, so any other one during the acknowledgement's
// call is nested inside it.
class SendOnFirstAcknowledgement : public NetEventSink {
 public:
  explicit SendOnFirstAcknowledgement(const PeerAddress& to) : to_(to) {}
  void OnAcknowledged(uint32_t, const PeerAddress&, uint32_t) override {
    if (sent_.exchange(true)) return;
    const uint8_t message[2] = {0x75, 1};
    insideAcknowledgement_ = true;
    accepted = transport()->Send(message, 2, 1, kReliableOrdered, 0, to_, 0);
    insideAcknowledgement_ = false;
  }
  void OnMessageSent(const InternalMessage*, uint32_t, const PeerAddress&, uint32_t,
                     uint32_t) override {
    if (insideAcknowledgement_) nested = true;
  }
  std::atomic<bool> accepted{false};
  std::atomic<bool> nested{false};

 private:
  PeerAddress to_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> insideAcknowledgement_{false};
};

TEST_P(CallerCyclesTest, SinkSendingFromInsideACycleIsQueuedAndLeaves) {
  const PeerAddress toB = b_.address();
  SendOnFirstAcknowledgement sink(toB);
  a_.t().AttachSink(&sink);
  const uint8_t first[2] = {0x74, 1};
  ASSERT_TRUE(a_.t().Send(first, 2, 1, kReliableOrdered, 0, toB, 0));
  ASSERT_TRUE(b_.ReceiveId(0x74));
  std::atomic<bool> stop{false};
  std::thread aReceiver([&] {
    while (!stop) a_.Drain();
  });
  EXPECT_TRUE(b_.ReceiveId(0x75));
  EXPECT_TRUE(sink.accepted);
  EXPECT_FALSE(sink.nested);
  // And the link goes on working.
  const uint8_t after[2] = {0x76, 1};
  ASSERT_TRUE(a_.t().Send(after, 2, 1, kReliableOrdered, 0, toB, 0));
  EXPECT_TRUE(b_.ReceiveId(0x76));
  stop = true;
  aReceiver.join();
  a_.t().DetachSink(&sink);
}

INSTANTIATE_TEST_SUITE_P(BothSendModes, CallerCyclesTest,
                         ::testing::Values(SendMode::kLiteral, SendMode::kAdaptive),
                         [](const ::testing::TestParamInfo<SendMode>& param) {
                           return param.param == SendMode::kLiteral ? "Literal" : "Adaptive";
                         });

// --- Receive(timeoutMs) ---

TEST(WaitingReceiveTest, ReturnsNothingOnlyAfterTheTimeOut) {
  Side a(SendMode::kAdaptive);
  ASSERT_TRUE(a.Start());
  a.Drain();
  const auto start = Clock::now();
  EXPECT_EQ(a.t().Receive(40u), nullptr);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(39));
  // Zero waits not at all; a stopped transport returns at once.
  EXPECT_EQ(a.t().Receive(0u), nullptr);
  a.t().Stop(0, 0);
  EXPECT_EQ(a.t().Receive(10'000u), nullptr);
}

// A wait of 20 s ends with what ends it: a datagram from the peer, a packet sent to self
// from another thread, or Stop from another thread. A wait that missed its wake-up would
// run the full 20 s; 10 s is the bound taken for "at once" on a loaded machine. Only the
// peer's case has a connection: no other datagram can end the others' waits.
TEST(WaitingReceiveTest, WaitEndsWhenSomethingArrivesOrOnStop) {
  enum class Ender { kPeerDatagram, kSendToSelf, kStop };
  for (Ender ender : {Ender::kPeerDatagram, Ender::kSendToSelf, Ender::kStop}) {
    SCOPED_TRACE(static_cast<int>(ender));
    Side a(SendMode::kAdaptive), b(SendMode::kAdaptive);
    ASSERT_TRUE(a.Start());
    if (ender == Ender::kPeerDatagram) {
      ASSERT_TRUE(b.Start());
      ASSERT_TRUE(Connect(a, b));
    }
    a.Drain();
    std::vector<uint8_t> got;
    Clock::duration waited{};
    std::thread waiter([&] {
      const auto start = Clock::now();
      // Anything else the link still hands out (a late ping's pong) is passed over.
      while (NetPacket* p = a.t().Receive(20'000u)) {
        const bool match = p->length > 0 && p->data[0] == 0x77;
        if (match) got.assign(p->data, p->data + p->length);
        a.t().ReleasePacket(p);
        if (match || Clock::now() - start > std::chrono::seconds(20)) break;
      }
      waited = Clock::now() - start;
    });
    ASSERT_TRUE(WaitFor([&] { return a.t().WaitingReceiverCount() == 1; }));
    const uint8_t message[2] = {0x77, 5};
    switch (ender) {
      case Ender::kPeerDatagram:
        ASSERT_TRUE(b.t().Send(message, 2, 1, kReliableOrdered, 0, a.address(), 0));
        break;
      case Ender::kSendToSelf:
        a.t().SendToSelf(message, 2);
        break;
      case Ender::kStop:
        a.t().Stop(0, 0);
        break;
    }
    waiter.join();
    EXPECT_LT(waited, std::chrono::seconds(10));
    if (ender == Ender::kStop) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, (std::vector<uint8_t>{0x77, 5}));
    }
  }
}

}  // namespace
}  // namespace strova::transport
