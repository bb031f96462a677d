/*
 * Drives the network worker on the test's own thread, usually one pass at a time, and checks what
 * it does with messages by sender, origin, type and length. Messages are queued on a fake link; a
 * pass takes them, handles them and then decides whether to ask the peer for video frames. Results
 * show up in the shared connection state, the request slots, the recording-list buffer and the
 * fakes' logs of sends, connects, closes, waits and sleeps. The clock is fake too, so time-outs
 * are checked to the millisecond.
 */
#include "dvr/network_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dvr/login_messages.h"
#include "dvr/punch_messages.h"
#include "dvr/query_messages.h"
#include "dvr/server_messages.h"
#include "dvr/video_messages.h"
#include "dvr/wire_bytes.h"
#include "dvr/worker_fakes.h"
#include "platform/kernel_object.h"

namespace strova::dvr {
namespace {

using testing::DeliveredFrame;
using testing::FakeChannelSink;
using testing::FakePortMappingFactory;
using testing::FakePunchStarter;
using testing::FakeTime;
using testing::FakeWorkerLink;

// The first number goes into the lowest byte, so Ip(10, 0, 0, 1) is 0x0100000A. Each number must
// stay below 256, or its upper bits would run into the next one.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

const WireAddress kServer{Ip(10, 0, 0, 1), 5191};
const WireAddress kServerTwo{Ip(10, 0, 0, 2), 5191};
const WireAddress kDvr{Ip(192, 168, 5, 20), 9000};
// Shares its IP with kDvr and differs in the port alone, which tells a check of the whole address
// from a check of the IP. kStranger is the reverse: the DVR's port on another IP.
const WireAddress kDvrOtherPort{Ip(192, 168, 5, 20), 9001};
const WireAddress kStranger{Ip(172, 16, 0, 9), 9000};
const WireAddress kLocal{Ip(192, 168, 1, 37), 4000};
const WireAddress kExternal{Ip(203, 0, 113, 5), 41234};
constexpr uint32_t kStart = 5000000;
constexpr uint32_t kUnrelated = 77;  // a status value no message produces

const char* OriginName(MessageOrigin origin) {
  switch (origin) {
    case MessageOrigin::kConnection:
      return "connection";
    case MessageOrigin::kOffline:
      return "offline";
    case MessageOrigin::kLocal:
      return "local";
  }
  return "?";
}

std::vector<uint8_t> Notice(uint8_t type) {
  // The transport's notices carry more than the type byte; only byte 0 counts.
  std::vector<uint8_t> m(9, 0x5A);
  m[0] = type;
  return m;
}

// The length checks allow messages too short to hold a sub-code or a slot: with length 2 the slot
// argument is simply not written. The rest is a non-zero filler, so a reply copied short or left
// at zero would show in a byte-for-byte comparison.
std::vector<uint8_t> Reply(uint8_t type, uint8_t subCode, uint8_t slot, size_t length) {
  std::vector<uint8_t> m(length, 0x31);
  if (length > 0) m[0] = type;
  if (length > 1) m[1] = subCode;
  if (length > 2) m[2] = slot;
  return m;
}

// ConnectionState holds atomics and cannot be assigned: back to its first values by hand.
void ResetState(ConnectionState& s) {
  s.serverStatus.store(0);
  s.peerStatus.store(0);
  s.loggedIn.store(0);
  s.stop.store(0);
  s.serverAddress.Store(WireAddress{});
  s.peerAddress.Store(WireAddress{});
  s.mappingMade.store(0);
  s.mappedExternalPort.store(0);
  // Not zero like the other fields: this count bounds the channels whose positions the worker asks
  // for, and with 0 no frame request would go out.
  s.channelCount.store(32);
  s.peerAddressChanges.store(0);
}

// A wait of 0 ms returns at once whether or not the event is set, so a test can check that no
// reply came without blocking.
bool Signalled(const RequestSlot* slot) {
  return platform::WaitForSingleObject(slot->event, 0) == platform::WAIT_OBJECT_0;
}

// Joins a NetworkWorker to fakes for the link, the channels, the router and the punch starter, and
// to a real slot table and list collector. A test sets up state_ and the fakes, runs passes, and
// then reads both back. Tests that assign a fresh value to link_ or channels_ do it in place, so
// the pointers held in parts_ stay valid.
class NetworkWorkerTest : public ::testing::Test {
 protected:
  // The collector is built on listBuffer_, so the buffer must be declared before it: members are
  // initialised in the order of their declaration, not in the order of this list.
  NetworkWorkerTest() : listBuffer_(kRecordingListBufferBytes), collector_(listBuffer_) {}

  void SetUp() override {
    // The fake clock and its log of sleeps are static and outlive a test, so they are put back
    // here before anything else runs.
    FakeTime::Reset(kStart);
    ASSERT_TRUE(slots_.Create());
    link_.local = kLocal;
    link_.external = kExternal;
    parts_.state = &state_;
    parts_.link = &link_;
    parts_.slots = &slots_;
    parts_.recordingList = &collector_;
    parts_.channels = &channels_;
    parts_.portMapping = &router_;
    parts_.punch = &punch_;
    // The worker is given IPs without ports, so a message from one of these IPs counts as the
    // server's whatever port it comes from.
    parts_.serverIps = {kServer.ip, kServerTwo.ip};
    parts_.nowMs = &FakeTime::Now;
    parts_.sleepMs = &FakeTime::Sleep;
    // These tests hold the lock-step that `playback.frames_in_flight` 1 brings back, batch for
    // batch; frames in flight have tests of their own.
    parts_.framesInFlight = 1;
    Rebuild();
  }

  void TearDown() override {
    // Runs after the tests that call HandleMessage themselves as well, so a test that takes a
    // message from link_ by hand must also release it before it takes the next one.
    EXPECT_EQ(link_.receives, link_.releases) << "every message is released once";
    EXPECT_EQ(link_.receivesWithoutRelease, 0);
    EXPECT_EQ(link_.releasesWithoutMessage, 0);
  }

  // Call this after changing parts_, so that a worker is constructed from the changed values. It
  // also gives the test a new assembler, without the frame credit of the old one. The new worker
  // is built before the old one is destroyed.
  void Rebuild() { worker_ = std::make_unique<NetworkWorker>(parts_); }

  bool Pass() { return worker_->RunPass(); }

  // Runs a whole pass, not just the handling of this message: messages queued earlier are taken
  // too, and the frame-request step follows. A test that must look at the state between the two
  // calls HandleMessage instead.
  bool Receive(std::vector<uint8_t> bytes, const WireAddress& sender,
               MessageOrigin origin = MessageOrigin::kConnection) {
    link_.Queue(std::move(bytes), sender, origin);
    return Pass();
  }

  // Logged in to the DVR, connected to it.
  void LogIn() {
    // Writes the logged-in state directly, without exchanging any login messages. The link must
    // list the DVR as connected as well, because the worker asks for frames only when it is both
    // logged in and connected to the peer.
    state_.peerAddress.Store(kDvr);
    state_.serverAddress.Store(kServer);
    state_.loggedIn.store(1);
    link_.connected = {kDvr};
  }

  // Everything the worker may have done to the outside.
  size_t OutsideEffects() const {
    // A sum of 0 proves that none of these happened, since no term can be negative. Sleeps, waits
    // and signalled slots are not part of it, so tests that care about them check them separately.
    return link_.sent.size() + link_.connects.size() + link_.closes.size() + link_.timeouts.size() +
           punch_.starts.size() + channels_.frames.size() +
           static_cast<size_t>(router_.log.created) + static_cast<size_t>(channels_.peerLost);
  }

