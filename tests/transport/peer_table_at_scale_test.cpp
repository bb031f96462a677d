// The server's core with a full table of connected peers, without sockets, on a hand-driven
// clock: every peer stays connected through keep-alive rounds, a message reaches exactly
// its peer, and a peer that falls silent is given up on time while the others stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "transport/fleet_pair.h"

namespace strova::transport::testing {
namespace {

// The sanitizers make every step several times slower and bigger (the thread sanitizer
// most, at every lock): fewer peers there still fill many blocks of the table and keep the
// schedule's heap deep.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kPeers = 4'000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kPeers = 10'000;
#else
constexpr uint32_t kPeers = 100'000;
#endif
// Caller messages, far from the transport's own identifiers.
constexpr uint8_t kProbeId = 120;

int CountPackets(const std::vector<FleetPair::Delivered>& packets, uint8_t id) {
  int count = 0;
  for (const auto& d : packets) count += d.packet->data[0] == id;
  return count;
}

// One scenario rather than several tests: connecting the peers is most of its time, and
// each test of its own would connect them again in a process of its own.
TEST(PeerTableAtScaleTest, PeersStayConnectedAreReachedOneByOneAndASilentOneTimesOutOnTime) {
  FleetPair pair(kPeers);
  TransportCore& server = pair.server();
  ASSERT_TRUE(pair.ConnectAll(1000, 10'000)) << pair.ServerConnected() << " connected";
  pair.ClearPackets();

  {
    SCOPED_TRACE("keep-alive rounds");
    // Past two rounds of the 15 s keep-alive each way.
    pair.RunForMs(2 * kKeepAliveQuietMs + 2'000);
    EXPECT_EQ(pair.ServerConnected(), static_cast<int>(kPeers));
    EXPECT_EQ(CountPackets(pair.serverPackets(), MSG_CONNECTION_LOST), 0);
    int peersConnected = 0;
    for (uint32_t i = 0; i < kPeers; ++i) peersConnected += pair.peer(i).CountConnected();
    EXPECT_EQ(peersConnected, static_cast<int>(kPeers));
    // Every connection carried the keep-alive: the handshake's messages and two pings.
    uint32_t kept = 0;
    platform::CriticalSectionLock hold(server.tableLock());
    for (uint32_t i = 0; i < kPeers; ++i) {
      const PeerEntry* e = server.FindPeer(FleetPair::PeerAt(i), true);
      ASSERT_NE(e, nullptr) << i;
      kept += e->link.statistics().messagesReceived >= 4 ? 1 : 0;
    }
    EXPECT_EQ(kept, kPeers);
  }
  pair.ClearPackets();

  const uint32_t targets[] = {0, 1, kPeers / 2, kPeers - 1};
  for (uint32_t target : targets) {
    SCOPED_TRACE(target);
    uint8_t message[5] = {kProbeId};
    std::memcpy(message + 1, &target, 4);
    {
      platform::CriticalSectionLock hold(server.tableLock());
      ASSERT_NE(server.FindPeer(FleetPair::PeerAt(target), true), nullptr);
      server.SendImmediate(message, 40, 0, kReliableOrdered, 0, false, false, pair.now(),
                           FleetPair::PeerAt(target));
    }
    uint8_t reply[5] = {static_cast<uint8_t>(kProbeId + 1)};
    std::memcpy(reply + 1, &target, 4);
    pair.peer(target).SendImmediate(reply, 40, 0, kReliableOrdered, 0, false, false, pair.now(),
                                    FleetPair::kServerAddress);
    pair.RunForMs(50);

    ASSERT_EQ(CountPackets(pair.peerPackets(), kProbeId), 1);
    for (const auto& d : pair.peerPackets()) {
      if (d.packet->data[0] != kProbeId) continue;
      EXPECT_EQ(d.peer, target);
      EXPECT_EQ(std::memcmp(d.packet->data, message, sizeof message), 0);
    }
    ASSERT_EQ(CountPackets(pair.serverPackets(), kProbeId + 1), 1);
    for (const auto& d : pair.serverPackets()) {
      if (d.packet->data[0] != kProbeId + 1) continue;
      EXPECT_EQ(d.packet->sender, FleetPair::PeerAt(target));
      EXPECT_EQ(std::memcmp(d.packet->data, reply, sizeof reply), 0);
      platform::CriticalSectionLock hold(server.tableLock());
      EXPECT_EQ(static_cast<int>(d.packet->peerIndex),
                server.IndexOf(server.FindPeer(FleetPair::PeerAt(target), true)));
    }
    pair.ClearPackets();
  }

  {
    SCOPED_TRACE("silent peer");
    const uint32_t silent = kPeers / 3;
    pair.Silence(silent);
    // A reliable message that is never acknowledged: the link gives up one time-out later.
    const uint64_t sentAt = pair.now();
    uint8_t message[1] = {kProbeId};
    {
      platform::CriticalSectionLock hold(server.tableLock());
      server.SendImmediate(message, 8, 0, kReliable, 0, false, false, sentAt,
                           FleetPair::PeerAt(silent));
    }
    const uint64_t timeoutUs = uint64_t{server.currentSettings().defaultTimeoutMs} * 1000;
    pair.RunForMs(timeoutUs / 1000 + 1'000);

    ASSERT_EQ(CountPackets(pair.serverPackets(), MSG_CONNECTION_LOST), 1);
    for (const auto& d : pair.serverPackets()) {
      if (d.packet->data[0] != MSG_CONNECTION_LOST) continue;
      EXPECT_EQ(d.packet->sender, FleetPair::PeerAt(silent));
      // Given up within the millisecond after the time-out, the grid the cycles run on.
      EXPECT_GE(d.atUs, sentAt + timeoutUs);
      EXPECT_LE(d.atUs, sentAt + timeoutUs + 2'000);
    }
    EXPECT_EQ(pair.ServerConnected(), static_cast<int>(kPeers) - 1);
    platform::CriticalSectionLock hold(server.tableLock());
    EXPECT_EQ(server.FindPeer(FleetPair::PeerAt(silent), true), nullptr);
    EXPECT_NE(server.FindPeer(FleetPair::PeerAt(silent + 1), true), nullptr);
  }
}

}  // namespace
}  // namespace strova::transport::testing
