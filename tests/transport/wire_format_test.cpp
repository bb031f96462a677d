// Offline datagrams, classification and the handlers for an unknown sender, checked byte
// for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_world.h"
#include "transport/offline_datagram.h"

namespace strova::transport {
namespace {

using testing::Address;
using testing::CoreNode;
using testing::CoreWorld;

// Copies the bytes out, so a test can pass a temporary packer and keep the bytes after it is gone.
std::vector<uint8_t> Bytes(const BitPacker& packer) {
  return std::vector<uint8_t>(packer.Data(), packer.Data() + packer.ByteLength());
}

// The resize has to come before memcpy, which writes straight into the vector, and offset plus the
// marker's size must not exceed totalLength.
std::vector<uint8_t> WithMagic(std::vector<uint8_t> head, size_t totalLength, size_t offset) {
  head.resize(totalLength, 0);
  std::memcpy(head.data() + offset, kOfflineMagic, sizeof kOfflineMagic);
  return head;
}

struct ClassifyCase {
  uint8_t id;
  uint32_t length;
  uint32_t magicOffset;
  DatagramKind expected;
};

// Most rows probe a length limit. For id 1 the marker at 5 ends at 5 + 16 = 21, so 21 bytes are
// offline and 22 connected, while id 13 is offline at 100 bytes and connected at 33. Ids 23 and
// 160 are connected even with the layout that makes id 10 offline.
TEST(WireFormatTest, ClassificationByLengthAndMarker) {
  const ClassifyCase cases[] = {
      {1, 21, 5, DatagramKind::kOffline},     {1, 22, 5, DatagramKind::kConnected},
      {2, 21, 5, DatagramKind::kOffline},     {26, 37, 21, DatagramKind::kOffline},
      {26, 36, 20, DatagramKind::kConnected}, {9, 34, 18, DatagramKind::kOffline},
      {13, 100, 18, DatagramKind::kOffline},  {13, 33, 17, DatagramKind::kConnected},
      {10, 33, 1, DatagramKind::kOffline},    {10, 34, 1, DatagramKind::kConnected},
      {4, 33, 1, DatagramKind::kOffline},     {15, 33, 1, DatagramKind::kOffline},
      {16, 33, 1, DatagramKind::kOffline},    {18, 33, 1, DatagramKind::kOffline},
      {22, 33, 1, DatagramKind::kOffline},    {95, 34, 2, DatagramKind::kOffline},
      {95, 35, 2, DatagramKind::kConnected},  {160, 33, 1, DatagramKind::kConnected},
      {23, 33, 1, DatagramKind::kConnected},  {1, 2, 5, DatagramKind::kOffline},
  };
  for (const ClassifyCase& c : cases) {
    std::vector<uint8_t> datagram(c.length, 0);
    datagram[0] = c.id;
    // The row {1, 2, 5} would need 5 + 16 = 21 bytes but has 2, so its marker is left out; writing
    // it would run past the vector.
    if (c.magicOffset + 16 <= c.length) {
      std::memcpy(datagram.data() + c.magicOffset, kOfflineMagic, 16);
    }
    EXPECT_EQ(ClassifyDatagram(datagram.data(), c.length), c.expected)
        << int(c.id) << " length " << c.length;
  }
  // A one-byte datagram is offline whatever it is.
  const uint8_t one = 150;
  EXPECT_EQ(ClassifyDatagram(&one, 1), DatagramKind::kOffline);
}

// Each size is the sum of its fields, with 16 bytes each for guid and marker: a ping is 1 + 4 + 16
// = 21, an open request 1 + 1 + 16 + 16 = 34.
TEST(WireFormatTest, OfflineLayouts) {
  PeerGuid guid = CoreNode::MakeGuid(7);
  const std::vector<uint8_t> ping = Bytes(BuildUnconnectedPing(1, 0x11223344));
  ASSERT_EQ(ping.size(), 21u);
  EXPECT_EQ(ping[0], 1);
  // The time goes out low byte first, so 0x11223344 puts 0x44 at index 1 and 0x11 at index 4.
  EXPECT_EQ(ping[1], 0x44);
  EXPECT_EQ(ping[4], 0x11);
  EXPECT_TRUE(HasOfflineMagicAt(ping.data(), 21, 5));

  const std::vector<uint8_t> request = Bytes(BuildOpenConnectionRequest(guid));
  ASSERT_EQ(request.size(), 34u);
  EXPECT_EQ(request[1], 4);
  EXPECT_EQ(GuidAt(request.data(), 34, 2), guid);
  EXPECT_TRUE(HasOfflineMagicAt(request.data(), 34, 18));

  // These replies carry the marker before the guid, the reverse of the open request above.
  for (uint8_t id : {10, 16, 22}) {
    const std::vector<uint8_t> reply = Bytes(BuildGuidReply(id, guid));
    ASSERT_EQ(reply.size(), 33u);
    EXPECT_TRUE(HasOfflineMagicAt(reply.data(), 33, 1));
    EXPECT_EQ(GuidAt(reply.data(), 33, 17), guid);
  }
  const std::vector<uint8_t> version = Bytes(BuildIncompatibleVersion(guid));
  ASSERT_EQ(version.size(), 34u);
  EXPECT_EQ(version[1], 4);
  EXPECT_TRUE(HasOfflineMagicAt(version.data(), 34, 2));
  EXPECT_EQ(GuidAt(version.data(), 34, 18), guid);

  const uint8_t data[3] = {7, 8, 9};
  const std::vector<uint8_t> offline = Bytes(BuildOfflineMessage(27, guid, data, 3));
  ASSERT_EQ(offline.size(), 37u);
  EXPECT_EQ(offline[1], 27);
  EXPECT_EQ(GuidAt(offline.data(), 37, 2), guid);
  EXPECT_TRUE(HasOfflineMagicAt(offline.data(), 37, 18));
  EXPECT_EQ(offline[34], 7);
}

// Feeds raw datagrams to a single node from an address it has no entry for at the start, then
// reads what the node sent and which packets it reported. GoogleTest builds a new fixture for each
// test, so bans, entries and settings don't carry over.
class UnknownSenderTest : public ::testing::Test {
 protected:
  UnknownSenderTest() : node_(world_.AddNode(Address(1, 5000))) {}