  ConnectionState state_;
  FakeWorkerLink link_;
  RequestSlotTable slots_;
  std::vector<uint8_t> listBuffer_;
  RecordingListCollector collector_;
  FakeChannelSink channels_;
  FakePortMappingFactory router_;
  FakePunchStarter punch_;
  NetworkWorkerParts parts_;
  // Declared last and so destroyed first, while the fakes, the state and the buffer that it was
  // given pointers to still exist.
  std::unique_ptr<NetworkWorker> worker_;
};

struct StatusRow {
  uint8_t type;
  int32_t status;
};

// ---------------------------------------------------------------------------------------
// Status tables

TEST_F(NetworkWorkerTest, ServerNoticesSetServerStatusOnly) {
  // Type 14 is left out because an accepted connection does more than set a status: it also sets a
  // time-out and stores the server's address.
  const StatusRow rows[] = {
      {15, 5},  {16, 4},  {17, 1},  {18, 12}, {19, 7},  {20, 8},  {21, 16},
      {22, 13}, {23, 14}, {24, 18}, {25, 19}, {26, 20}, {27, 17}, {67, 11},
      {68, 10}, {69, 9},  {70, 15}, {71, 6},  {72, 3},
  };
  LogIn();
  // The third sender has the server's IP with port 7, and its notices must count just like those
  // from the real port.
  for (const WireAddress& server : {kServer, kServerTwo, WireAddress{kServer.ip, 7}}) {
    for (const StatusRow& row : rows) {
      SCOPED_TRACE("type " + std::to_string(row.type) + " port " + std::to_string(server.port));
      // Both values start from one that no row expects, so a status left over from the previous
      // row cannot pass for this one, and a write to the peer's status would show.
      state_.serverStatus.store(kUnrelated);
      state_.peerStatus.store(kUnrelated);
      Receive(Notice(row.type), server);
      EXPECT_EQ(state_.serverStatus.load(), row.status);
      EXPECT_EQ(state_.peerStatus.load(), static_cast<int32_t>(kUnrelated));
      EXPECT_EQ(state_.loggedIn.load(), 1u);
      EXPECT_EQ(state_.peerAddress.Load(), kDvr);
      EXPECT_EQ(state_.serverAddress.Load(), kServer);
    }
  }
  // Logged in and connected with nothing to ask: the passes only slept.
  EXPECT_EQ(OutsideEffects(), 0u);
  EXPECT_EQ(std::count(FakeTime::sleeps.begin(), FakeTime::sleeps.end(), 1000u), 0);
}

TEST_F(NetworkWorkerTest, ServerMessagesOutsideTheTableChangeNothing) {
  LogIn();
  // Mixes types that mean nothing with ones that mean something elsewhere: 188, 189, 195 and 197
  // are believed from the peer but not from the server. 160 is the server's own lookup reply, yet
  // at 39 bytes instead of 155 it is dropped.
  for (uint8_t type :
       {0, 1, 13, 28, 63, 64, 65, 66, 73, 159, 160, 165, 188, 189, 195, 196, 197, 255}) {
    SCOPED_TRACE("type " + std::to_string(type));
    state_.serverStatus.store(kUnrelated);
    state_.peerStatus.store(kUnrelated);
    Receive(Reply(type, 1, 0, 39), kServer);
    EXPECT_EQ(state_.serverStatus.load(), static_cast<int32_t>(kUnrelated));
    EXPECT_EQ(state_.peerStatus.load(), static_cast<int32_t>(kUnrelated));
  }
  EXPECT_EQ(OutsideEffects(), 0u);
}

TEST_F(NetworkWorkerTest, PeerNoticesSetPeerStatusOnly) {
  // Types 14, 19, 20, 71 and 72 are missing because the sender or the origin decides what they do:
  // acceptance takes a new peer, 19 and 20 can end the login, and punch results count only when
  // injected. Tests further down cover them.
  const StatusRow rows[] = {
      {15, 105}, {16, 104}, {17, 101}, {18, 112}, {21, 116}, {22, 113}, {23, 114}, {24, 118},
      {25, 119}, {26, 120}, {27, 117}, {67, 111}, {68, 110}, {69, 109}, {70, 115},
  };
  LogIn();
  // A connection attempt's outcome comes from the address tried, which is not yet the peer.
  for (const WireAddress& sender : {kDvr, kStranger}) {
    for (const StatusRow& row : rows) {
      SCOPED_TRACE("type " + std::to_string(row.type) + (sender == kDvr ? " dvr" : " stranger"));
      state_.serverStatus.store(kUnrelated);
      state_.peerStatus.store(kUnrelated);
      Receive(Notice(row.type), sender);
      EXPECT_EQ(state_.peerStatus.load(), row.status);
      EXPECT_EQ(state_.serverStatus.load(), static_cast<int32_t>(kUnrelated));
      EXPECT_EQ(state_.loggedIn.load(), 1u);
      EXPECT_EQ(state_.peerAddress.Load(), kDvr);
    }
  }
  EXPECT_EQ(OutsideEffects(), 0u);
}

TEST_F(NetworkWorkerTest, PeerMessagesOutsideTheTableChangeNothing) {
  LogIn();
  for (uint8_t type : {0, 1, 13, 28, 63, 64, 65, 66, 73, 159, 160, 165, 196, 255}) {
    SCOPED_TRACE("type " + std::to_string(type));
    state_.peerStatus.store(kUnrelated);
    // At 155 bytes the type 160 message has the exact length of a lookup reply, so here it is the
    // sender that makes the worker ignore it.
    Receive(Reply(type, 1, 0, 155), kDvr);
    EXPECT_EQ(state_.peerStatus.load(), static_cast<int32_t>(kUnrelated));
    EXPECT_EQ(state_.serverStatus.load(), 0);
  }
  EXPECT_EQ(OutsideEffects(), 0u);
}

// An out-of-band datagram can come from anyone with any bytes: the worker believes none.
TEST_F(NetworkWorkerTest, OfflineDatagramsAreIgnoredWhateverTheyHold) {
  LogIn();
  channels_.Want(0);
  // An armed slot gives a wrongly believed datagram somewhere to land: the type 189 one below
  // carries the awaited sub-code and this slot's index, so it would set the slot's event.
  RequestSlot* slot = slots_.Acquire(kTypeLoginCommand, kLoginReply);
  ASSERT_NE(slot, nullptr);
  for (const WireAddress& sender : {kServer, kDvr, kStranger}) {
    for (int type = 0; type < 256; ++type) {
      SCOPED_TRACE("type " + std::to_string(type));
      // Shaped so that a wrongly believed one would act: online flag set for 160, a slot
      // named in bytes 1 and 2, a fragment length equal to the message for 197.
      std::vector<uint8_t> m(155, 0);
      m[0] = static_cast<uint8_t>(type);
      m[1] = static_cast<uint8_t>(slot->index);
      m[2] = static_cast<uint8_t>(slot->index);
      m[34] = 1;
      if (type == kTypeLoginCommand) m[1] = kLoginReply;
      // Overwrites bytes 1 and 2, where the slot index was put, with the fragment length, since a
      // video fragment holds its length there.
      if (type == kTypeVideoFragment) PutU16(m.data() + 1, 155);
      // Set again for each datagram: if one of type 19 or 20 were believed and ended the login,
      // the types after it would otherwise fail too and hide which one did it.
      state_.loggedIn.store(1);
      state_.serverStatus.store(kUnrelated);
      state_.peerStatus.store(kUnrelated);
      link_.Queue(std::move(m), sender, MessageOrigin::kOffline);
      // Handled directly and not through a pass: channel 0 wants a frame and the DVR is connected,
      // so a pass would send a request, and the check for no outside effects at the end would
      // fail. Without a pass the link must be released by hand.
      worker_->HandleMessage([&] {
        ReceivedMessage message;
        EXPECT_TRUE(link_.Receive(&message, 0));
        return message;
      }());
      link_.Release();
      EXPECT_EQ(state_.serverStatus.load(), static_cast<int32_t>(kUnrelated));
      EXPECT_EQ(state_.peerStatus.load(), static_cast<int32_t>(kUnrelated));
      EXPECT_EQ(state_.loggedIn.load(), 1u);
      EXPECT_EQ(state_.peerAddress.Load(), kDvr);
      EXPECT_EQ(state_.serverAddress.Load(), kServer);
    }
  }
  EXPECT_FALSE(Signalled(slot));
  EXPECT_EQ(OutsideEffects(), 0u);
  EXPECT_TRUE(FakeTime::sleeps.empty());
  slots_.Release(slot);
}

// ---------------------------------------------------------------------------------------
// Server acceptance and the router

// The router search and its report run beside the worker: port_mapping_search_test.
TEST_F(NetworkWorkerTest, ServerAcceptanceSetsTimeoutAndStatusAtOnce) {
  for (const WireAddress& server : {kServer, kServerTwo}) {
    SCOPED_TRACE(server.ip);
    // Without this the second round would start with status 2 left by the first, and would pass
    // even if the worker ignored the second server.
    ResetState(state_);
    link_.sent.clear();
    link_.timeouts.clear();
    // With no port-mapping factory the worker has no router to search, so the checks below see the
    // time-out, the status and the address set within this one pass.
    parts_.portMapping = nullptr;
    Rebuild();
    Receive(Notice(14), server);
    EXPECT_TRUE(link_.sent.empty()) << "no PortMappingReport without a router client";
    ASSERT_EQ(link_.timeouts.size(), 1u);
    EXPECT_EQ(link_.timeouts[0].ms, 30000u);
    EXPECT_EQ(link_.timeouts[0].address, server);
    EXPECT_EQ(state_.serverStatus.load(), 2);
    EXPECT_EQ(state_.serverAddress.Load(), server);
    EXPECT_EQ(state_.peerStatus.load(), 0);
    EXPECT_EQ(state_.mappingMade.load(), 0u);
    EXPECT_EQ(router_.log.created, 0);
  }
}

TEST_F(NetworkWorkerTest, AcceptedConnectionsGetTheConfiguredTimeOut) {
  // Differs from the 30000 ms that the other acceptance tests see, so a worker that ignored the
  // setting would fail. It must be set before Rebuild.
  parts_.connectionTimeoutMs = 2500;
  parts_.portMapping = nullptr;
  Rebuild();
  Receive(Notice(14), kServer);
  // The sender alone makes the difference between the two notices: the first is a server's
  // acceptance and this one the peer's, and both connections must get the time-out, in the order
  // of arrival.
  Receive(Notice(14), kDvr);
  ASSERT_EQ(link_.timeouts.size(), 2u);
  EXPECT_EQ(link_.timeouts[0].ms, 2500u);
  EXPECT_EQ(link_.timeouts[0].address, kServer);
  EXPECT_EQ(link_.timeouts[1].ms, 2500u);
  EXPECT_EQ(link_.timeouts[1].address, kDvr);
}

// ---------------------------------------------------------------------------------------
// The peer's connection

TEST_F(NetworkWorkerTest, DvrAcceptanceTakesThePeerAndDropsTheServer) {
  // Gives the worker a server connection to drop. Once the DVR has accepted, the server is no
  // longer needed and must be the one address closed.
  state_.serverAddress.Store(kServer);
  Receive(Notice(14), kDvr);
  EXPECT_EQ(state_.peerAddress.Load(), kDvr);
  EXPECT_EQ(state_.peerAddressChanges.load(), 1u);
  EXPECT_EQ(link_.closes, std::vector<WireAddress>{kServer});
  ASSERT_EQ(link_.timeouts.size(), 1u);
  EXPECT_EQ(link_.timeouts[0].ms, 30000u);
  EXPECT_EQ(link_.timeouts[0].address, kDvr);
  // The peer's codes are the server's plus 100: acceptance is 2 from a server and 102 here, while
  // the server's own status stays at 0.
  EXPECT_EQ(state_.peerStatus.load(), 102);
  EXPECT_EQ(state_.serverStatus.load(), 0);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(router_.log.created, 0);
}

TEST_F(NetworkWorkerTest, OnlyThePeersOwnDisconnectionEndsTheLogin) {
  struct Case {
    const char* name;
    uint8_t type;
    WireAddress sender;
    MessageOrigin origin;
    bool ends;
    int32_t peerStatus;
  };
  // The login ends only when type 19 or 20 arrives over a connection from the exact peer address,
  // port included. The stranger rows also keep the peer status as it was, although a stranger's
  // other notices do set it, as the outcome of a connection attempt.
  const Case cases[] = {
      {"notice from the peer", 19, kDvr, MessageOrigin::kConnection, true, 107},
      {"loss of the peer", 20, kDvr, MessageOrigin::kConnection, true, 108},
      {"notice from a stranger", 19, kStranger, MessageOrigin::kConnection, false, kUnrelated},
      {"loss of a stranger", 20, kStranger, MessageOrigin::kConnection, false, kUnrelated},
      {"peer's IP, other port", 19, kDvrOtherPort, MessageOrigin::kConnection, false, kUnrelated},
      {"peer's address, offline", 20, kDvr, MessageOrigin::kOffline, false, kUnrelated},
      {"peer's address, injected", 19, kDvr, MessageOrigin::kLocal, false, kUnrelated},
      {"notice from the server", 19, kServer, MessageOrigin::kConnection, false, kUnrelated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs in again for each row, because the first two rows end the login and the rows after them
    // must show that it survives.
    LogIn();
    channels_.peerLost = 0;
    state_.peerStatus.store(kUnrelated);
    Receive(Notice(c.type), c.sender, c.origin);
    EXPECT_EQ(state_.loggedIn.load(), c.ends ? 0u : 1u);
    EXPECT_EQ(channels_.peerLost, c.ends ? 1 : 0);
    EXPECT_EQ(state_.peerStatus.load(), c.peerStatus);
    // Holds for the rows that end the login too: the peer's address is kept, and only the
    // logged-in flag is cleared.
    EXPECT_EQ(state_.peerAddress.Load(), kDvr);
  }
}

TEST_F(NetworkWorkerTest, APunchConnectsWithoutHoldingTheWorkerForTheConnection) {
  const WireAddress peer{0x0A0000C8u, 7000};
  state_.serverAddress.Store(kServer);
  const std::vector<uint8_t> success{kTypePunchSucceeded, 1};
  ReceivedMessage message;
  // Points into success without copying it, so that vector has to outlive the call. The message
  // never went through link_, so there is nothing to release for it.
  message.data = success.data();
  message.length = success.size();
  message.sender = peer;
  message.origin = MessageOrigin::kLocal;
  worker_->HandleMessage(message);
  EXPECT_EQ(link_.connects, std::vector<WireAddress>{peer});
  // The success code 3 plus 100. It says that the hole is punched, not that the peer is connected;
  // that is the 102 which follows with the acceptance.
  EXPECT_EQ(state_.peerStatus.load(), 103);
  EXPECT_TRUE(FakeTime::sleeps.empty()) << "no pause for the connection";
  EXPECT_EQ(link_.isConnectedQueries, 0) << "nor a poll for it";
  // The connection's acceptance, the next message, completes it.
  link_.connected = {peer};
  Receive(Notice(14), peer);
  EXPECT_EQ(state_.peerStatus.load(), 102);
  EXPECT_EQ(state_.peerAddress.Load(), peer);
  EXPECT_EQ(link_.closes, std::vector<WireAddress>{kServer});
}

// The relay our server offers is believed only over the server's connection; from the DVR, out
// of band or injected it changes nothing, and a message of the wrong length is no offer.
TEST_F(NetworkWorkerTest, RelayOfferIsTakenOnlyFromTheServersConnection) {
  const WireAddress relay{0x0A0000C9u, 42000};
  const auto offer = BuildRelayOffer(RelayOffer{3, relay});
  const std::vector<uint8_t> bytes(offer.begin(), offer.end());
  std::vector<uint8_t> longer = bytes;
  // One extra byte makes an offer that is right in all its fields but has the wrong length, so its
  // row fails on length alone.
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    WireAddress sender;
    MessageOrigin origin;
    bool taken;
  };
  const Case cases[] = {
      {"from the server", bytes, kServer, MessageOrigin::kConnection, true},
      {"from the second server", bytes, kServerTwo, MessageOrigin::kConnection, true},
      {"from the DVR", bytes, kDvr, MessageOrigin::kConnection, false},
      {"out of band from the server", bytes, kServer, MessageOrigin::kOffline, false},
      {"injected", bytes, kServer, MessageOrigin::kLocal, false},
      {"one byte too long", longer, kServer, MessageOrigin::kConnection, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that a relay taken by an earlier row cannot pass for one taken by
    // this row.
    state_.relayAddress.Store(WireAddress{});
    state_.serverStatus.store(kUnrelated);
    Receive(c.message, c.sender, c.origin);
    EXPECT_EQ(state_.relayAddress.Load(), c.taken ? relay : WireAddress{});
    EXPECT_EQ(state_.serverStatus.load(), static_cast<int32_t>(kUnrelated));
  }
  // Taking an offer only stores the address: nothing is sent, no connection is opened and no punch
  // is started.
  EXPECT_EQ(OutsideEffects(), 0u);
}

TEST_F(NetworkWorkerTest, PunchResultsCountOnlyWhenThisLibraryInjectedThem) {
  struct Case {
    const char* name;
    uint8_t type;
    WireAddress sender;
    MessageOrigin origin;
    bool counts;
    int32_t peerStatus;
  };
  // Origin decides here, not the sender: an injected result counts even though it names a
  // stranger, while the same type from the peer's own connection does not. Otherwise a remote
  // party could make the worker connect by sending two bytes.
  const Case cases[] = {
      {"success, injected", 72, kStranger, MessageOrigin::kLocal, true, 103},
      {"success over a connection from the peer", 72, kDvr, MessageOrigin::kConnection, false,
       kUnrelated},
      {"success over a connection from a stranger", 72, kStranger, MessageOrigin::kConnection,
       false, kUnrelated},
      {"success offline", 72, kStranger, MessageOrigin::kOffline, false, kUnrelated},
      {"failure, injected", 71, kStranger, MessageOrigin::kLocal, true, 106},
      {"failure over a connection", 71, kDvr, MessageOrigin::kConnection, false, kUnrelated},
      {"failure offline", 71, kStranger, MessageOrigin::kOffline, false, kUnrelated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.connects.clear();
    ResetState(state_);
    // A peer is already stored, so the table also shows that an injected success replaces it with
    // the address punched, while a failure leaves it in place.
    state_.peerAddress.Store(kDvr);
    state_.peerStatus.store(kUnrelated);
    Receive({c.type, 1}, c.sender, c.origin);
    EXPECT_EQ(state_.peerStatus.load(), c.peerStatus);
    EXPECT_EQ(state_.serverStatus.load(), 0);
    // A failure counts as well, giving status 106, but it has no address worth connecting to, so
    // only type 72 leads to a connect and a change of peer.
    const bool connects = c.counts && c.type == kTypePunchSucceeded;
    EXPECT_EQ(state_.peerAddress.Load(), connects ? c.sender : kDvr);
    EXPECT_EQ(state_.peerAddressChanges.load(), connects ? 1u : 0u);
    if (connects) {
      EXPECT_EQ(link_.connects, std::vector<WireAddress>{c.sender});
    } else {
      EXPECT_TRUE(link_.connects.empty());
    }
  }
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_TRUE(link_.closes.empty());
}

// ---------------------------------------------------------------------------------------
// Replies

PeerLookupReply LookupReply(uint8_t slot, uint32_t online) {
  PeerLookupReply reply;
  reply.slot = slot;
  reply.online = online;
  // Kept in step with online, so an offline reply looks like a refusal and not like a success with
  // one field missing.
  reply.result_code = online ? 0 : 3;
  reply.dvr_guid.words = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
  reply.public_ip = Ip(198, 51, 100, 7);
  return reply;
}

TEST_F(NetworkWorkerTest, LookupReplyFillsTheSlotInByteOneAndStartsPunchingWhenOnline) {
  struct Case {
    const char* name;
    size_t length;
    uint32_t online;
    int slotByte;  // -1: the armed slot's own index
    WireAddress sender;
    bool delivered;
    bool punches;
  };
  // Delivery and punching are separate outcomes: an offline DVR's reply still answers the waiting
  // request but starts no punch. An online value of 7 counts like 1, so the flag is tested for
  // being non-zero.
  const Case cases[] = {
      {"online", 155, 1, -1, kServer, true, true},
      {"online, second server address", 155, 7, -1, kServerTwo, true, true},
      {"offline DVR", 155, 0, -1, kServer, true, false},
      {"one byte short", 154, 1, -1, kServer, false, false},
      {"one byte long", 156, 1, -1, kServer, false, false},
      {"from the DVR", 155, 1, -1, kDvr, false, false},
      {"from a stranger", 155, 1, -1, kStranger, false, false},
      {"slot 32", 155, 1, 32, kServer, false, false},
      {"slot 255", 155, 1, 255, kServer, false, false},
  };
  state_.peerAddress.Store(kDvr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    punch_.starts.clear();
    // Taken first and armed for the very same reply, so a worker that looked for any waiting slot
    // instead of the one named in byte 1 could be caught filling this one.
    RequestSlot* other = slots_.Acquire(kTypePeerLookupReply, kAnySubCode);
    RequestSlot* slot = slots_.Acquire(kTypePeerLookupReply, kAnySubCode);
    ASSERT_NE(slot, nullptr);
    const uint8_t named =
        c.slotByte < 0 ? static_cast<uint8_t>(slot->index) : static_cast<uint8_t>(c.slotByte);
    const auto built = BuildPeerLookupReply(LookupReply(named, c.online));
    std::vector<uint8_t> message(built.begin(), built.end());
    // Cuts the last byte off for 154 and adds a zero for 156; at 155 the message stays as it was
    // built.
    message.resize(c.length, 0);
    Receive(message, c.sender);

    ReceivedReply out;
    // A wait of 0 ms is enough, because the pass inside Receive has already handled the message on
    // this thread.
    EXPECT_EQ(slots_.AwaitReply(slot, 0, &out), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(out.length, 155u);
      EXPECT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + out.length), message);
      EXPECT_EQ(out.sender, c.sender);
    }
    EXPECT_FALSE(Signalled(other)) << "only the slot named in byte 1";
    ASSERT_EQ(punch_.starts.size(), c.punches ? 1u : 0u);
    if (c.punches) {
      // The GUID does not depend on the arguments of LookupReply, so any call gives the one that
      // was sent. The server passed to the punch must be the address the reply came from, which
      // differs between the first two rows.
      EXPECT_EQ(punch_.starts[0].target, LookupReply(0, 1).dvr_guid);
      EXPECT_EQ(punch_.starts[0].server, c.sender);
    }
    slots_.Release(other);
    slots_.Release(slot);
  }
  EXPECT_EQ(state_.serverStatus.load(), 0);
  EXPECT_EQ(state_.peerStatus.load(), 0);
}

TEST_F(NetworkWorkerTest, DvrRepliesReachTheirSlotOnlyWhenAwaitedAndFromThePeer) {
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t subCode;
    size_t length;
    uint8_t armedType;
    int armedSubCode;
    WireAddress sender;
    MessageOrigin origin;
    bool delivered;
    int slotByte = -1;  // -1: the armed slot's own index
  };
  constexpr auto kConn = MessageOrigin::kConnection;
  // A reply must pass several checks: the peer's exact address, a connection, a sub-code that is a
  // reply, at least 3 bytes, at most 512, a slot below 32, and a slot armed for that type and
  // sub-code. The failing rows break one of these while the others hold, so a new check deserves a
  // row of its own.
  const Case cases[] = {
      {"login reply", 189, 1, 39, 189, 1, kDvr, kConn, true},
      {"logout reply", 189, 3, 39, 189, 3, kDvr, kConn, true},
      {"login reply to a logout", 189, 1, 39, 189, 3, kDvr, kConn, false},
      {"login request echoed", 189, 0, 67, 189, kAnySubCode, kDvr, kConn, false},
      {"logout request echoed", 189, 2, 67, 189, kAnySubCode, kDvr, kConn, false},
      {"open reply", 195, 1, 52, 195, 1, kDvr, kConn, true},
      {"day list", 195, 7, 19, 195, 7, kDvr, kConn, true},
      {"channel count", 195, 11, 11, 195, 11, kDvr, kConn, true},
      {"channel count to a day-list request", 195, 11, 11, 195, 7, kDvr, kConn, false},
      {"seek has no reply", 195, 4, 8, 195, kAnySubCode, kDvr, kConn, false},
      {"query request echoed", 195, 0, 14, 195, kAnySubCode, kDvr, kConn, false},
      {"188/1", 188, 1, 40, 188, kAnySubCode, kDvr, kConn, true},
      {"188/65", 188, 65, 40, 188, kAnySubCode, kDvr, kConn, true},
      {"188/2 is not delivered", 188, 2, 40, 188, kAnySubCode, kDvr, kConn, false},
      {"188/64 is not delivered", 188, 64, 40, 188, kAnySubCode, kDvr, kConn, false},
      {"type and sub-code only", 189, 1, 2, 189, 1, kDvr, kConn, false},
      {"512 bytes", 188, 1, 512, 188, kAnySubCode, kDvr, kConn, true},
      {"513 bytes", 188, 1, 513, 188, kAnySubCode, kDvr, kConn, false},
      {"slot 32", 189, 1, 39, 189, 1, kDvr, kConn, false, 32},
      {"slot 200", 195, 11, 11, 195, 11, kDvr, kConn, false, 200},
      {"not awaited", 189, 1, 39, 195, 11, kDvr, kConn, false},
      {"from a stranger", 189, 1, 39, 189, 1, kStranger, kConn, false},
      {"from the peer's IP, other port", 189, 1, 39, 189, 1, kDvrOtherPort, kConn, false},
      {"from the server", 189, 1, 39, 189, 1, kServer, kConn, false},
      {"from the peer, offline", 189, 1, 39, 189, 1, kDvr, MessageOrigin::kOffline, false},
      {"from the peer, injected", 189, 1, 39, 189, 1, kDvr, MessageOrigin::kLocal, false},
  };
  LogIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSlot* slot = slots_.Acquire(c.armedType, c.armedSubCode);
    ASSERT_NE(slot, nullptr);
    const uint8_t named =
        c.slotByte < 0 ? static_cast<uint8_t>(slot->index) : static_cast<uint8_t>(c.slotByte);
    const std::vector<uint8_t> message = Reply(c.type, c.subCode, named, c.length);
    Receive(message, c.sender, c.origin);
    ReceivedReply out;
    EXPECT_EQ(slots_.AwaitReply(slot, 0, &out), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + out.length), message);
      EXPECT_EQ(out.sender, kDvr);
    }
    slots_.Release(slot);
  }
  EXPECT_EQ(state_.peerStatus.load(), 0);
  EXPECT_EQ(state_.serverStatus.load(), 0);
  EXPECT_EQ(state_.loggedIn.load(), 1u);
}

