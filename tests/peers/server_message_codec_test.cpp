// The messages between two rendezvous servers: every field comes back, and anything cut,
// padded or of an unknown kind or version is refused.
#include "peers/server_message_codec.h"

#include <gtest/gtest.h>

#include "peer_test_support.h"

namespace strova::peers {
namespace {

using testing::Addr;
using testing::Guid;

ServerMessage Sample() {
  ServerMessage m;
  m.kind = ServerMessage::Kind::kPunchAccept;
  m.attempt = 0xA1B2C3D4;
  m.from_requester_side = false;
  m.requester = Guid(0x3000);
  m.target = Guid(0x1000);
  m.address = Addr(203, 0, 113, 5, 40001);
  for (int i = 0; i < dvr::kPrivateAddressCount; ++i) {
    m.private_addresses[i] = Addr(10, 0, 0, static_cast<uint8_t>(i), static_cast<uint16_t>(i));
  }
  m.port = 61000;
  m.notice = 69;
  m.name = "shop";
  return m;
}

TEST(ServerMessageCodec, EveryFieldComesBack) {
  const ServerMessage m = Sample();
  // The sender's name is passed beside the message and comes back as from_server.
  const auto back = DecodeServerMessage(EncodeServerMessage(m, "0123456789abcdef"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from_server, "0123456789abcdef");
  EXPECT_EQ(back->kind, m.kind);
  EXPECT_EQ(back->attempt, m.attempt);
  EXPECT_EQ(back->from_requester_side, m.from_requester_side);
  EXPECT_EQ(back->requester, m.requester);
  EXPECT_EQ(back->target, m.target);
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(back->private_addresses, m.private_addresses);
  EXPECT_EQ(back->port, m.port);
  EXPECT_EQ(back->notice, m.notice);
  EXPECT_EQ(back->name, m.name);
}

TEST(ServerMessageCodec, CutPaddedOrUnknownIsRefused) {
  const std::string bytes = EncodeServerMessage(Sample(), "server-a");
  // Starts at the empty string and stops one byte short of the whole message, so no prefix may
  // pass as a shorter valid message.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeServerMessage(bytes.substr(0, n))) << n << " bytes";
  }
  // Appending the char adds one real zero byte; the literal "\0" would add nothing.
  EXPECT_FALSE(DecodeServerMessage(bytes + '\0'));
  // Byte 0 holds the version and byte 1 the kind. Each case changes a fresh copy, so only that
  // byte can cause the refusal.
  std::string version = bytes;
  version[0] = 2;
  EXPECT_FALSE(DecodeServerMessage(version));
  for (const uint8_t kind : {0, 6, 255}) {
    std::string other = bytes;
    other[1] = static_cast<char>(kind);
    // Without the int conversion the kind would print as a character.
    EXPECT_FALSE(DecodeServerMessage(other)) << int{kind};
  }
  EXPECT_FALSE(DecodeServerMessage(EncodeServerMessage(Sample(), ""))) << "no sender";
}

}  // namespace
}  // namespace strova::peers
