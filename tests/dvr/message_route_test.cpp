/*
 * Checks how a received message's leading bytes and its length decide where it goes, for a message
 * from the server and for one from the peer. The tests build zero-filled messages with a few
 * leading bytes set, pass them to RouteServerMessage and RoutePeerMessage, and compare the route's
 * kind, slot and status. No state is set up between calls, so a table row stands alone and rows
 * can be added in any order. A message that fits no route is expected to come back as kRelease.
 */
#include "dvr/message_route.h"

#include <gtest/gtest.h>

#include "dvr/hex_bytes.h"

namespace strova::dvr {
namespace {

using testing::Hex;

// The length must be at least the number of start bytes, because std::copy writes them without a
// bounds check. Message(39, {189, 1, 31}) gives those three bytes and then 36 zeros.
std::vector<uint8_t> Message(size_t length, std::initializer_list<uint8_t> start) {
  std::vector<uint8_t> bytes(length, 0);
  std::copy(start.begin(), start.end(), bytes.begin());
  return bytes;
}

TEST(MessageRoute, StatusTables) {
  struct Case {
    uint8_t type;
    // The peer's status is not a column: the loop expects this value plus 100, so type 14 gives 2
    // from the server and 102 from the peer.
    int32_t server_status;
    RouteKind server_kind;
    RouteKind peer_kind;
  };
  const Case cases[] = {
      {14, 2, RouteKind::kConnectionAccepted, RouteKind::kConnectionAccepted},
      {15, 5, RouteKind::kStatus, RouteKind::kStatus},
      {16, 4, RouteKind::kStatus, RouteKind::kStatus},
      {17, 1, RouteKind::kStatus, RouteKind::kStatus},
      {18, 12, RouteKind::kStatus, RouteKind::kStatus},
      {19, 7, RouteKind::kStatus, RouteKind::kConnectionEnded},
      {20, 8, RouteKind::kStatus, RouteKind::kConnectionEnded},
      {21, 16, RouteKind::kStatus, RouteKind::kStatus},
      {22, 13, RouteKind::kStatus, RouteKind::kStatus},
      {23, 14, RouteKind::kStatus, RouteKind::kStatus},
      {24, 18, RouteKind::kStatus, RouteKind::kStatus},
      {25, 19, RouteKind::kStatus, RouteKind::kStatus},
      {26, 20, RouteKind::kStatus, RouteKind::kStatus},
      {27, 17, RouteKind::kStatus, RouteKind::kStatus},
      {67, 11, RouteKind::kStatus, RouteKind::kStatus},
      {68, 10, RouteKind::kStatus, RouteKind::kStatus},
      {69, 9, RouteKind::kStatus, RouteKind::kStatus},
      {70, 15, RouteKind::kStatus, RouteKind::kStatus},
      {71, 6, RouteKind::kStatus, RouteKind::kStatus},
      {72, 3, RouteKind::kStatus, RouteKind::kPunchSucceeded},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> message = Message(2, {c.type});
    const MessageRoute server = RouteServerMessage(message);
    EXPECT_EQ(server.kind, c.server_kind) << int{c.type};
    EXPECT_EQ(server.status, c.server_status) << int{c.type};
    const MessageRoute peer = RoutePeerMessage(message);
    EXPECT_EQ(peer.kind, c.peer_kind) << int{c.type};
    EXPECT_EQ(peer.status, c.server_status + 100) << int{c.type};
  }
  // Picked partly around the edges of the table: 13 and 28 border 14 to 27, 66 and 73 border 67 to
  // 72. The messages are 8 bytes long; an empty one, with no type byte to read, is checked on its
  // own below.
  for (uint8_t type : {0, 13, 28, 63, 64, 65, 66, 73, 159, 165, 196, 255}) {
    EXPECT_EQ(RouteServerMessage(Message(8, {type})).kind, RouteKind::kRelease) << int{type};
    EXPECT_EQ(RoutePeerMessage(Message(8, {type})).kind, RouteKind::kRelease) << int{type};
  }
  EXPECT_EQ(RoutePeerMessage({}).kind, RouteKind::kRelease);
  EXPECT_EQ(RouteServerMessage({}).kind, RouteKind::kRelease);
}

TEST(MessageRoute, PeerRepliesGoToTheirSlotWithinBounds) {
  struct Case {
    std::vector<uint8_t> message;
    RouteKind kind;
    // Compared for rows of every kind, so a released message that names slot 32, 255 or 1 must
    // still leave the route's slot at 0.
    uint8_t slot;
  };
  const Case cases[] = {
      {Message(39, {189, 1, 31}), RouteKind::kSlotReply, 31},
      {Message(39, {189, 3, 0}), RouteKind::kSlotReply, 0},
      {Message(39, {189, 1, 32}), RouteKind::kRelease, 0},  // no slot 32
      {Message(39, {189, 1, 255}), RouteKind::kRelease, 0},
      {Message(67, {189, 0, 1}), RouteKind::kRelease, 0},  // a request, not a reply
      {Message(52, {195, 1, 4}), RouteKind::kSlotReply, 4},
      {Message(512, {195, 7, 5}), RouteKind::kSlotReply, 5},  // fills the reply area
      {Message(513, {195, 7, 5}), RouteKind::kRelease, 0},    // one byte too many
      {Message(11, {195, 11, 6}), RouteKind::kSlotReply, 6},
      {Message(3, {195, 11, 6}), RouteKind::kSlotReply, 6},  // the requester checks lengths
      {Message(2, {195, 11}), RouteKind::kRelease, 0},       // no slot byte
      {Message(14, {195, 0, 1}), RouteKind::kRelease, 0},
      {Message(15, {195, 9, 40}), RouteKind::kListBlock, 0},  // the collector checks the slot
      {Message(3, {188, 1, 2}), RouteKind::kSlotReply, 2},
      {Message(3, {188, 65, 2}), RouteKind::kSlotReply, 2},
      {Message(3, {188, 2, 2}), RouteKind::kRelease, 0},
      {Message(3, {188, 64, 2}), RouteKind::kRelease, 0},
      {Message(1, {188}), RouteKind::kRelease, 0},
      {Message(20, {197}), RouteKind::kVideoFragment, 0},
      {Message(1, {197}), RouteKind::kVideoFragment, 0},  // the assembler checks lengths
  };
  for (const Case& c : cases) {
    const MessageRoute route = RoutePeerMessage(c.message);
    EXPECT_EQ(route.kind, c.kind) << int{c.message[0]} << '/'
                                  << int{c.message.size() > 1 ? c.message[1] : 0} << " length "
                                  << c.message.size();
    EXPECT_EQ(route.slot, c.slot);
    EXPECT_EQ(route.status, 0);
    // DVR messages are never server messages.
    EXPECT_EQ(RouteServerMessage(c.message).kind, RouteKind::kRelease);
  }
}

TEST(MessageRoute, ServerLookupReplyOnlyAtFullLength) {
  // The lookup reply names its slot in byte 1, unlike the replies above with theirs in byte 2, and
  // 155 bytes is the one length accepted: 154 and 156 are both released.
  EXPECT_EQ(RouteServerMessage(Message(155, {160, 9})).kind, RouteKind::kSlotReply);
  EXPECT_EQ(RouteServerMessage(Message(155, {160, 9})).slot, 9);
  EXPECT_EQ(RouteServerMessage(Message(155, {160, 32})).kind, RouteKind::kRelease);
  EXPECT_EQ(RouteServerMessage(Message(154, {160, 9})).kind, RouteKind::kRelease);
  EXPECT_EQ(RouteServerMessage(Message(156, {160, 9})).kind, RouteKind::kRelease);
  EXPECT_EQ(RoutePeerMessage(Message(155, {160, 9})).kind, RouteKind::kRelease);
}

}  // namespace
}  // namespace strova::dvr