  // The sender is whatever sender_ holds at the time of the call, so a test can change its address
  // between datagrams.
  void Receive(const std::vector<uint8_t>& datagram) {
    node_.core().HandleDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()),
                                sender_, 0, world_.now());
  }

  // Must be declared before node_, which the constructor binds through a call on world_.
  CoreWorld world_;
  CoreNode& node_;
  PeerAddress sender_ = Address(9, 6000);
};

// The pong is 1 + 4 + 16 + 16 + 2 = 39 bytes: id, echoed time, own guid at 5, marker at 21 and the
// pong data at 37. The reported packet is cut to the id alone, and its guid is unset because a
// ping carries none.
TEST_F(UnknownSenderTest, PingIsAnsweredWithPongAndReported) {
  node_.core().SetPongData(reinterpret_cast<const uint8_t*>("hi"), 2);
  Receive(Bytes(BuildUnconnectedPing(MSG_UNCONNECTED_PING, 0xA1B2C3D4)));
  ASSERT_EQ(node_.sent().size(), 1u);
  const std::vector<uint8_t>& pong = node_.sent()[0].bytes;
  EXPECT_EQ(node_.sent()[0].to, sender_);
  ASSERT_EQ(pong.size(), 39u);
  EXPECT_EQ(pong[0], MSG_UNCONNECTED_PONG);
  EXPECT_EQ(pong[1], 0xD4);
  EXPECT_EQ(pong[4], 0xA1);
  EXPECT_EQ(GuidAt(pong.data(), 39, 5), node_.core().ownGuid());
  EXPECT_TRUE(HasOfflineMagicAt(pong.data(), 39, 21));
  EXPECT_EQ(pong[37], 'h');
  ASSERT_EQ(node_.packets().size(), 1u);
  const NetPacket* packet = node_.packets()[0];
  EXPECT_EQ(packet->length, 1u);
  EXPECT_EQ(packet->data[0], MSG_UNCONNECTED_PING);
  EXPECT_EQ(packet->peerIndex, kNoPeerIndex);
  EXPECT_TRUE(packet->senderGuid.IsUnset());
}