TEST_F(NetworkWorkerTest, ReplyGoesToTheSlotNamedInByteTwo) {
  LogIn();
  RequestSlot* first = slots_.Acquire(kTypeQueryCommand, kChannelCountReply);
  RequestSlot* second = slots_.Acquire(kTypeQueryCommand, kChannelCountReply);
  const auto reply =
      BuildChannelCountReply(ChannelCountReply{static_cast<uint8_t>(second->index), 16, 0});
  Receive(std::vector<uint8_t>(reply.begin(), reply.end()), kDvr);
  EXPECT_FALSE(Signalled(first));
  ReceivedReply out;
  ASSERT_TRUE(slots_.AwaitReply(second, 0, &out));
  const auto parsed = ParseChannelCountReply(std::span<const uint8_t>(out.bytes, out.length));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->channel_count, 16u);
  slots_.Release(first);
  slots_.Release(second);
}

// A logout times out; its slot goes back and, a full turn of the free list later, a login
// takes it. The logout's late reply has the login reply's length and lands in that slot.
TEST_F(NetworkWorkerTest, LateReplyInASlotTakenByANewRequestIsNeverItsAnswer) {
  LogIn();
  RequestSlot* logout = slots_.Acquire(kTypeLoginCommand, kLogoutReply);
  ASSERT_NE(logout, nullptr);
  const uint32_t index = logout->index;
  ReceivedReply out;
  EXPECT_FALSE(slots_.AwaitReply(logout, 0, &out)) << "the logout gives up";
  slots_.Release(logout);
  std::vector<RequestSlot*> others;
  // Takes and holds as many slots as there are besides the logout's, which leaves that one for the
  // login. If the table reused a released slot at once, the loop would get it, and the check of
  // login->index below would fail.
  for (int i = 0; i < kRequestSlotCount - 1; ++i) {
    others.push_back(slots_.Acquire(kTypeQueryCommand, kDayListReply));
  }
  RequestSlot* login = slots_.Acquire(kTypeLoginCommand, kLoginReply);
  ASSERT_NE(login, nullptr);
  ASSERT_EQ(login->index, index);

  // Carries result 0, while the true answer below carries 42, so a mix-up would show in the parsed
  // result as well as in the event.
  const auto late = BuildLoginReply(LoginReply{kLogoutReply, static_cast<uint8_t>(index), 0});
  ASSERT_EQ(late.size(), kLoginReplyBytes);
  Receive(std::vector<uint8_t>(late.begin(), late.end()), kDvr);
  // Another late reply of the same slot, of another kind.
  Receive(Reply(kTypeQueryCommand, kChannelCountReply, static_cast<uint8_t>(index), 11), kDvr);
  EXPECT_FALSE(Signalled(login)) << "the login is still waiting";

  const auto answer = BuildLoginReply(LoginReply{kLoginReply, static_cast<uint8_t>(index), 42});
  Receive(std::vector<uint8_t>(answer.begin(), answer.end()), kDvr);
  // A repeat must not rewrite what the login reads.
  const auto repeat = BuildLoginReply(LoginReply{kLoginReply, static_cast<uint8_t>(index), 0});
  Receive(std::vector<uint8_t>(repeat.begin(), repeat.end()), kDvr);

  ASSERT_TRUE(slots_.AwaitReply(login, 0, &out));
  const auto parsed = ParseLoginReply(std::span<const uint8_t>(out.bytes, out.length));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->sub_code, kLoginReply);
  EXPECT_EQ(parsed->result_code, 42u);
  // None of the messages above may have touched the other slots, which are all still armed for a
  // day list.
  for (RequestSlot* s : others) EXPECT_FALSE(Signalled(s));
  for (RequestSlot* s : others) slots_.Release(s);
  slots_.Release(login);
}

