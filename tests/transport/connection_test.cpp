// Connection establishment, refusals, keep-alive and closing: transport cores joined
// through the simulated network on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core_world.h"
#include "link_wire.h"
#include "transport/address_text.h"
#include "transport/connected_message.h"
#include "transport/offline_datagram.h"

namespace strova::transport {
namespace {

using testing::Address;
using testing::CoreNode;
using testing::CoreWorld;

constexpr char kPassword[] = "0123456789ABCDEF";

// Records the id, reliability and time of each message when it is first sent. The tests attach a
// log that lives in the test body to a node owned by the fixture, so they clear the node's sinks
// before the log goes out of scope.
class MessageLog : public NetEventSink {
 public:
  void OnMessageSent(const InternalMessage* m, uint32_t, const PeerAddress&, uint32_t timeMs,
                     uint32_t) override {
    // Resends have a higher sendCount, and the later pieces of a split message a higher
    // splitIndex, so each message is recorded once, with its id taken from the first byte.
    if (m->sendCount == 1 && m->data != nullptr && m->splitIndex == 0) {
      first.push_back(m->data[0]);
      reliability.push_back(m->reliability);
      times.push_back(timeMs);
    }
  }
  // Each comparison adds 0 or 1. A message sent exactly at sinceMs counts.
  int Count(uint8_t id, uint32_t sinceMs = 0) const {
    int n = 0;
    for (size_t i = 0; i < first.size(); ++i) n += (first[i] == id && times[i] >= sinceMs);
    return n;
  }
  // The three vectors grow together: index i means the same message in each, so an index found in
  // one is used in the others.
  std::vector<uint8_t> first;
  std::vector<uint32_t> reliability;
  std::vector<uint32_t> times;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // B gets a table of 3 entries and an incoming limit of 1. Tests in which more than one system
  // connects to B raise the limit first.
  ConnectionTest()
      : a_(world_.AddNode(Address(1, 1001))), b_(world_.AddNode(Address(2, 2002), 3, 1)) {
    b_.SetPassword(kPassword);
    a_.SetPassword(kPassword);
  }

  // Waits for the user packet on both sides, since the two ends finish at different moments. The
  // packets stay in the lists, so a test that counts or indexes later ones calls ClearPackets
  // first.
  bool ConnectAToB(uint32_t maxMs = 3000) {
    EXPECT_TRUE(a_.Connect(b_.address(), kPassword, 10, 1000, world_.now()));
    return world_.RunUntil(
        [&] {
          return a_.CountPackets(MSG_CONNECTION_ACCEPTED) == 1 &&
                 b_.CountPackets(MSG_NEW_INCOMING_CONNECTION) == 1;
        },
        maxMs);
  }
  // The length is given in bits: 3 bytes are 24 bits.
  void SendUser(CoreNode& from, CoreNode& to, uint8_t id, uint32_t reliability = kReliableOrdered) {
    const uint8_t data[3] = {id, 1, 2};
    from.core().SendImmediate(data, 24, 1, reliability, 0, false, false, world_.now(),
                              to.address());
  }

  // A reliable user message from `from`, whose entry at `to` has not shown the password.
  void TalkBeforeThePassword(CoreNode& to, const PeerAddress& from) {
    // The datagram is built by hand and given straight to the core, so no handshake step comes
    // before it. The Step at the end runs a cycle, after which the callers look at the entry and
    // the bans.
    testing::WireMessage m;
    m.number = 0;
    m.reliability = kReliable;
    m.data = {60, 1, 2};
    const std::vector<uint8_t> datagram = testing::MakeDatagram({m});
    to.core().HandleDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), from, 0,
                             world_.now());
    world_.Step();
  }

  // The world is declared before the two references because the constructor fills them through
  // world_.AddNode.
  CoreWorld world_{3};
  CoreNode& a_;
  CoreNode& b_;
};

