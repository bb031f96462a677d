// NetTransport over real UDP sockets on 127.0.0.1, two or three objects at once.
#include "transport/net_transport.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/udp_transport.h"
#include "upnp/socket_helpers.h"
#if !defined(_WIN32)
#include "support/pinned_to_one_processor.h"
#endif

namespace strova::transport {
namespace {

constexpr uint8_t kPassword[16] = {'p', 'e', 'e', 'r', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

PeerAddress Loopback(uint16_t port) { return PeerAddress{kLoopbackIp, port}; }

// Owns one transport and each packet that Poll takes from it. Packets stay in the list until
// destruction, so Count and Find look at everything polled since the start, and pointers from Find
// stay valid as long as the endpoint.
struct Endpoint {
  std::unique_ptr<UdpTransport> transport;
  std::vector<NetPacket*> packets;

  Endpoint() : transport(static_cast<UdpTransport*>(CreateNetTransport())) {}
  ~Endpoint() {
    // Packets go back to the transport that made them, so this happens while it still exists and
    // before it stops.
    for (NetPacket* p : packets) transport->ReleasePacket(p);
    transport->Stop(0, 0);
  }
  bool Start(uint16_t maxPeers = 3) {
    SocketSpec spec;
    std::strcpy(spec.host, "127.0.0.1");
    return transport->Start(maxPeers, 1, &spec, 1);
  }
  uint16_t port() { return transport->BoundPortOf(0); }
  PeerAddress address() { return Loopback(port()); }
  void Poll() {
    while (NetPacket* p = transport->Receive()) packets.push_back(p);
  }
  int Count(uint8_t id) const {
    int n = 0;
    // The first byte of a packet is its message id; the length test keeps an empty packet from
    // being read.
    for (const NetPacket* p : packets) n += (p->length > 0 && p->data[0] == id);
    return n;
  }
  const NetPacket* Find(uint8_t id) const {
    for (const NetPacket* p : packets) {
      if (p->length > 0 && p->data[0] == id) return p;
    }
    return nullptr;
  }
};

// Polls every endpoint until the condition holds or 5 s have passed.
bool PollUntil(std::initializer_list<Endpoint*> endpoints, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    for (Endpoint* e : endpoints) e->Poll();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

bool Connect(Endpoint& from, Endpoint& to) {
  // Starting the attempt is only the first step: true from the transport's Connect means it was
  // accepted, and the wait below requires both ends to list each other.
  if (!from.transport->Connect("127.0.0.1", to.port(), kPassword, 16, 0, 10, 1000)) return false;
  const PeerAddress target = to.address();
  const PeerAddress source = from.address();
  const bool connected = PollUntil({&from, &to}, [&] {
    return from.transport->IsConnected(target, 0, 0) && to.transport->IsConnected(source, 0, 0);
  });
  // On loopback every transport has the same IPv4 address: a second entry within 100 ms of
  // the last one would be refused, so let that time pass before the next connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  return connected;
}

// Two started endpoints with the same password. B takes one incoming connection only, which the
// refusal test relies on; A keeps the default limit.
class NetTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Endpoint* e : {&a_, &b_}) {
      e->transport->SetAcceptPassword(kPassword, 16);
      ASSERT_TRUE(e->Start());
    }
    b_.transport->SetIncomingLimit(1);
  }
  Endpoint a_, b_;
};

TEST(NetTransportStartTest, StartRulesAndMtuBeforeStart) {
  Endpoint e;
  SocketSpec empty;
  empty.kind = kEmptySocketSlot;
  SocketSpec bad;
  bad.kind = 7;
  // Each refused call has one thing wrong: no socket list, zero peers, or a slot of an unknown
  // kind. None of them may leave the transport active.
  EXPECT_FALSE(e.transport->Start(3, 1, nullptr, 1));
  EXPECT_FALSE(e.transport->Start(0, 1, &empty, 1));
  EXPECT_FALSE(e.transport->Start(3, 1, &bad, 1));
  EXPECT_FALSE(e.transport->IsActive());
  // Before Start an MTU outside the range is accepted and clamped: 100 becomes 512 and 5000
  // becomes 1492.
  EXPECT_TRUE(e.transport->SetMtu(100, kUnsetAddress));
  EXPECT_EQ(e.transport->GetMtu(kUnsetAddress), 512);
  EXPECT_TRUE(e.transport->SetMtu(5000, kUnsetAddress));
  EXPECT_EQ(e.transport->GetMtu(kUnsetAddress), 1492);
  e.transport->SetIncomingLimit(9);
  // One empty socket slot: starts, reads and sends nothing.
  ASSERT_TRUE(e.transport->Start(2, 1, &empty, 1));
  EXPECT_TRUE(e.transport->IsActive());
  EXPECT_EQ(e.transport->GetIncomingLimit(), 2);  // lowered to maxPeers
  // Once started, the MTU is fixed and a second Start is refused; with no real socket in the slot,
  // a ping has nothing to leave through.
  EXPECT_FALSE(e.transport->SetMtu(1200, kUnsetAddress));
  EXPECT_EQ(e.transport->GetMtu(kUnsetAddress), 1492);
  EXPECT_FALSE(e.transport->Start(2, 1, &empty, 1));
  EXPECT_FALSE(e.transport->PingUnconnected("127.0.0.1", 9, 0, 0));
  e.transport->Stop(0, 0);
  EXPECT_FALSE(e.transport->IsActive());
  EXPECT_EQ(e.transport->Receive(), nullptr);
  // Settings survive Stop.
  EXPECT_EQ(e.transport->GetIncomingLimit(), 2);
}

TEST(NetTransportStartTest, SecondStartKeepsTheFirstSockets) {
  Endpoint e;
  ASSERT_TRUE(e.Start());
  const uint16_t port = e.port();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(e.Start());
  EXPECT_EQ(e.port(), port);
}

TEST_F(NetTransportTest, ConnectThenTrafficBothWays) {
  ASSERT_TRUE(Connect(a_, b_));
  // IsConnected can turn true before the matching packet has been polled, so the test waits for
  // the packet itself.
  ASSERT_TRUE(PollUntil({&a_, &b_}, [&] { return b_.Count(MSG_NEW_INCOMING_CONNECTION) == 1; }));
  EXPECT_TRUE(b_.transport->IsConnected(a_.address(), 0, 0));
  EXPECT_EQ(a_.Find(MSG_CONNECTION_ACCEPTED)->senderGuid,
            b_.transport->GetGuidFromAddress(kUnsetAddress));
  // On loopback nothing translates addresses, so the external and internal views both equal the
  // bound addresses.
  EXPECT_EQ(a_.transport->GetExternalAddress(b_.address()), a_.address());
  EXPECT_EQ(a_.transport->GetInternalAddress(b_.address(), 0), b_.address());

  // At the largest MTU of 1492 bytes this message needs at least 68 datagrams, so it has to be
  // split and put back together in order.
  std::vector<uint8_t> big(100'000);
  // The bytes run through all 256 values before repeating, so lost or shifted data shows in the
  // comparison unless the shift is a multiple of 256; byte 20 holds 260 mod 256 = 4. Byte 0 then
  // becomes the id.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  big[0] = 60;
  const uint8_t small[3] = {61, 1, 2};
  ASSERT_TRUE(a_.transport->Send(big.data(), static_cast<int32_t>(big.size()), 1, kReliableOrdered,
                                 0, b_.address(), 0));
  ASSERT_TRUE(b_.transport->Send(small, 3, 1, kReliableOrdered, 0, a_.address(), 0));
  ASSERT_TRUE(PollUntil({&a_, &b_}, [&] { return b_.Count(60) == 1 && a_.Count(61) == 1; }));
  const NetPacket* received = b_.Find(60);
  ASSERT_EQ(received->length, big.size());
  EXPECT_EQ(std::memcmp(received->data, big.data(), big.size()), 0);
  EXPECT_EQ(received->sender, a_.address());
  // On entry the room in the array, afterwards the number of connected peers.
  uint32_t count = 4;
  PeerAddress peers[4];
  ASSERT_TRUE(a_.transport->GetConnectedPeers(peers, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(peers[0], b_.address());
  EXPECT_NE(a_.transport->GetStatistics(b_.address(), nullptr), nullptr);
  EXPECT_EQ(a_.transport->GetStatistics(Loopback(1), nullptr), nullptr);
}

TEST_F(NetTransportTest, ConnectRefusesDuplicatesAndBadArguments) {
  EXPECT_FALSE(a_.transport->Connect(nullptr, b_.port(), kPassword, 16, 0, 10, 1000));
  EXPECT_FALSE(a_.transport->Connect("127.0.0.1", b_.port(), kPassword, 16, 1, 10, 1000));
  ASSERT_TRUE(a_.transport->Connect("127.0.0.1", b_.port(), kPassword, 16, 0, 10, 1000));
  EXPECT_FALSE(a_.transport->Connect("127.0.0.1", b_.port(), kPassword, 16, 0, 10, 1000));
  ASSERT_TRUE(PollUntil({&a_, &b_}, [&] { return a_.Count(MSG_CONNECTION_ACCEPTED) == 1; }));
  EXPECT_FALSE(a_.transport->Connect("127.0.0.1", b_.port(), kPassword, 16, 0, 10, 1000));
}

TEST_F(NetTransportTest, CloseWithNoticeReachesBothSides) {
  ASSERT_TRUE(Connect(a_, b_));
  const PeerAddress bAddress = b_.address();
  a_.transport->CloseConnection(bAddress, 1, 0);
  ASSERT_TRUE(PollUntil({&a_, &b_}, [&] {
    return a_.Count(MSG_DISCONNECTION_NOTICE) == 1 && b_.Count(MSG_DISCONNECTION_NOTICE) == 1;
  }));
  EXPECT_FALSE(a_.transport->IsConnected(bAddress, 0, 0));
  EXPECT_EQ(a_.transport->CountPeerEntries(), 0);
  EXPECT_EQ(b_.transport->CountPeerEntries(), 0);
}

TEST_F(NetTransportTest, CloseWithoutNoticeRemovesTheEntrySilently) {
  ASSERT_TRUE(Connect(a_, b_));
  a_.transport->CloseConnection(b_.address(), 0, 0);
  // The entry is not expected to vanish inside CloseConnection, so the test waits for it. The
  // further 50 ms give an unwanted notice time to show up before its absence is checked.
  ASSERT_TRUE(PollUntil({&a_, &b_}, [&] { return a_.transport->CountPeerEntries() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a_.Poll();
  EXPECT_EQ(a_.Count(MSG_DISCONNECTION_NOTICE), 0);
  EXPECT_EQ(a_.Count(MSG_CONNECTION_LOST), 0);
  EXPECT_TRUE(b_.transport->IsConnected(a_.address(), 0, 0));
}

TEST_F(NetTransportTest, StopSendsNoticesToEveryPeer) {
  ASSERT_TRUE(Connect(a_, b_));
  // The notices have to leave before Stop returns, since A is inactive afterwards and B alone
  // confirms the arrival.
  a_.transport->Stop(500, 0);
  EXPECT_FALSE(a_.transport->IsActive());
  ASSERT_TRUE(PollUntil({&b_}, [&] { return b_.Count(MSG_DISCONNECTION_NOTICE) == 1; }));
  EXPECT_EQ(b_.transport->CountPeerEntries(), 0);
}

TEST_F(NetTransportTest, IncomingLimitOneRefusesAThirdTransport) {
  Endpoint c;
  c.transport->SetAcceptPassword(kPassword, 16);
  c.transport->SetIncomingLimit(3);
  ASSERT_TRUE(c.Start());
  // A takes B's only incoming place first; C's attempt has to come second to be the one refused.
  ASSERT_TRUE(Connect(a_, b_));
  ASSERT_TRUE(c.transport->Connect("127.0.0.1", b_.port(), kPassword, 16, 0, 10, 1000));
  ASSERT_TRUE(PollUntil({&b_, &c}, [&] { return c.Count(MSG_CONNECTION_REFUSED) == 1; }));
  EXPECT_FALSE(c.transport->IsConnected(b_.address(), 1, 1));
  // B's own outgoing connection to C does not count toward its limit.
  ASSERT_TRUE(Connect(b_, c));
  uint32_t count = 0;
  // With no array the call only reports the count: one incoming peer, A, and one outgoing, C.
  ASSERT_TRUE(b_.transport->GetConnectedPeers(nullptr, &count));
  EXPECT_EQ(count, 2);
}

TEST_F(NetTransportTest, BroadcastReachesEveryConnectedPeerButTheExcludedOne) {
  Endpoint c;
  c.transport->SetAcceptPassword(kPassword, 16);
  c.transport->SetIncomingLimit(3);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Connect(a_, b_));
  ASSERT_TRUE(Connect(a_, c));
  const uint8_t message[2] = {70, 1};
  // The last argument turns the call into a broadcast, and the address then names the peer to
  // leave out; unset leaves out none. Without broadcast an unset address has no target and is
  // refused.
  EXPECT_FALSE(a_.transport->Send(message, 2, 1, kReliable, 0, kUnsetAddress, 0));
  ASSERT_TRUE(a_.transport->Send(message, 2, 1, kReliable, 0, kUnsetAddress, 1));
  ASSERT_TRUE(PollUntil({&a_, &b_, &c}, [&] { return b_.Count(70) == 1 && c.Count(70) == 1; }));
  const uint8_t second[2] = {71, 1};
  ASSERT_TRUE(a_.transport->Send(second, 2, 1, kReliable, 0, b_.address(), 1));
  ASSERT_TRUE(PollUntil({&a_, &b_, &c}, [&] { return c.Count(71) == 1; }));
  // C already has the message here; the pause gives a copy wrongly sent to B time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b_.Poll();
  EXPECT_EQ(b_.Count(71), 0);
}

TEST_F(NetTransportTest, SendToOwnAddressComesBackWithoutADatagram) {
  const uint8_t message[3] = {80, 8, 9};
  ASSERT_TRUE(a_.transport->Send(message, 3, 1, kReliable, 0, a_.address(), 0));
  // No polling loop: the packet has to be ready when Send returns. It is taken directly and not
  // through Poll, so the test releases it itself.
  NetPacket* packet = a_.transport->Receive();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->length, 3u);
  EXPECT_EQ(packet->data[2], 9);
  EXPECT_EQ(packet->peerIndex, kNoPeerIndex);
  EXPECT_EQ(packet->senderGuid, a_.transport->GetGuidFromAddress(kUnsetAddress));
  a_.transport->ReleasePacket(packet);
  EXPECT_TRUE(a_.transport->IsConnected(a_.address(), 0, 0));
}

TEST_F(NetTransportTest, GatheredAndBufferTakingSendsArriveWhole) {
  ASSERT_TRUE(Connect(a_, b_));
  const uint8_t head[2] = {85, 1}, middle[1] = {2}, tail[3] = {3, 4, 5};
  const uint8_t* pieces[3] = {head, middle, tail};
  const int32_t lengths[3] = {2, 1, 3};
  // The pieces of 2, 1 and 3 bytes have to arrive as one message of 6.
  ASSERT_TRUE(a_.transport->SendGathered(pieces, lengths, 3, 1, kReliableOrdered, 0,
                                         b_.address(), 0));
  uint8_t* owned = AllocateMessageData(4);
  const uint8_t bytes[4] = {86, 9, 9, 9};
  std::memcpy(owned, bytes, 4);
  // The test hands the buffer over here and neither frees nor reuses it afterwards.
  ASSERT_TRUE(a_.transport->SendTakingBuffer(owned, 4, 1, kReliableOrdered, 0, b_.address(), 0));
  const int32_t bad[1] = {-1};
  EXPECT_FALSE(a_.transport->SendGathered(pieces, bad, 1, 1, kReliable, 0, b_.address(), 0));
  ASSERT_TRUE(PollUntil({&a_, &b_}, [&] { return b_.Count(85) == 1 && b_.Count(86) == 1; }));
  const NetPacket* gathered = b_.Find(85);
  ASSERT_EQ(gathered->length, 6u);
  EXPECT_EQ(std::vector<uint8_t>(gathered->data, gathered->data + 6),
            (std::vector<uint8_t>{85, 1, 2, 3, 4, 5}));
  EXPECT_EQ(b_.Find(86)->length, 4u);
}

// Answers each packet with the same verdict and counts it. connected records the incoming flag of
// each connection event, 0 for one the transport opened itself.
class Verdicts : public NetEventSink {
 public:
  explicit Verdicts(uint32_t verdict) : verdict_(verdict) {}
  uint32_t OnReceive(NetPacket*) override {
    ++seen;
    return verdict_;
  }
  void OnConnected(const PeerAddress&, const PeerGuid&, uint32_t incoming) override {
    connected.push_back(incoming);
  }
  int seen = 0;
  std::vector<uint32_t> connected;

 private:
  uint32_t verdict_;
};

TEST_F(NetTransportTest, SinkThatDropsEverythingLeavesNothingToReceive) {
  Verdicts dropAll(kSinkDrop);
  a_.transport->AttachSink(&dropAll);
  EXPECT_EQ(dropAll.transport(), a_.transport.get());
  // Five packets, ids 90 to 94, are queued and Receive is called once, so a dropped packet must
  // not hide the ones behind it.
  for (uint8_t id = 90; id < 95; ++id) a_.transport->SendToSelf(&id, 1);
  EXPECT_EQ(a_.transport->Receive(), nullptr);
  EXPECT_EQ(dropAll.seen, 5);
  // The sink is a local and dies before the fixture's transport, so it has to be detached before
  // the test ends.
  a_.transport->DetachSink(&dropAll);
  EXPECT_EQ(dropAll.transport(), nullptr);
}

TEST_F(NetTransportTest, SinksHearConnectionEventsInOrder) {
  Verdicts pass(kSinkContinue);
  a_.transport->AttachSink(&pass);
  a_.transport->AttachSink(&pass);  // attached once only
  ASSERT_TRUE(Connect(a_, b_));
  EXPECT_EQ(pass.connected, (std::vector<uint32_t>{0}));
  a_.transport->DetachSink(&pass);
}

TEST_F(NetTransportTest, TimestampTranslationNeedsFiveBytes) {
  // A sender without an entry has no clock difference: the stamp stays as sent.
  for (uint32_t length : {4u, 5u}) {
    // The id byte and a four-byte stamp make five bytes. With length 4 the stamp is incomplete and
    // the packet has to come back as it is; data[4] would lie outside it, so it is written only
    // for length 5.
    NetPacket* packet = a_.transport->MakePacket(length);
    packet->data[0] = MSG_TIMESTAMP;
    packet->data[1] = 0x44;
    packet->data[2] = 0x33;
    packet->data[3] = 0x22;
    if (length == 5) packet->data[4] = 0x11;
    packet->sender = Loopback(9);
    a_.transport->InjectPacket(packet, 1);
    NetPacket* out = a_.transport->Receive();
    ASSERT_EQ(out, packet);
    EXPECT_EQ(out->data[1], 0x44);
    a_.transport->ReleasePacket(out);
  }
}

TEST_F(NetTransportTest, UnconnectedPingGetsAPong) {
  ASSERT_TRUE(a_.transport->PingUnconnected("127.0.0.1", b_.port(), 0, 0));
  ASSERT_TRUE(PollUntil({&a_, &b_}, [&] {
    return a_.Count(MSG_UNCONNECTED_PONG) == 1 && b_.Count(MSG_UNCONNECTED_PING) == 1;
  }));
  const uint8_t note[2] = {5, 6};
  ASSERT_TRUE(a_.transport->SendOfflineMessage("127.0.0.1", b_.port(), 44, note, 2, 0));
  ASSERT_TRUE(PollUntil({&b_}, [&] { return b_.Count(44) == 1; }));
  EXPECT_EQ(b_.Find(44)->length, 3u);
}

// Several datagrams read in one call, and a sender pinned to one processor: Linux only.
#if !defined(_WIN32)
// Holds the cycle that reads the first offline datagram inside its handling (the table
// locked) until let go, so that what is sent meanwhile waits on the socket and is read
// together. Notes every offline datagram it hears of: its sender and its last byte.
class GateOnFirstDatagram : public NetEventSink {
 public:
  // The datagram is noted before the wait, so size 1 marks the first and only that one blocks. A
  // 16-bit datagram gives data[1]; below 8 bits there is no whole byte and 0 is noted.
  void OnDirectReceive(const uint8_t* data, uint32_t bits, const PeerAddress& from) override {
    std::unique_lock<std::mutex> hold(mutex_);
    heard.emplace_back(from, bits >= 8 ? data[bits / 8 - 1] : 0);
    if (heard.size() != 1) return;
    reached_ = true;
    changed_.notify_all();
    // Waiting releases mutex_, so Open and Heard can get in. The time limit frees the held cycle
    // if a test fails before it calls Open.
    changed_.wait_for(hold, std::chrono::seconds(5), [&] { return open_; });
  }
  bool WaitUntilReached() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate covers a datagram that arrived before this call; a bare wait would miss that
    // signal.
    return changed_.wait_for(hold, std::chrono::seconds(5), [&] { return reached_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::pair<PeerAddress, uint8_t>> Heard() {
    std::lock_guard<std::mutex> hold(mutex_);
    return heard;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
  std::vector<std::pair<PeerAddress, uint8_t>> heard;
};

using strova::test_support::PinnedToOneProcessor;

TEST_F(NetTransportTest, DatagramsReadTogetherAreJudgedOneByOneInArrivalOrder) {
  PinnedToOneProcessor pin;
  // The ban goes by IP address, so one sender needs an address other than 127.0.0.1. Senders 0 and
  // 2 share that one and differ only in port.
  b_.transport->BanAddress("127.0.0.2", 0);
  const upnp::SocketHandle senders[3] = {upnp::CreateUdpSocket(0, "127.0.0.1"),
                                         upnp::CreateUdpSocket(0, "127.0.0.2"),
                                         upnp::CreateUdpSocket(0, "127.0.0.1")};
  for (upnp::SocketHandle s : senders) ASSERT_NE(s, upnp::kInvalidSocket);
  const PeerAddress from[3] = {Loopback(upnp::BoundPort(senders[0])),
                               PeerAddress{htonl(0x7F000002), upnp::BoundPort(senders[1])},
                               Loopback(upnp::BoundPort(senders[2]))};
  GateOnFirstDatagram gate;
  b_.transport->AttachSink(&gate);
  auto send = [&](int sender, uint8_t sequence) {
    // The sequence number is the whole payload and so the last byte, which is what the gate notes
    // and what follows the id in the delivered packet.
    const BitPacker datagram = BuildOfflineMessage(44, PeerGuid{}, &sequence, 1);
    return upnp::SendDatagram(senders[sender], datagram.Data(),
                              static_cast<int>(datagram.ByteLength()), kLoopbackIp, b_.port());
  };
  ASSERT_EQ(send(0, 0), 0);
  ASSERT_TRUE(gate.WaitUntilReached());
  // Sent while the reading cycle is held: read in one go, the banned sender among the others.
  std::vector<std::pair<PeerAddress, uint8_t>> sent{{from[0], 0}};
  std::vector<std::pair<PeerAddress, uint8_t>> passed{{from[0], 0}};
  // Sequences 1, 4, 7 and 10 go to the banned sender 1. That makes 13 datagrams in sent and 9 in
  // passed: the first and eight of these twelve.
  for (uint8_t sequence = 1; sequence <= 12; ++sequence) {
    const int sender = sequence % 3;
    ASSERT_EQ(send(sender, sequence), 0);
    sent.emplace_back(from[sender], sequence);
    if (sender != 1) passed.emplace_back(from[sender], sequence);
  }
  gate.Open();
  ASSERT_TRUE(PollUntil({&b_}, [&] { return b_.Count(44) == static_cast<int>(passed.size()); }));
  std::vector<std::pair<PeerAddress, uint8_t>> delivered;
  for (const NetPacket* p : b_.packets) {
    if (p->length == 2 && p->data[0] == 44) delivered.emplace_back(p->sender, p->data[1]);
  }
  // The gate hears banned datagrams too, while only the others become packets. Sequence 12 comes
  // from an allowed sender, so once it is delivered all earlier ones have been judged.
  EXPECT_EQ(delivered, passed);
  EXPECT_EQ(gate.Heard(), sent);
  // Each datagram of the banned sender was answered as banned.
  int bannedReplies = 0;
  for (int i = 0; i < 1000 && bannedReplies < 4; ++i) {
    uint8_t reply[upnp::kReceiveBufferBytes];
    // MSG_DONTWAIT returns at once when nothing is there; with 2 ms between empty reads the loop
    // gives up after about two seconds.
    const ssize_t got = recv(senders[1], reply, sizeof reply, MSG_DONTWAIT);
    if (got > 0 && reply[0] == MSG_BANNED) {
      ++bannedReplies;
    } else if (got < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(bannedReplies, 4);
  b_.transport->DetachSink(&gate);
  for (upnp::SocketHandle s : senders) upnp::CloseSocket(s);
}

#endif  // !defined(_WIN32)

TEST_F(NetTransportTest, PasswordAndBanAccessors) {
  uint8_t buffer[32] = {};
  int32_t length = 0;
  // Without a buffer the call reports the full length; with one, length is the room on entry and
  // the copy stops there, here after 4 of 16 bytes.
  a_.transport->GetAcceptPassword(nullptr, &length);
  EXPECT_EQ(length, 16);
  length = 4;
  a_.transport->GetAcceptPassword(buffer, &length);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(buffer[0], 'p');
  a_.transport->BanAddress("10.9.*", 0);
  EXPECT_TRUE(a_.transport->IsAddressBanned("10.9.1.1"));
  a_.transport->UnbanAddress("10.9.*");
  EXPECT_FALSE(a_.transport->IsAddressBanned("10.9.1.1"));
  EXPECT_EQ(a_.transport->GetUnackedCount(Loopback(1)), 65535);
  EXPECT_EQ(a_.transport->GetAveragePing(Loopback(1)), -1);
  EXPECT_EQ(a_.transport->GetPeerIndex(Loopback(1)), -1);
  EXPECT_TRUE(a_.transport->IsLocalAddressText("127.0.0.1"));
}

}  // namespace
}  // namespace strova::transport