// ---------------------------------------------------------------------------------------
// Recording list

std::vector<uint8_t> Entries(uint32_t first, uint32_t count, uint8_t salt = 0) {
  std::vector<uint8_t> bytes;
  for (uint32_t e = first; e < first + count; ++e) {
    for (uint32_t j = 0; j < kRecordingEntryBytes; ++j) {
      // Entries are 13 bytes long, so with salt 0 a byte's value is its offset in the whole list
      // modulo 256: entry 150 starts at offset 1950 with the value 158. An entry stored in the
      // wrong place therefore rarely matches. The salt makes the same entries look different, to
      // tell one sender's data from another's.
      bytes.push_back(static_cast<uint8_t>(e * 13 + j + salt));
    }
  }
  return bytes;
}

std::vector<uint8_t> Block(uint8_t slot, uint32_t total, uint16_t number, uint32_t count,
                           uint8_t salt = 0) {
  // A block before the last holds 75 entries, so the block number gives the first entry: block 2
  // starts at entry 150. A list of 160 entries thus takes blocks of 75, 75 and 10.
  const std::vector<uint8_t> entries = Entries(75u * number, count, salt);
  std::vector<uint8_t> out(kListBlockHeaderBytes + entries.size());
  ListBlockHeader header;
  header.slot = slot;
  header.total_entries = total;
  header.block_number = number;
  EXPECT_EQ(BuildListBlock(header, entries, out), out.size());
  return out;
}