TEST_F(ConnectionTest, OrdinaryConnectionThenTrafficBothWays) {
  ASSERT_TRUE(ConnectAToB());
  EXPECT_EQ(a_.StateOf(b_.address()), kConnected);
  EXPECT_EQ(b_.StateOf(a_.address()), kConnected);
  EXPECT_TRUE(a_.Entry(b_.address())->weInitiated);
  EXPECT_FALSE(b_.Entry(a_.address())->weInitiated);
  EXPECT_EQ(a_.Entry(b_.address())->guid, b_.core().ownGuid());
  EXPECT_EQ(b_.Entry(a_.address())->guid, a_.core().ownGuid());
  // Each side learnt how the other sees it, and the other's local addresses.
  EXPECT_EQ(a_.Entry(b_.address())->seenAddress, a_.address());
  EXPECT_EQ(a_.core().externalAddress(), a_.address());
  EXPECT_EQ(b_.core().externalAddress(), b_.address());
  EXPECT_EQ(a_.Entry(b_.address())->remoteLocalAddresses[0], b_.address());
  EXPECT_TRUE(a_.Entry(b_.address())->remoteLocalAddresses[1].IsUnset());
  const NetPacket* accepted = a_.packets()[0];
  ASSERT_EQ(accepted->length, kConnectionAcceptedBytes);
  EXPECT_EQ(accepted->sender, b_.address());
  EXPECT_EQ(accepted->senderGuid, b_.core().ownGuid());
  EXPECT_EQ(accepted->peerIndex, 0);
  const NetPacket* incoming = b_.packets()[0];
  EXPECT_EQ(incoming->length, kNewIncomingConnectionBytes);

  // Emptied so that packets()[0] below is the user message and not the packet of the handshake.
  a_.ClearPackets();
  b_.ClearPackets();
  SendUser(a_, b_, 50);
  SendUser(b_, a_, 51);
  ASSERT_TRUE(world_.RunUntil(
      [&] { return b_.CountPackets(50) == 1 && a_.CountPackets(51) == 1; }, 2000));
  EXPECT_EQ(b_.packets()[0]->length, 3u);
  EXPECT_EQ(b_.packets()[0]->data[2], 2);
  // Pings were answered, so each side has a ping sample.
  world_.RunForMs(500);
  EXPECT_NE(a_.Entry(b_.address())->lowestPing, kNoPing);
  EXPECT_GE(a_.Entry(b_.address())->AveragePing(), 0);
}

