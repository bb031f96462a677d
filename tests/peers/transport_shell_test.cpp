// What the shell makes of each received packet: only the transport's own reports are
// connection events; the same first bytes out of band are messages from a stranger.
#include "peers/transport_shell.h"

#include <gtest/gtest.h>

#include "transport/message_ids.h"
#include "transport/net_packet.h"

namespace strova::peers {
namespace {

using transport::kFromConnection;
using transport::kFromLocal;
using transport::kFromOffline;

// One row of the table: a packet's origin and first byte, with the event EventOf must make of that
// pair. The byte alone does not decide: MSG_CONNECTION_LOST is kDisconnected from kFromConnection,
// but kMessage from kFromOffline or kFromLocal.
struct Case {
  uint8_t origin;
  uint8_t code;
  PacketEvent expected;
};

// Used for the failure text alone. Whatever is neither of the two named origins prints as "local",
// so a further origin in the table needs its own branch here.
const char* OriginName(uint8_t origin) {
  return origin == kFromConnection ? "connection" : origin == kFromOffline ? "offline" : "local";
}

// The two ping rows expect kNone, so a ping reaches the caller neither as an event nor as a
// message, whichever of the two origins it has.
TEST(TransportShellTest, OnlyTheTransportsOwnReportsAreConnectionEvents) {
  const Case cases[] = {
      {kFromConnection, transport::MSG_CONNECTION_ACCEPTED, PacketEvent::kConnected},
      {kFromConnection, transport::MSG_NEW_INCOMING_CONNECTION, PacketEvent::kConnected},
      {kFromConnection, transport::MSG_DISCONNECTION_NOTICE, PacketEvent::kDisconnected},
      {kFromConnection, transport::MSG_CONNECTION_LOST, PacketEvent::kDisconnected},
      {kFromConnection, transport::MSG_CONNECTION_ATTEMPT_FAILED, PacketEvent::kConnectFailed},
      {kFromConnection, transport::MSG_CONNECTION_REFUSED, PacketEvent::kConnectFailed},
      {kFromConnection, transport::MSG_NO_FREE_INCOMING, PacketEvent::kConnectFailed},
      {kFromConnection, transport::MSG_BANNED, PacketEvent::kConnectFailed},
      {kFromConnection, transport::MSG_INVALID_PASSWORD, PacketEvent::kConnectFailed},
      {kFromConnection, transport::MSG_INCOMPATIBLE_VERSION, PacketEvent::kConnectFailed},
      {kFromConnection, 189, PacketEvent::kMessage},
      {kFromConnection, transport::MSG_CONNECTED_PING, PacketEvent::kNone},
      // Out of band, [13, 14], [13, 17], [13, 19] and [13, 20] arrive with these first bytes:
      // anyone can send them, with any source address.
      {kFromOffline, transport::MSG_CONNECTION_ACCEPTED, PacketEvent::kMessage},
      {kFromOffline, transport::MSG_NEW_INCOMING_CONNECTION, PacketEvent::kMessage},
      {kFromOffline, transport::MSG_DISCONNECTION_NOTICE, PacketEvent::kMessage},
      {kFromOffline, transport::MSG_CONNECTION_LOST, PacketEvent::kMessage},
      {kFromOffline, transport::MSG_CONNECTION_REFUSED, PacketEvent::kMessage},
      {kFromOffline, transport::MSG_INVALID_PASSWORD, PacketEvent::kMessage},
      {kFromOffline, transport::MSG_INCOMPATIBLE_VERSION, PacketEvent::kMessage},
      {kFromOffline, transport::MSG_UNCONNECTED_PING, PacketEvent::kNone},
      {kFromOffline, 190, PacketEvent::kMessage},
      {kFromLocal, transport::MSG_CONNECTION_LOST, PacketEvent::kMessage},
  };
  for (const Case& c : cases) {
    // Only the first byte varies between rows. The packet points at this stack buffer and does not
    // own it, so the buffer must outlast the EventOf call.
    uint8_t data[3] = {c.code, 0, 0};
    transport::NetPacket packet;
    packet.data = data;
    packet.length = sizeof data;
    packet.origin = c.origin;
    // EXPECT, not ASSERT, so that one run names every row that broke.
    EXPECT_EQ(EventOf(packet), c.expected)
        << "first byte " << int(c.code) << " from " << OriginName(c.origin);
  }
}

// With no first byte to classify, the answer has to be kNone and not kMessage.
TEST(TransportShellTest, AnEmptyPacketIsNothing) {
  transport::NetPacket packet;
  EXPECT_EQ(EventOf(packet), PacketEvent::kNone);
}

}  // namespace
}  // namespace strova::peers