TEST_F(NetworkWorkerTest, ListBlocksOutOfOrderCompleteTheListRequest) {
  LogIn();
  RequestSlot* slot = slots_.Acquire(kTypeQueryCommand, kListBlock);
  const auto index = static_cast<uint8_t>(slot->index);
  // Prepares the collector for the list that belongs to this slot. It needs the slot's index, so
  // the slot has to be acquired first.
  collector_.Begin(index);
  // A stranger's last block, with other entries, first: neither stored nor completing.
  Receive(Block(index, 160, 2, 10, 0x55), kStranger);
  EXPECT_FALSE(Signalled(slot));
  EXPECT_TRUE(std::all_of(listBuffer_.begin() + 1950, listBuffer_.begin() + 2080,
                          [](uint8_t b) { return b == 0; }));

  // Block 1 comes before block 0, and neither signals the slot: it is block 2 that reaches the
  // total of 160, since 150 + 10 = 160.
  Receive(Block(index, 160, 1, 75), kDvr);
  EXPECT_FALSE(Signalled(slot));
  Receive(Block(index, 160, 0, 75), kDvr);
  EXPECT_FALSE(Signalled(slot));
  const std::vector<uint8_t> last = Block(index, 160, 2, 10);
  Receive(last, kDvr);

  ReceivedReply out;
  ASSERT_TRUE(slots_.AwaitReply(slot, 0, &out));
  // The waiting request gets just the first 15 bytes of the last block as its reply; the entries
  // themselves are read from the list buffer.
  EXPECT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + out.length),
            std::vector<uint8_t>(last.begin(), last.begin() + 15));
  EXPECT_EQ(out.sender, kDvr);
  const std::vector<uint8_t> all = Entries(0, 160);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), listBuffer_.begin()));
  // The list takes 160 * 13 = 2080 bytes, and the byte after them must still be zero.
  EXPECT_EQ(listBuffer_[all.size()], 0);
  slots_.Release(slot);
}

TEST_F(NetworkWorkerTest, LastBlockFirstCompletesTheListEarly) {
  LogIn();
  RequestSlot* slot = slots_.Acquire(kTypeQueryCommand, kListBlock);
  const auto index = static_cast<uint8_t>(slot->index);
  collector_.Begin(index);
  // Completion depends on the block that reaches the total and not on a count of the blocks
  // received, so this one signals the slot although blocks 0 and 1 have not come.
  Receive(Block(index, 160, 2, 10), kDvr);
  ReceivedReply out;
  ASSERT_TRUE(slots_.AwaitReply(slot, 0, &out));
  EXPECT_EQ(out.length, 15u);
  const std::vector<uint8_t> tail = Entries(150, 10);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), listBuffer_.begin() + 1950));
  // Looks at offset 4 because the test data would put a 4 there. Offset 0 would hold a 0 even if
  // block 0 had arrived, and would prove nothing.
  EXPECT_EQ(listBuffer_[4], 0) << "the earlier entries are not there yet";
  slots_.Release(slot);
}