// Both requests are under way at once. Each side must get the accepted packet and the new-incoming
// packet exactly once, with one connection as the result, and no connect request may stay behind
// to be sent again.
TEST_F(ConnectionTest, SimultaneousOpenConnectsBothSides) {
  b_.core().settings().incomingLimit = 3;
  ASSERT_TRUE(a_.Connect(b_.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(b_.Connect(a_.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(world_.RunUntil(
      [&] {
        return a_.CountPackets(MSG_CONNECTION_ACCEPTED) == 1 &&
               b_.CountPackets(MSG_CONNECTION_ACCEPTED) == 1 &&
               a_.CountPackets(MSG_NEW_INCOMING_CONNECTION) == 1 &&
               b_.CountPackets(MSG_NEW_INCOMING_CONNECTION) == 1;
      },
      3000));
  EXPECT_EQ(a_.StateOf(b_.address()), kConnected);
  EXPECT_EQ(b_.StateOf(a_.address()), kConnected);
  EXPECT_EQ(a_.packets()[0]->data[0], MSG_CONNECTION_ACCEPTED);
  EXPECT_EQ(a_.core().ConnectRequestCount(), 0u);
  EXPECT_EQ(b_.core().ConnectRequestCount(), 0u);
}

TEST_F(ConnectionTest, WrongPasswordIsRefusedThenTheAttemptFails) {
  // The second password is the right one with one more character, so agreement over the first 16
  // characters must not be enough. Each password gets a fresh world, so no entry or request
  // carries over from the one before.
  for (const char* password : {"wrong", "0123456789ABCDEFX", ""}) {
    CoreWorld world(5);
    CoreNode& a = world.AddNode(Address(1, 1001));
    CoreNode& b = world.AddNode(Address(2, 2002));
    b.SetPassword(kPassword);
    ASSERT_TRUE(a.Connect(b.address(), password, 10, 1000, world.now()));
    ASSERT_TRUE(world.RunUntil([&] { return a.CountPackets(MSG_INVALID_PASSWORD) == 1; }, 2000));
    const NetPacket* refused = a.packets()[0];
    EXPECT_EQ(refused->length, kInvalidPasswordBytes);
    EXPECT_EQ(GuidAt(refused->data, refused->length, 1), b.core().ownGuid());
    // The refusing side closes once its refusal is acknowledged.
    ASSERT_TRUE(world.RunUntil([&] { return b.core().CountInUse() == 0; }, 2000));
    EXPECT_EQ(b.CountPackets(MSG_DISCONNECTION_NOTICE), 1);
    EXPECT_EQ(b.CountPackets(MSG_NEW_INCOMING_CONNECTION), 0);
    // The refusal does not end A's attempt at once. A gets the failure packet later, at most 10.1
    // seconds after B has dropped its entry.
    const uint32_t start = world.nowMs();
    ASSERT_TRUE(world.RunUntil(
        [&] { return a.CountPackets(MSG_CONNECTION_ATTEMPT_FAILED) == 1; }, 12000));
    EXPECT_LE(world.nowMs() - start, 10'100u);
    EXPECT_EQ(a.CountPackets(MSG_CONNECTION_ACCEPTED), 0);
  }
}

TEST_F(ConnectionTest, AttemptFailsAfterAttemptsPlusOneIntervals) {
  struct Case {
    uint32_t attempts;
    uint32_t interval;
  };
  // With 2 attempts and 500 ms, three requests go out and the failure comes after 1500 to 1502 ms.
  // With 0 attempts and 700 ms there is still one request, and the failure comes after 700 to 702
  // ms.
  for (const Case c : {Case{2, 500}, Case{0, 700}}) {
    CoreWorld world(6);
    CoreNode& a = world.AddNode(Address(1, 1001));
    const PeerAddress nobody = Address(77, 7777);
    const uint32_t start = world.nowMs();
    ASSERT_TRUE(a.Connect(nobody, kPassword, c.attempts, c.interval, world.now()));
    // A second Connect to an address whose request is still pending is refused; otherwise the
    // count of requests below would be too high.
    EXPECT_FALSE(a.Connect(nobody, kPassword, c.attempts, c.interval, world.now()));
    ASSERT_TRUE(world.RunUntil(
        [&] { return a.CountPackets(MSG_CONNECTION_ATTEMPT_FAILED) == 1; }, 5000));
    EXPECT_EQ(a.CountSent(MSG_OPEN_CONNECTION_REQUEST), static_cast<int>(c.attempts + 1));
    const uint32_t elapsed = world.nowMs() - start;
    EXPECT_GE(elapsed, (c.attempts + 1) * c.interval);
    EXPECT_LE(elapsed, (c.attempts + 1) * c.interval + 2);
    EXPECT_EQ(a.packets()[0]->sender, nobody);
    // No entry was ever made for the address, so the packet names the address but has no peer
    // index.
    EXPECT_EQ(a.packets()[0]->peerIndex, kNoPeerIndex);
  }
}

TEST_F(ConnectionTest, CancelledConnectSendsAtMostOneRequestAndDeliversNothing) {
  ASSERT_TRUE(a_.Connect(Address(77, 7777), kPassword, 10, 1000, world_.now()));
  EXPECT_TRUE(a_.core().CancelConnect(Address(77, 7777)));
  // Uncancelled, the attempt would end after 11 intervals of 1000 ms, so 15 seconds is long enough
  // to see a late request or a failure packet.
  world_.RunForMs(15000);
  EXPECT_LE(a_.CountSent(MSG_OPEN_CONNECTION_REQUEST), 1);
  EXPECT_TRUE(a_.packets().empty());
}

TEST_F(ConnectionTest, AlreadyConnectedIsRefusedAndTheRequestStops) {
  ASSERT_TRUE(ConnectAToB());
  a_.core().CloseImmediate(b_.address(), world_.now());  // A forgets B; B still has A
  a_.ClearPackets();
  const int requestsBefore = a_.CountSent(MSG_OPEN_CONNECTION_REQUEST);
  ASSERT_TRUE(a_.Connect(b_.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(world_.RunUntil([&] { return a_.CountPackets(MSG_CONNECTION_REFUSED) == 1; }, 500));
  EXPECT_EQ(a_.packets()[0]->senderGuid, b_.core().ownGuid());
  world_.RunForMs(3000);
  // At one request per 1000 ms, an attempt that went on would have sent more during the 3 seconds;
  // the refusal must remove it after the first.
  EXPECT_EQ(a_.CountSent(MSG_OPEN_CONNECTION_REQUEST), requestsBefore + 1);
}

// B's table has 3 entries and only two are taken, by A and D, so C is turned away by the incoming
// limit and not for lack of room.
TEST_F(ConnectionTest, IncomingLimitRefusesAThirdSystemButNotOwnOutgoing) {
  CoreNode& c = world_.AddNode(Address(3, 3003));
  CoreNode& d = world_.AddNode(Address(4, 4004));
  d.SetPassword(kPassword);
  ASSERT_TRUE(ConnectAToB());
  // B's own outgoing connection does not count toward its incoming limit of 1.
  ASSERT_TRUE(b_.Connect(d.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(world_.RunUntil([&] { return b_.CountPackets(MSG_CONNECTION_ACCEPTED) == 1; }, 3000));
  ASSERT_TRUE(c.Connect(b_.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(world_.RunUntil([&] { return c.CountPackets(MSG_CONNECTION_REFUSED) == 1; }, 500));
  EXPECT_EQ(b_.core().CountInUse(), 2);
}

TEST_F(ConnectionTest, BannedRequesterGetsBanned) {
  b_.core().bans().Ban("10.0.0.1", 0, world_.nowMs());
  ASSERT_TRUE(a_.Connect(b_.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(world_.RunUntil([&] { return a_.CountPackets(MSG_BANNED) == 1; }, 500));
  EXPECT_EQ(a_.packets()[0]->senderGuid, b_.core().ownGuid());
  EXPECT_EQ(b_.core().CountInUse(), 0);
  EXPECT_EQ(a_.core().ConnectRequestCount(), 0u);
}

// No node exists at this address; the replies are built by hand. The user gets just the one-byte
// code, while the guid from the reply is moved to senderGuid. Each code must remove the request,
// or the Connect of the next round would be refused.
TEST_F(ConnectionTest, RefusalCodesFromTheWireEndTheRequest) {
  const PeerAddress x = Address(50, 5050);
  const PeerGuid remote = CoreNode::MakeGuid(50);
  for (uint8_t code : {MSG_CONNECTION_REFUSED, MSG_NO_FREE_INCOMING, MSG_CONNECTION_ATTEMPT_FAILED,
                       MSG_INCOMPATIBLE_VERSION}) {
    a_.ClearPackets();
    ASSERT_TRUE(a_.Connect(x, kPassword, 10, 1000, world_.now()));
    const BitPacker reply = code == MSG_INCOMPATIBLE_VERSION ? BuildIncompatibleVersion(remote)
                                                             : BuildGuidReply(code, remote);
    a_.core().HandleDatagram(reply.Data(), reply.ByteLength(), x, 0, world_.now());
    ASSERT_EQ(a_.packets().size(), 1u) << int(code);
    EXPECT_EQ(a_.packets()[0]->data[0], code);
    EXPECT_EQ(a_.packets()[0]->length, 1u);
    EXPECT_EQ(a_.packets()[0]->senderGuid, remote) << int(code);
    EXPECT_FALSE(a_.core().HasConnectRequest(x));
  }
}

TEST_F(ConnectionTest, FullTableWhenTheReplyComesFailsTheAttempt) {
  CoreWorld world(8);
  // A's table has a single entry, which the connection to C takes. Connect to B still returns true
  // because a pending request needs no entry; the attempt fails when B's reply arrives and there
  // is no room for one.
  CoreNode& a = world.AddNode(Address(1, 1001), 1);
  CoreNode& b = world.AddNode(Address(2, 2002));
  CoreNode& c = world.AddNode(Address(3, 3003));
  b.SetPassword(kPassword);
  c.SetPassword(kPassword);
  ASSERT_TRUE(a.Connect(c.address(), kPassword, 10, 1000, world.now()));
  ASSERT_TRUE(world.RunUntil([&] { return a.CountPackets(MSG_CONNECTION_ACCEPTED) == 1; }, 3000));
  ASSERT_TRUE(a.Connect(b.address(), kPassword, 10, 1000, world.now()));
  ASSERT_TRUE(world.RunUntil(
      [&] { return a.CountPackets(MSG_CONNECTION_ATTEMPT_FAILED) == 1; }, 500));
  // B made an entry in state 6 and drops it soon, without any packet.
  EXPECT_EQ(b.StateOf(a.address()), kUnverifiedConnection);
  world.RunForMs(kUnverifiedLimitMs + 100);
  EXPECT_EQ(b.core().CountInUse(), 0);
  EXPECT_TRUE(b.packets().empty());
}

// The two addresses share an IP and differ in port. The second request is ignored 50 ms after the
// first and answered 110 ms after it. That is only 60 ms after the ignored one, so an ignored
// request does not start the 100 ms again.
TEST_F(ConnectionTest, SecondRequestFromSameIpWithin100MsIsNotGivenAnEntry) {
  const PeerAddress first = Address(9, 6000), second = Address(9, 6001);
  const BitPacker request1 = BuildOpenConnectionRequest(CoreNode::MakeGuid(91));
  const BitPacker request2 = BuildOpenConnectionRequest(CoreNode::MakeGuid(92));
  b_.core().settings().incomingLimit = 3;
  b_.core().HandleDatagram(request1.Data(), request1.ByteLength(), first, 0, world_.now());
  world_.RunForMs(50);
  // Cleared so that the list shows what the second request causes, without the reply to the first.
  b_.sent().clear();
  b_.core().HandleDatagram(request2.Data(), request2.ByteLength(), second, 0, world_.now());
  EXPECT_TRUE(b_.sent().empty());
  EXPECT_EQ(b_.core().CountInUse(), 1);
  world_.RunForMs(60);
  b_.core().HandleDatagram(request2.Data(), request2.ByteLength(), second, 0, world_.now());
  ASSERT_EQ(b_.sent().size(), 1u);
  EXPECT_EQ(b_.sent()[0].bytes[0], MSG_OPEN_CONNECTION_REPLY);
}

TEST_F(ConnectionTest, RepeatedRequestInStateSixIsNotAnsweredAndTheEntryExpiresSoon) {
  const BitPacker request = BuildOpenConnectionRequest(CoreNode::MakeGuid(91));
  const PeerAddress from = Address(9, 6000);
  for (int i = 0; i < 3; ++i) {
    b_.core().HandleDatagram(request.Data(), request.ByteLength(), from, 0, world_.now());
    world_.RunForMs(200);
  }
  EXPECT_EQ(b_.CountSent(MSG_OPEN_CONNECTION_REPLY), 1) << "answered once, not at each repeat";
  EXPECT_EQ(b_.core().CountInUse(), 1);
  const BitPacker other = BuildOpenConnectionRequest(CoreNode::MakeGuid(93));
  b_.core().HandleDatagram(other.Data(), other.ByteLength(), from, 0, world_.now());
  EXPECT_EQ(b_.CountSent(MSG_OPEN_CONNECTION_REPLY), 1);
  // Without the password the entry is gone soon after it was made; asking again then works.
  world_.RunForMs(kUnverifiedLimitMs - 600 + 100);
  EXPECT_EQ(b_.core().CountInUse(), 0);
  b_.core().HandleDatagram(request.Data(), request.ByteLength(), from, 0, world_.now());
  EXPECT_EQ(b_.CountSent(MSG_OPEN_CONNECTION_REPLY), 2);
}

TEST_F(ConnectionTest, StrangersWhoOnlyAskCannotKeepAnOutgoingConnectOut) {
  // B's three entries are all taken by strangers asking every 200 ms from three addresses.
  const PeerAddress strangers[3] = {Address(7, 7001), Address(8, 8001), Address(9, 9001)};
  b_.core().settings().incomingLimit = 3;
  const auto ask = [&] {
    for (int s = 0; s < 3; ++s) {
      const BitPacker r = BuildOpenConnectionRequest(CoreNode::MakeGuid(70 + s));
      b_.core().HandleDatagram(r.Data(), r.ByteLength(), strangers[s], 0, world_.now());
    }
  };
  for (int i = 0; i < 10; ++i) {
    ask();
    world_.RunForMs(200);
  }
  EXPECT_EQ(b_.core().CountInUse(), 3) << "a table full of strangers";
  // B's own connect to A goes through all the same, while they keep asking.
  ASSERT_TRUE(b_.Connect(a_.address(), kPassword, 10, 1000, world_.now()));
  bool connected = false;
  // Up to 20 rounds of 200 ms, so B has about 4 seconds to connect while the strangers ask again
  // in each round. To make room, B must give up an entry held by a stranger who has not shown the
  // password.
  for (int i = 0; i < 20 && !connected; ++i) {
    ask();
    connected = world_.RunUntil([&] { return b_.CountPackets(MSG_CONNECTION_ACCEPTED) == 1; }, 200);
  }
  ASSERT_TRUE(connected);
  // Another 4 seconds of asking. Room may be made at the cost of an unverified entry, but not of
  // A's finished connection.
  for (int i = 0; i < 20; ++i) {
    ask();
    world_.RunForMs(200);
  }
  EXPECT_EQ(b_.StateOf(a_.address()), kConnected) << "and no stranger pushes it out";
  // Once they stop, their entries go.
  world_.RunForMs(kUnverifiedLimitMs + 100);
  EXPECT_EQ(b_.core().CountInUse(), 1);
}

// Three in ten datagrams are lost in each direction, with 10 ms of delay. Requests go out again
// each second, hence a limit of 9 seconds in place of the usual 3.
TEST_F(ConnectionTest, HandshakeSurvivesALostReply) {
  PathConditions lossy;
  lossy.loss = 0.3;
  lossy.delayUs = 10'000;
  world_.network().SetBothPaths(a_.address(), b_.address(), lossy);
  ASSERT_TRUE(ConnectAToB(9000));
}

// A user message before the password closes the entry at once, gives B's user no packet and bans
// the IP. The ban has ended by 10,001 ms after the check.
TEST_F(ConnectionTest, UnverifiedSenderIsClosedAndBanned) {
  const PeerAddress stranger = Address(9, 6000);
  const BitPacker request = BuildOpenConnectionRequest(CoreNode::MakeGuid(91));
  b_.core().HandleDatagram(request.Data(), request.ByteLength(), stranger, 0, world_.now());
  ASSERT_EQ(b_.StateOf(stranger), kUnverifiedConnection);
  TalkBeforeThePassword(b_, stranger);
  EXPECT_EQ(b_.core().CountInUse(), 0);
  EXPECT_TRUE(b_.packets().empty());
  EXPECT_TRUE(b_.core().bans().IsBanned("10.0.0.9", world_.nowMs()));
  EXPECT_FALSE(b_.core().bans().IsBanned("10.0.0.9", world_.nowMs() + 10'001));
}

TEST_F(ConnectionTest, ABanOfTheIpLeavesTheConnectionItAlreadyHasAlone) {
  ASSERT_TRUE(ConnectAToB());
  // Room for A and the stranger together; with the fixture's limit of 1 the stranger would be
  // refused before it could get an entry.
  b_.core().settings().incomingLimit = 2;
  // A stranger on A's IP, another port, asks and then talks before the password: B bans
  // the IP.
  const PeerAddress sameIp = Address(1, 1555);
  const BitPacker request = BuildOpenConnectionRequest(CoreNode::MakeGuid(95));
  // A asked from the same IP a moment ago. Waiting 150 ms takes the stranger's request past the
  // 100 ms in which a second request from one IP gets no entry.
  world_.RunForMs(150);
  b_.core().HandleDatagram(request.Data(), request.ByteLength(), sameIp, 0, world_.now());
  ASSERT_EQ(b_.StateOf(sameIp), kUnverifiedConnection);
  TalkBeforeThePassword(b_, sameIp);
  ASSERT_TRUE(b_.core().bans().IsBanned("10.0.0.1", world_.nowMs()));
  // A's messages still reach B, and B's reach A, during the ban.
  b_.ClearPackets();
  a_.ClearPackets();
  SendUser(a_, b_, 140);
  SendUser(b_, a_, 141);
  // The limit of 500 ms keeps this exchange inside the ban, so the messages are known to pass
  // while it lasts.
  ASSERT_TRUE(world_.RunUntil([&] { return b_.CountPackets(140) == 1 && a_.CountPackets(141) == 1; },
                              500));
  EXPECT_EQ(b_.StateOf(a_.address()), kConnected);
  // A new attempt from that IP is still refused.
  CoreNode& other = world_.AddNode(Address(1, 1777));
  ASSERT_TRUE(other.Connect(b_.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(world_.RunUntil([&] { return other.CountPackets(MSG_BANNED) == 1; }, 500));
}

TEST_F(ConnectionTest, BrokenDatagramFromAPeerIsReportedAndTheConnectionStays) {
  ASSERT_TRUE(ConnectAToB());
  b_.ClearPackets();
  // The datagram has no messages, just the pair 9, 3. B reports it to its own user with A's guid
  // instead of closing the entry.
  const std::vector<uint8_t> broken = testing::MakeDatagram({}, {{9, 3}});
  b_.core().HandleDatagram(broken.data(), static_cast<uint32_t>(broken.size()), a_.address(), 0,
                           world_.now());
  ASSERT_EQ(b_.packets().size(), 1u);
  EXPECT_EQ(b_.packets()[0]->data[0], MSG_MODIFIED_DATAGRAM);
  EXPECT_EQ(b_.packets()[0]->senderGuid, a_.core().ownGuid());
  EXPECT_EQ(b_.StateOf(a_.address()), kConnected);
}

TEST_F(ConnectionTest, OwnCodesAndShortOrLongPingsAreDropped) {
  ASSERT_TRUE(ConnectAToB());
  // Lets the pings that follow a new connection finish, so that their pongs are not counted in the
  // log.
  world_.RunForMs(1000);
  MessageLog log;
  b_.sinks().push_back(&log);
  b_.ClearPackets();
  const uint8_t longPing[6] = {MSG_CONNECTED_PING, 1, 2, 3, 4, 5};
  const uint8_t code15[2] = {MSG_CONNECTION_ATTEMPT_FAILED, 0};
  const uint8_t code24[1] = {MSG_MODIFIED_DATAGRAM};
  const uint8_t low[2] = {8, 0};
  for (const auto& [data, bytes] : std::vector<std::pair<const uint8_t*, uint32_t>>{
           {longPing, 6}, {code15, 2}, {code24, 1}, {low, 2}}) {
    a_.core().SendImmediate(data, bytes * 8, 1, kReliableOrdered, 0, false, false, world_.now(),
                            b_.address());
  }
  // This message goes last on the same ordered channel as the four above, so once it arrives they
  // have been handled. It must be the only packet B's user sees.
  SendUser(a_, b_, 61);
  ASSERT_TRUE(world_.RunUntil([&] { return b_.CountPackets(61) == 1; }, 2000));
  EXPECT_EQ(b_.packets().size(), 1u);
  EXPECT_EQ(log.Count(MSG_CONNECTED_PONG), 0);
  // A 5-byte ping is answered.
  const uint8_t ping[5] = {MSG_CONNECTED_PING, 1, 2, 3, 4};
  a_.core().SendImmediate(ping, 40, 0, kReliable, 0, false, false, world_.now(), b_.address());
  world_.RunForMs(200);
  EXPECT_EQ(log.Count(MSG_CONNECTED_PONG), 1);
  b_.sinks().clear();
}

TEST_F(ConnectionTest, PongSamplesFollowTheSampleRules) {
  ASSERT_TRUE(ConnectAToB());
  world_.RunForMs(1000);
  // The cast lets the test empty B's samples, so that the next pong goes to slot 0 and the lowest
  // ping starts out unknown.
  PeerEntry* entry = const_cast<PeerEntry*>(b_.Entry(a_.address()));
  for (PingSample& sample : entry->pingSamples) sample = PingSample{};
  entry->nextPingSample = 0;
  entry->lowestPing = kNoPing;
  // Pongs from A to B that claim B pinged `pingMs` ago (arrival adds the path delay, 0 here).
  auto pong = [&](uint32_t pingMs, uint32_t remoteMs) {
    const uint32_t arrival = world_.nowMs() + 1;  // delivered in the next cycle
    const BitPacker message = BuildConnectedPong(arrival - pingMs, remoteMs);
    a_.core().SendImmediate(message.Data(), message.BitLength(), 0, kReliable, 0, false, false,
                            world_.now(), b_.address());
    world_.RunForMs(100);
  };
  pong(1300, 5000);  // 1,200 ms or more: not stored into an empty sample
  EXPECT_EQ(entry->lowestPing, kNoPing);
  EXPECT_EQ(entry->nextPingSample, 0u);
  pong(40, 7000);
  ASSERT_NE(entry->lowestPing, kNoPing);
  EXPECT_NEAR(entry->pingSamples[0].pingMs, 40, 2);
  EXPECT_EQ(entry->nextPingSample, 1u);
  entry->pingSamples[1] = {0, 0};  // a sample of 0 takes any pong
  pong(1300, 7000);
  EXPECT_NEAR(entry->pingSamples[1].pingMs, 1300, 2);
  // Slot 1 now holds about 1300, so the lowest must still be the 40 of slot 0.
  EXPECT_EQ(entry->lowestPing, entry->pingSamples[0].pingMs);
}

TEST_F(ConnectionTest, IdleConnectionSendsExactlyOneReliablePingAfterFifteenSeconds) {
  ASSERT_TRUE(ConnectAToB());
  world_.RunForMs(2000);  // the pings right after connecting are answered
  MessageLog log;
  a_.sinks().push_back(&log);
  // Read before the wait, since the keep-alive ping is itself a reliable send and would move this
  // time forward.
  const uint32_t lastReliable = a_.Entry(b_.address())->lastReliableSend;
  world_.RunForMs(16'000);
  ASSERT_EQ(log.Count(MSG_CONNECTED_PING), 1);
  // The count above was asserted to be 1, so the id is found and the index is valid in the other
  // two vectors.
  const size_t ping = std::find(log.first.begin(), log.first.end(), MSG_CONNECTED_PING) -
                      log.first.begin();
  EXPECT_EQ(log.reliability[ping], kReliable);
  EXPECT_GE(log.times[ping] - lastReliable, kKeepAliveQuietMs);
  EXPECT_LE(log.times[ping] - lastReliable, kKeepAliveQuietMs + 2);
  a_.sinks().clear();
}

TEST_F(ConnectionTest, TrafficAcknowledgedInBetweenMeansNoKeepAlivePing) {
  ASSERT_TRUE(ConnectAToB());
  world_.RunForMs(2000);
  MessageLog log;
  a_.sinks().push_back(&log);
  // Four sends 5 seconds apart cover 20 seconds, longer than the quiet time that brings a ping in
  // the test before. Each reliable message starts that time again.
  for (int i = 0; i < 4; ++i) {
    SendUser(a_, b_, 70, kReliable);
    world_.RunForMs(5000);
  }
  EXPECT_EQ(log.Count(MSG_CONNECTED_PING), 0);
  EXPECT_EQ(log.Count(70), 4);
  a_.sinks().clear();
}

TEST_F(ConnectionTest, SilentPeerIsReportedLostWithinTimeoutPlusFifteenSeconds) {
  ASSERT_TRUE(ConnectAToB());
  world_.RunForMs(2000);
  PathConditions gone;
  gone.loss = 1.0;
  world_.network().SetBothPaths(a_.address(), b_.address(), gone);
  const uint32_t start = world_.nowMs();
  // The lower bound is the 10-second timeout. The upper one adds up to 15 seconds before the
  // keep-alive ping sends something that can go unacknowledged, and 100 ms of slack.
  ASSERT_TRUE(world_.RunUntil([&] { return a_.CountPackets(MSG_CONNECTION_LOST) == 1; }, 30'000));
  const uint32_t elapsed = world_.nowMs() - start;
  EXPECT_GT(elapsed, 10'000u);
  EXPECT_LE(elapsed, 10'000u + 15'000u + 100u);
  EXPECT_EQ(a_.core().CountInUse(), 0);
  const NetPacket* lost = a_.packets().back();
  EXPECT_EQ(lost->sender, b_.address());
  EXPECT_EQ(lost->senderGuid, b_.core().ownGuid());
}

TEST_F(ConnectionTest, CloseWithNoticeEndsBothSides) {
  ASSERT_TRUE(ConnectAToB());
  world_.RunForMs(500);
  a_.ClearPackets();
  b_.ClearPackets();
  const BitPacker notice = BuildDisconnectionNotice();
  ASSERT_FALSE(a_.core().SendImmediate(notice.Data(), 8, 3, kReliableOrdered, 0, false, false,
                                       world_.now(), b_.address()));
  // The notice is queued first and the mode set afterwards, because the entry closes once what is
  // waiting has been sent. The closing side gets a disconnection packet too, not just the other.
  a_.core().SetConnectionMode(b_.address(), kDisconnectAfterSending);
  ASSERT_TRUE(world_.RunUntil(
      [&] {
        return a_.CountPackets(MSG_DISCONNECTION_NOTICE) == 1 &&
               b_.CountPackets(MSG_DISCONNECTION_NOTICE) == 1;
      },
      2000));
  EXPECT_EQ(a_.core().CountInUse(), 0);
  EXPECT_EQ(b_.core().CountInUse(), 0);
  EXPECT_EQ(a_.packets()[0]->sender, b_.address());
  EXPECT_EQ(b_.packets()[0]->sender, a_.address());
}

TEST_F(ConnectionTest, SilentCloseRemovesTheEntryWithoutAnyPacket) {
  ASSERT_TRUE(ConnectAToB());
  a_.ClearPackets();
  a_.core().CloseImmediate(b_.address(), world_.now());
  world_.RunForMs(500);
  EXPECT_EQ(a_.core().CountInUse(), 0);
  // With true as its second argument FindPeer looks at entries in use only; with false it also
  // finds a closed entry, which keeps its address.
  EXPECT_TRUE(a_.packets().empty());
  // The address is still found among the free entries.
  EXPECT_NE(a_.core().FindPeer(b_.address(), false), nullptr);
  EXPECT_EQ(a_.core().FindPeer(b_.address(), true), nullptr);
}

TEST_F(ConnectionTest, AcceptorWithoutNewIncomingConnectionDropsTheEntrySilently) {
  // B accepts, but everything from A after its password is lost.
  ASSERT_TRUE(a_.Connect(b_.address(), kPassword, 10, 1000, world_.now()));
  ASSERT_TRUE(world_.RunUntil([&] { return b_.StateOf(a_.address()) == kAcceptedRequest; }, 2000));
  PathConditions gone;
  gone.loss = 1.0;
  // Only the path from A to B is cut, and only after B has accepted the password. B's answers
  // still reach A, but B never learns that they did, so it drops the entry after about 10 seconds.
  // Its user was never told of a connection, so no packet about losing one may appear.
  world_.network().SetPath(a_.address(), b_.address(), gone);
  ASSERT_TRUE(world_.RunUntil([&] { return b_.core().CountInUse() == 0; }, 10'200));
  EXPECT_TRUE(b_.packets().empty());
}

}  // namespace
}  // namespace strova::transport