TEST_F(UnknownSenderTest, PingWithChangedMarkerIsDroppedAsConnectedTraffic) {
  std::vector<uint8_t> ping = Bytes(BuildUnconnectedPing(MSG_UNCONNECTED_PING, 5));
  // The marker fills bytes 5 to 20, so this flips one bit inside it while the length stays 21.
  ping[9] ^= 0x01;
  Receive(ping);
  EXPECT_TRUE(node_.sent().empty());
  EXPECT_TRUE(node_.packets().empty());
}

TEST_F(UnknownSenderTest, OpenPingNeedsAFreeIncomingSlot) {
  node_.core().settings().incomingLimit = 0;
  Receive(Bytes(BuildUnconnectedPing(MSG_UNCONNECTED_PING_OPEN, 5)));
  EXPECT_TRUE(node_.sent().empty());
  node_.core().settings().incomingLimit = 1;
  Receive(Bytes(BuildUnconnectedPing(MSG_UNCONNECTED_PING_OPEN, 5)));
  EXPECT_EQ(node_.CountSent(MSG_UNCONNECTED_PONG), 1);
  EXPECT_EQ(node_.CountPackets(MSG_UNCONNECTED_PING_OPEN), 1);
}

TEST_F(UnknownSenderTest, PongOf437BytesIsDroppedAnd436Delivered) {
  const PeerGuid remote = CoreNode::MakeGuid(9);
  // The 437 counts the whole datagram: 400 bytes of data after 1 + 4 + 16 + 16 = 37 bytes of
  // header.
  std::vector<uint8_t> data437(400, 0x5A);
  const BitPacker big = BuildUnconnectedPong(77, remote, data437.data(), 400);
  ASSERT_EQ(big.ByteLength(), 437u);
  Receive(Bytes(big));
  EXPECT_TRUE(node_.packets().empty());

  const BitPacker fits = BuildUnconnectedPong(77, remote, data437.data(), 399);
  Receive(Bytes(fits));
  ASSERT_EQ(node_.packets().size(), 1u);
  const NetPacket* packet = node_.packets()[0];
  // Guid and marker are taken out before delivery, which leaves 1 + 4 + 399 = 404 bytes; the guid
  // arrives in senderGuid instead.
  EXPECT_EQ(packet->length, 404u);
  EXPECT_EQ(packet->data[0], MSG_UNCONNECTED_PONG);
  EXPECT_EQ(packet->data[1], 77);
  EXPECT_EQ(packet->data[5], 0x5A);
  EXPECT_EQ(packet->data[403], 0x5A);
  EXPECT_EQ(packet->senderGuid, remote);
}

// With no payload the datagram is 2 + 16 + 16 = 34 bytes. In the delivered packet the inner id 40
// comes first, so one payload byte gives a length of 2.
TEST_F(UnknownSenderTest, OfflineMessageOf34BytesIsDroppedAnd35Delivered) {
  const PeerGuid remote = CoreNode::MakeGuid(9);
  Receive(Bytes(BuildOfflineMessage(40, remote, nullptr, 0)));
  EXPECT_TRUE(node_.packets().empty());
  const uint8_t one = 0xEE;
  Receive(Bytes(BuildOfflineMessage(40, remote, &one, 1)));
  ASSERT_EQ(node_.packets().size(), 1u);
  EXPECT_EQ(node_.packets()[0]->length, 2u);
  EXPECT_EQ(node_.packets()[0]->data[0], 40);
  EXPECT_EQ(node_.packets()[0]->data[1], 0xEE);
  EXPECT_EQ(node_.packets()[0]->senderGuid, remote);
}