// The buffer ends inside block 2,150: 69 of its entries fit, 70 do not.
TEST_F(NetworkWorkerTest, ListBlockPastTheBufferIsDropped) {
  LogIn();
  RequestSlot* slot = slots_.Acquire(kTypeQueryCommand, kListBlock);
  const auto index = static_cast<uint8_t>(slot->index);
  collector_.Begin(index);
  // Block 2150 starts at byte 975 * 2150 = 2,096,250. With 70 entries it would end at 2,097,160, 8
  // bytes past the buffer's 2,097,152; with 69 it ends at 2,097,147 and leaves 5 bytes free. The
  // block that does not fit is dropped whole, so even its first entry is not stored.
  Receive(Block(index, 75 * 2150 + 70, 2150, 70), kDvr);
  EXPECT_FALSE(Signalled(slot));
  EXPECT_EQ(listBuffer_[975 * 2150], 0);
  const std::vector<uint8_t> last = Block(index, 75 * 2150 + 69, 2150, 69);
  Receive(last, kDvr);
  ReceivedReply out;
  ASSERT_TRUE(slots_.AwaitReply(slot, 0, &out));
  const std::vector<uint8_t> entries = Entries(75 * 2150, 69);
  EXPECT_TRUE(std::equal(entries.begin(), entries.end(), listBuffer_.begin() + 975 * 2150));
  EXPECT_EQ(975u * 2150 + entries.size(), kRecordingListBufferBytes - 5);
  slots_.Release(slot);
}

// ---------------------------------------------------------------------------------------
// Video

struct Fragment {
  uint8_t channel = 0;
  uint64_t frameNumber = 9;
  uint32_t frameLength = 0;
  uint16_t marker = 0;
  uint16_t number = 0;
  uint32_t offset = 0;  // of this piece in the frame's data
  uint32_t length = 0;  // data bytes in this fragment
  // Added to the length field in the header only, while the data keeps its size, so the field and
  // the message disagree.
  int lengthFieldError = 0;
};

uint8_t FrameByte(uint64_t frameNumber, uint32_t at) {
  // Both the position and the frame number go into the value: frame 9 starts 26, 33, 40 and frame
  // 10 starts with 57. A piece copied to the wrong offset or into the wrong frame then shows up in
  // the comparison.
  return static_cast<uint8_t>(at * 7 + frameNumber * 31 + 3);
}

std::vector<uint8_t> Build(const Fragment& f) {
  FragmentHeader header;
  // The field counts the header and the data, so 1000 data bytes give 1020. It has 16 bits, which
  // is why the long frames in these tests are cut into pieces of 60000 and not larger ones.
  header.fragment_length =
      static_cast<uint16_t>(kFragmentHeaderBytes + f.length + f.lengthFieldError);
  header.channel = f.channel;
  header.frame_number = f.frameNumber;
  header.frame_length = f.frameLength;
  header.frame_marker = f.marker;
  header.fragment_number = f.number;
  const auto head = BuildFragmentHeader(header);
  std::vector<uint8_t> m(head.begin(), head.end());
  for (uint32_t i = 0; i < f.length; ++i) m.push_back(FrameByte(f.frameNumber, f.offset + i));
  return m;
}

// A frame cut into pieces of at most `piece` bytes, in order.
std::vector<Fragment> Frame(uint8_t channel, uint64_t frameNumber, uint32_t frameLength,
                            uint32_t piece = 1000, uint16_t marker = 0) {
  std::vector<Fragment> pieces;
  uint32_t offset = 0;
  uint16_t number = 0;
  // The body runs once even for a frame of length 0, which gives a single fragment without data;
  // the end-of-recording test needs that. A length of 2500 gives pieces of 1000, 1000 and 500. The
  // piece size must not be 0 for a frame with data, or the loop would not end.
  do {
    const uint32_t length = std::min(piece, frameLength - offset);
    pieces.push_back(Fragment{channel, frameNumber, frameLength, marker, number++, offset, length});
    offset += length;
  } while (offset < frameLength);
  return pieces;
}

std::vector<uint8_t> ExpectedRecord(const Fragment& first) {
  // Builds fragment 0 and keeps only its header, then appends the whole frame's data. The header
  // is not rewritten for the joined frame: a frame of 2500 bytes gives a record of 2520 whose
  // length field still says 1020.
  std::vector<uint8_t> record = Build(first);
  record.resize(kFragmentHeaderBytes);
  for (uint32_t i = 0; i < first.frameLength; ++i) {
    record.push_back(FrameByte(first.frameNumber, i));
  }
  return record;
}

// Adds playing channels and video fragments to the fixture. The credit that these tests check is
// the number of requested frames still outstanding: asking raises it, and a frame delivered or
// given up lowers it by one.
class NetworkWorkerVideoTest : public NetworkWorkerTest {
 protected:
  // Channels 0 .. wanting-1 play; the first pass asks each for one frame.
  void StartPlaying(int wanting) {
    LogIn();
    for (int c = 0; c < wanting; ++c) channels_.Want(c, 100 + c);
    Pass();
    // A failed ASSERT leaves only this helper and not the test that called it, so the test would
    // go on with a wrong credit and report further failures.
    ASSERT_EQ(worker_->assembler().credit(), wanting);
    ASSERT_EQ(link_.sent.size(), 1u);
    link_.sent.clear();
  }

  void Feed(const std::vector<Fragment>& fragments, const WireAddress& sender = kDvr,
            MessageOrigin origin = MessageOrigin::kConnection) {
    // Queues all the fragments and then runs one pass, which also does the request step. When the
    // last outstanding frame completes, the new request goes out in that same pass, so the credit
    // may already be up again on return.
    for (const Fragment& f : fragments) link_.Queue(Build(f), sender, origin);
    Pass();
  }
};

std::vector<Fragment> Pick(const std::vector<Fragment>& all, std::initializer_list<int> order) {
  std::vector<Fragment> out;
  for (int i : order) out.push_back(all[static_cast<size_t>(i)]);
  return out;
}

TEST_F(NetworkWorkerVideoTest, FragmentsAreJoinedOrGivenUpOnce) {
  const auto three = Frame(0, 9, 2500);  // 1000, 1000, 500
  // Three kinds of damage: a length field that does not match the message, 150 data bytes for a
  // frame of 100, and a frame one byte over the limit. The last is cut to its first two pieces,
  // which is enough to see that it is given up once and not once for each fragment.
  auto offByOne = Frame(0, 9, 300);
  offByOne[0].lengthFieldError = 1;
  auto tooMuchData = Frame(0, 9, 100);
  tooMuchData[0].length = 150;
  auto tooLong = Frame(0, 9, kMaxFrameLength + 1, 60000);
  tooLong.resize(2);
  struct Case {
    const char* name;
    int wanting;
    std::vector<Fragment> fragments;
    std::vector<uint64_t> delivered;  // frame numbers, in order
    int creditAfter;                  // before the next batch
  };
  // creditAfter is wanting less the frames delivered or given up. With 2 wanted, the fragments 0,
  // 2, 1 break the frame at 2 and leave 1; the late fragment 1 must not lower it again. A wrong
  // length field leaves the credit alone, while too much data or too long a frame costs one.
  const std::vector<Case> cases = {
      {"three in order", 1, three, {9}, 0},
      {"one fragment", 1, Frame(0, 9, 300), {9}, 0},
      {"longest frame", 1, Frame(0, 9, kMaxFrameLength, 60000), {9}, 0},
      {"middle one lost", 1, Pick(three, {0, 2}), {}, 0},
      {"first one lost", 1, Pick(three, {1, 2}), {}, 0},
      {"out of order, counted once", 2, Pick(three, {0, 2, 1}), {}, 1},
      {"last one lost: still waiting", 2, Pick(three, {0, 1}), {}, 2},
      {"first one lost, counted once", 2, Pick(three, {1, 2}), {}, 1},
      {"length field off by one", 1, offByOne, {}, 1},
      {"more data than the frame", 2, tooMuchData, {}, 1},
      {"longer than 393,190 bytes", 2, tooLong, {}, 1},
      {"broken then whole",
       2,
       [&] {
         auto v = Pick(three, {0, 2});
         for (const Fragment& f : Frame(1, 10, 800, 300)) v.push_back(f);
         return v;
       }(),
       {10},
       0},
      {"two channels one after the other",
       2,
       [&] {
         auto v = Frame(1, 10, 800, 300);
         for (const Fragment& f : three) v.push_back(f);
         return v;
       }(),
       {10, 9},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime::Reset(kStart);
    // Assigned in place, so the worker's pointer to the link stays good. This also clears the
    // queue, the log of sends and the counts that TearDown compares.
    link_ = {};
    channels_ = {};
    ResetState(state_);
    Rebuild();
    StartPlaying(c.wanting);
    for (const Fragment& f : c.fragments) link_.Queue(Build(f), kDvr);
    // Handle the fragments alone, so the credit is seen before a new batch.
    ReceivedMessage message;
    while (link_.Receive(&message, 0)) {
      worker_->HandleMessage(message);
      link_.Release();
    }
    EXPECT_EQ(worker_->assembler().credit(), c.creditAfter);
    ASSERT_EQ(channels_.frames.size(), c.delivered.size());
    for (size_t i = 0; i < c.delivered.size(); ++i) {
      const DeliveredFrame& frame = channels_.frames[i];
      EXPECT_EQ(frame.frameNumber, c.delivered[i]);
      // Finds fragment 0 of the delivered frame, because the expected record starts with its
      // header. The search goes by frame number, so frames in one row need different numbers.
      const auto first = std::find_if(
          c.fragments.begin(), c.fragments.end(),
          [&](const Fragment& f) { return f.frameNumber == frame.frameNumber && f.number == 0; });
      ASSERT_NE(first, c.fragments.end());
      EXPECT_EQ(frame.channel, first->channel);
      EXPECT_EQ(frame.kind, FrameKind::kOrdinary);
      EXPECT_EQ(frame.record.size(), kFragmentHeaderBytes + first->frameLength);
      EXPECT_TRUE(frame.record == ExpectedRecord(*first)) << "header of fragment 0, then the data";
    }
    // The next pass asks again exactly when nothing is outstanding.
    Pass();
    EXPECT_EQ(link_.sent.size(), c.creditAfter == 0 ? 1u : 0u);
  }
}

TEST_F(NetworkWorkerVideoTest, MarkersGiveTheFrameKind) {
  struct Case {
    const char* name;
    uint32_t frameLength;
    uint16_t marker;
    FrameKind kind;
  };
  // The end of the recording takes both the marker 0x8001 and a length of 0: with 20 bytes of data
  // the same marker is an ordinary frame, and so is an empty frame with marker 1.
  const Case cases[] = {
      {"end of the recording", 0, 0x8001, FrameKind::kEndOfRecording},
      {"0x8001 with data is a frame", 20, 0x8001, FrameKind::kOrdinary},
      {"counted, not shown", 40, 0x8002, FrameKind::kCountedNotShown},
      {"empty ordinary frame", 0, 0x0001, FrameKind::kOrdinary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channels_ = {};
    link_.sent.clear();
    Rebuild();
    StartPlaying(1);
    Feed(Frame(0, 33, c.frameLength, 1000, c.marker));
    ASSERT_EQ(channels_.frames.size(), 1u);
    EXPECT_EQ(channels_.frames[0].kind, c.kind);
    EXPECT_EQ(channels_.frames[0].channel, 0);
    EXPECT_EQ(channels_.frames[0].frameNumber, 33u);
    EXPECT_EQ(channels_.frames[0].record.size(), 20u + c.frameLength);
    // The marker sits in bytes 16 and 17 of the 20-byte header and must reach the channel
    // unchanged.
    EXPECT_EQ(GetU16(channels_.frames[0].record.data() + 16), c.marker);
  }
}

TEST_F(NetworkWorkerVideoTest, VideoFromAnyoneButThePeerIsIgnored) {
  StartPlaying(1);
  for (const auto& [sender, origin] :
       {std::pair{kStranger, MessageOrigin::kConnection},
        std::pair{kDvrOtherPort, MessageOrigin::kConnection},
        std::pair{kServer, MessageOrigin::kConnection}, std::pair{kDvr, MessageOrigin::kOffline},
        std::pair{kDvr, MessageOrigin::kLocal}}) {
    SCOPED_TRACE(OriginName(origin));
    Feed(Frame(0, 9, 300), sender, origin);
    EXPECT_TRUE(channels_.frames.empty());
    EXPECT_EQ(worker_->assembler().credit(), 1);
    // Believed, the other party's fragment 1 would break the peer's frame.
    const auto frame = Frame(0, 9, 2500);
    // The other party's fragment 1 comes between the peer's fragments 0 and 1. The peer's frame
    // must still be joined from its own three pieces, and the request that follows restores the
    // credit of 1 for the next round.
    Feed(Pick(frame, {0}));
    Feed(Pick(frame, {1}), sender, origin);
    Feed(Pick(frame, {1, 2}));
    ASSERT_EQ(channels_.frames.size(), 1u);
    EXPECT_TRUE(channels_.frames[0].record == ExpectedRecord(frame[0]));
    channels_.frames.clear();
    EXPECT_EQ(worker_->assembler().credit(), 1) << "the next batch went out";
  }
}

TEST_F(NetworkWorkerVideoTest, FrameArrivingWithoutCreditIsDropped) {
  LogIn();
  Pass();  // nobody plays: nothing asked
  ASSERT_EQ(worker_->assembler().credit(), 0);
  // With a credit of 0 no frame was requested, so the fragments are dropped although the sender is
  // the peer and the frame is whole.
  Feed(Frame(0, 9, 2500));
  EXPECT_TRUE(channels_.frames.empty());
  // Once asked for, the same frame goes through.
  channels_.Want(0);
  Pass();
  Feed(Frame(0, 9, 2500));
  EXPECT_EQ(channels_.frames.size(), 1u);
}

TEST_F(NetworkWorkerVideoTest, CreditIsGivenUpAfterThirtySecondsWithoutVideo) {
  StartPlaying(2);
  // The fragment comes 20 s after the request and restarts the 30 s. The pass 30,000 ms later must
  // still keep the credit, as the limit has to be exceeded, and 1 ms more ends it.
  FakeTime::now += 20000;
  Feed(Pick(Frame(0, 9, 2500), {0}));  // video came: the wait starts again
  FakeTime::now += 30000;
  Pass();
  EXPECT_EQ(worker_->assembler().credit(), 2);
  EXPECT_TRUE(link_.sent.empty());
  FakeTime::now += 1;
  Pass();  // more than 30 s: given up at the end of this pass
  EXPECT_EQ(worker_->assembler().credit(), 0);
  // The credit is given up after the request step of that pass, so the new request has to wait for
  // the pass after it.
  EXPECT_TRUE(link_.sent.empty());
  Pass();
  ASSERT_EQ(link_.sent.size(), 1u) << "every playing channel is asked again";
  // Two records of 10 bytes, one for each playing channel, including the one whose frame had been
  // started.
  EXPECT_EQ(link_.sent[0].bytes.size(), 20u);
  EXPECT_EQ(worker_->assembler().credit(), 2);
}

TEST_F(NetworkWorkerVideoTest, StrangersVideoDoesNotKeepTheCreditAlive) {
  StartPlaying(1);
  FakeTime::now += 20000;
  Feed(Pick(Frame(0, 9, 2500), {0}), kStranger);
  Feed(Pick(Frame(0, 9, 2500), {0}), kDvr, MessageOrigin::kOffline);
  // Makes 30,001 ms since the request, but just 10,001 since the ignored fragments. If either of
  // those had restarted the wait, the credit would still be 1.
  FakeTime::now += 10001;
  Pass();
  EXPECT_EQ(worker_->assembler().credit(), 0);
}

TEST_F(NetworkWorkerVideoTest, CreditExpiryComparesByDifferenceAcrossTheClockWrap) {
  FakeTime::Reset(0xFFFFFFFFu - 10000);
  Rebuild();
  StartPlaying(1);
  // The clock passes its 32-bit end and reads 19,999, far below the time of the request. Unsigned
  // subtraction still gives 30,000, which is not over the limit; a plain comparison of the two
  // times would go wrong here.
  FakeTime::now += 30000;  // wraps
  Pass();
  EXPECT_EQ(worker_->assembler().credit(), 1);
  FakeTime::now += 1;
  Pass();
  EXPECT_EQ(worker_->assembler().credit(), 0);
}

// A fragment that arrives once the stop flag is up is not handed to a channel any more: the
// library is about to release the channels.
TEST_F(NetworkWorkerVideoTest, FragmentAfterTheStopFlagIsNotDelivered) {
  StartPlaying(1);
  for (const Fragment& f : Frame(0, 9, 300)) link_.Queue(Build(f), kDvr);
  // Raises the flag while the fragment is being received, so the worker already holds it when it
  // sees the stop. A status message in the same position is still handled, as a later test shows;
  // a video fragment is not.
  link_.onReceive = [&](int) { state_.stop.store(1); };
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(channels_.frames.empty());
}

// ---------------------------------------------------------------------------------------
// Frame requests

TEST_F(NetworkWorkerTest, NoRequestsWithoutLoginOrPeerConnection) {
  struct Case {
    const char* name;
    bool loggedIn;
    std::vector<WireAddress> connected;
  };
  const Case cases[] = {
      {"not logged in", false, {kDvr}},
      {"peer not connected", true, {}},
      {"connected to someone else", true, {kStranger, kServer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_ = {};
    Rebuild();
    LogIn();
    channels_.Want(0);
    Pass();
    // A request must be outstanding first, or the check for a credit of 0 after the login or the
    // connection is gone would prove nothing.
    ASSERT_EQ(worker_->assembler().credit(), 1);
    link_.sent.clear();
    link_.waits.clear();
    FakeTime::sleeps.clear();
    state_.loggedIn.store(c.loggedIn ? 1 : 0);
    link_.connected = c.connected;
    Pass();
    EXPECT_EQ(worker_->assembler().credit(), 0) << "nothing is outstanding any more";
    Pass();
    EXPECT_EQ(link_.waits, std::vector<uint32_t>(2, kWorkerLongestWaitMs))
        << "nothing due: the longest wait for a message, no sleep";
    EXPECT_TRUE(FakeTime::sleeps.empty());
    EXPECT_TRUE(link_.sent.empty());
  }
}

TEST_F(NetworkWorkerTest, OneRecordPerWantingChannelSentToThePeer) {
  LogIn();
  channels_.positions[0] = {true, 0, 0};
  // The frame number has eight different bytes, so the expected record shows their order: the
  // lowest one, 0x08, goes first. Channel 5 does not want a frame and must have no record, while
  // channel 31 follows directly after channel 3.
  channels_.positions[3] = {true, 3, 0x0102030405060708ull};
  channels_.positions[5] = {false, 5, 55};
  channels_.positions[31] = {true, 31, 77};
  FakeTime::now += 123;
  Pass();
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_EQ(link_.sent[0].to, kDvr);
  const std::vector<uint8_t> expected = {
      196, 0,  0,    0,    0,    0,    0,    0,    0,    0,     //
      196, 3,  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  //
      196, 31, 77,   0,    0,    0,    0,    0,    0,    0,
  };
  EXPECT_EQ(link_.sent[0].bytes, expected);
  EXPECT_EQ(worker_->assembler().credit(), 3);
  // Asking sets this time as well, so the wait for video is counted from the request and not from
  // whenever the last frame came.
  EXPECT_EQ(worker_->assembler().last_video_time(), kStart + 123);
  EXPECT_EQ(FakeTime::sleeps, std::vector<uint32_t>{kBusyGatherMs})
      << "a pass that asked gathers before it looks again";

  // Frames outstanding and nothing arrived: nothing more is asked, and the worker waits for
  // a message until the credit would expire (at most its longest wait), never polling.
  link_.waits.clear();
  FakeTime::sleeps.clear();
  Pass();
  EXPECT_EQ(link_.sent.size(), 1u);
  // Leaves 399 ms to the time-out. Since the credit lasts until the time-out is exceeded, the wait
  // must be 400 ms; with 399 the worker would wake 1 ms early and have to wait again.
  FakeTime::now = kStart + 123 + kFrameCreditTimeoutMs - 399;
  Pass();
  EXPECT_EQ(link_.waits, (std::vector<uint32_t>{kWorkerLongestWaitMs, 400}));
  FakeTime::now += 400;
  Pass();
  EXPECT_EQ(worker_->assembler().credit(), 0) << "expired after the wait that ended then";
  EXPECT_TRUE(FakeTime::sleeps.empty());
}

TEST_F(NetworkWorkerTest, NoChannelWantingAFrameSendsNothing) {
  LogIn();
  FakeTime::now += 50;
  Pass();
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(worker_->assembler().credit(), 0);
  EXPECT_EQ(worker_->assembler().last_video_time(), kStart + 50);
  EXPECT_TRUE(FakeTime::sleeps.empty());
  // All 32 channels are looked at in the pass even though none wants a frame.
  EXPECT_EQ(channels_.asked.size(), 32u);
}

TEST_F(NetworkWorkerTest, ChannelCountBoundsThePositionsAsked) {
  struct Case {
    int32_t count;
    int asked;
  };
  // The count is held between 0 and 32: 40 asks 32 channels, and -1 asks none instead of being
  // taken as a large number.
  for (const Case c :
       {Case{4, 4}, Case{1, 1}, Case{32, 32}, Case{40, 32}, Case{0, 0}, Case{-1, 0}}) {
    SCOPED_TRACE("channel count " + std::to_string(c.count));
    link_ = {};
    channels_ = {};
    Rebuild();
    LogIn();
    // Wants a frame on 64 channels, more than any count in the table, so the limit seen below must
    // come from the worker and not from a lack of channels that want one.
    for (int p = 0; p < 64; ++p) channels_.Want(p, 1000 + p);
    state_.channelCount.store(c.count);
    Pass();
    std::vector<int> expectedAsked(static_cast<size_t>(c.asked));
    for (int p = 0; p < c.asked; ++p) expectedAsked[static_cast<size_t>(p)] = p;
    EXPECT_EQ(channels_.asked, expectedAsked);
    EXPECT_EQ(worker_->assembler().credit(), c.asked);
    if (c.asked == 0) {
      EXPECT_TRUE(link_.sent.empty());
      continue;
    }
    ASSERT_EQ(link_.sent.size(), 1u);
    const std::vector<uint8_t>& bytes = link_.sent[0].bytes;
    ASSERT_EQ(bytes.size(), 10u * static_cast<size_t>(c.asked));
    for (int p = 0; p < c.asked; ++p) {
      EXPECT_EQ(bytes[10 * p], 196);
      EXPECT_EQ(bytes[10 * p + 1], p);
      EXPECT_EQ(GetU64(bytes.data() + 10 * p + 2), 1000u + p);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The stop flag

TEST_F(NetworkWorkerTest, StopFlagEndsThePassAfterTheMessageInHand) {
  LogIn();
  channels_.Want(0);
  Receive(Notice(15), kStranger);  // a first pass: one request out
  link_.sent.clear();
  FakeTime::sleeps.clear();
  const int connectedQueries = link_.isConnectedQueries;
  link_.Queue(Notice(15), kStranger);
  link_.Queue(Notice(16), kStranger);
  link_.Queue(Notice(17), kStranger);
  link_.onReceive = [&](int count) {
    // The count runs on from the Receive above, which took message 1. The third is therefore the
    // type 16 notice, whose status 104 must appear, while type 17 stays in the queue.
    if (count == 3) state_.stop.store(1);
  };
  EXPECT_FALSE(Pass());
  EXPECT_EQ(state_.peerStatus.load(), 104) << "the message in hand is still handled";
  EXPECT_EQ(link_.inbox.size(), 1u) << "no further message is taken";
  EXPECT_EQ(link_.isConnectedQueries, connectedQueries) << "no frame-request step";
  EXPECT_TRUE(FakeTime::sleeps.empty());
}

TEST_F(NetworkWorkerTest, StopFlagWithNothingQueuedEndsThePassBeforeTheRequests) {
  LogIn();
  channels_.Want(0);
  state_.stop.store(1);
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(link_.isConnectedQueries, 0);
  EXPECT_TRUE(FakeTime::sleeps.empty());
}

TEST_F(NetworkWorkerTest, RunReturnsOnceTheStopFlagIsSet) {
  link_.onPoll = [&](int polls) {
    if (polls == 5) state_.stop.store(1);
  };
  // Runs on the test's own thread, so it returns only because the hook raises the flag at the
  // fifth poll; a worker that missed the flag would hang the test.
  worker_->Run();
  EXPECT_EQ(link_.polls, 5);
  EXPECT_EQ(link_.waits, std::vector<uint32_t>(5, kWorkerLongestWaitMs))
      << "five idle waits for a message, not logged in; the stop ends the last";
  EXPECT_TRUE(FakeTime::sleeps.empty());
}

// Logged in, connected and nothing playing: every wait is the longest, it ends only by its
// time-out (no message, no wake), and the worker neither sleeps nor asks for anything. One
// pass a second is all an idle worker costs, in either request mode.
TEST_F(NetworkWorkerTest, IdleWorkerWaitsTheLongestAndAsksNothing) {
  for (const int framesInFlight : {1, 5}) {
    SCOPED_TRACE(framesInFlight == 1 ? "lock-step" : "frames in flight");
    link_ = {};
    channels_ = {};
    parts_.framesInFlight = framesInFlight;
    Rebuild();
    LogIn();
    // Lets the clock move on by the length of the wait, as a real time-out would. Without it the
    // time would stand still and the loop below would end only at its bound of 1000 passes.
    link_.onWait = [](uint32_t ms) { FakeTime::now += ms; };
    const uint32_t start = FakeTime::now;
    int passes = 0;
    while (FakeTime::now - start < 60'000 && passes < 1000) {
      ASSERT_TRUE(Pass());
      ++passes;
    }
    // The longest wait is 1000 ms, so 60,000 ms take 60 passes. A higher number would mean that
    // the worker woke without cause.
    EXPECT_EQ(passes, 60) << "one pass a second";
    EXPECT_EQ(link_.waits, std::vector<uint32_t>(60, kWorkerLongestWaitMs));
    EXPECT_TRUE(link_.sent.empty());
    EXPECT_TRUE(FakeTime::sleeps.empty());
  }
}

}  // namespace
}  // namespace strova::dvr