TEST_F(UnknownSenderTest, OversizeOfflineDatagramBansTheSenderForTenSeconds) {
  std::vector<uint8_t> huge = WithMagic({MSG_OFFLINE_MESSAGE, 40}, 600, 18);
  Receive(huge);
  EXPECT_TRUE(node_.packets().empty());
  EXPECT_TRUE(node_.sent().empty());

  // Another port of the same IPv4 address is banned too, and answered with MSG_BANNED.
  sender_.port = 6001;
  Receive(Bytes(BuildUnconnectedPing(MSG_UNCONNECTED_PING, 1)));
  ASSERT_EQ(node_.sent().size(), 1u);
  const std::vector<uint8_t>& banned = node_.sent()[0].bytes;
  ASSERT_EQ(banned.size(), 33u);
  EXPECT_EQ(banned[0], MSG_BANNED);
  EXPECT_TRUE(HasOfflineMagicAt(banned.data(), 33, 1));
  EXPECT_EQ(GuidAt(banned.data(), 33, 17), node_.core().ownGuid());
  EXPECT_TRUE(node_.packets().empty());

  // World time is in microseconds, so this lands one millisecond past the ten seconds.
  world_.network().AdvanceTo(world_.now() + 10'001'000);
  // After this, banned refers to an element that no longer exists and must not be read.
  node_.sent().clear();
  Receive(Bytes(BuildUnconnectedPing(MSG_UNCONNECTED_PING, 1)));
  ASSERT_EQ(node_.sent().size(), 1u);
  EXPECT_EQ(node_.sent()[0].bytes[0], MSG_UNCONNECTED_PONG);
}

// Byte 1 holds the version, 3 in the first request and absent in the second. The reply names
// version 4, and neither request may leave an entry behind.
TEST_F(UnknownSenderTest, OpenRequestWithWrongOrMissingVersionGetsIncompatibleVersion) {
  for (const std::vector<uint8_t>& request :
       {Bytes(BuildOpenConnectionRequest(CoreNode::MakeGuid(9), 3)),
        std::vector<uint8_t>{MSG_OPEN_CONNECTION_REQUEST}}) {
    node_.sent().clear();
    Receive(request);
    ASSERT_EQ(node_.sent().size(), 1u);
    const std::vector<uint8_t>& reply = node_.sent()[0].bytes;
    ASSERT_EQ(reply.size(), 34u);
    EXPECT_EQ(reply[0], MSG_INCOMPATIBLE_VERSION);
    EXPECT_EQ(reply[1], 4);
    EXPECT_EQ(node_.core().CountInUse(), 0);
  }
}

// Version 4 is enough for a reply. Two bytes have no room for the guid at 2, so the entry starts
// without one.
TEST_F(UnknownSenderTest, TwoByteOpenRequestMakesAnEntryWithoutIdentifier) {
  Receive({MSG_OPEN_CONNECTION_REQUEST, 4});
  ASSERT_EQ(node_.sent().size(), 1u);
  EXPECT_EQ(node_.sent()[0].bytes[0], MSG_OPEN_CONNECTION_REPLY);
  const PeerEntry* entry = node_.Entry(sender_);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->state, kUnverifiedConnection);
  EXPECT_TRUE(entry->guid.IsUnset());
}

// Both replies are well formed, but this node has asked nobody for a connection, so they must
// yield neither a packet nor an entry.
TEST_F(UnknownSenderTest, RefusalWithoutQueuedRequestIsIgnored) {
  Receive(Bytes(BuildGuidReply(MSG_CONNECTION_REFUSED, CoreNode::MakeGuid(9))));
  Receive(Bytes(BuildGuidReply(MSG_OPEN_CONNECTION_REPLY, CoreNode::MakeGuid(9))));
  EXPECT_TRUE(node_.packets().empty());
  EXPECT_EQ(node_.core().CountInUse(), 0);
}

TEST_F(UnknownSenderTest, ConnectedTrafficFromStrangersIsDroppedSilently) {
  const std::vector<uint8_t> junk = {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Receive(junk);
  Receive({MSG_CONNECTION_REQUEST, 1});
  EXPECT_TRUE(node_.sent().empty());
  EXPECT_TRUE(node_.packets().empty());
}

}  // namespace
}  // namespace strova::transport
