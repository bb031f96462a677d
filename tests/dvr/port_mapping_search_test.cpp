// The router search beside the network worker: a router held in its search keeps nothing
// of the connect path waiting, its report goes to the server when it is done, one search
// runs at a time, and a stop ends a held search.
#include "dvr/port_mapping_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dvr/login_messages.h"
#include "dvr/network_worker.h"
#include "dvr/server_messages.h"
#include "dvr/wire_bytes.h"
#include "dvr/worker_fakes.h"

namespace strova::dvr {
namespace {

using testing::FakeChannelSink;
using testing::FakePunchStarter;
using testing::FakeTime;
using testing::FakeWorkerLink;
using testing::RouterLog;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

const WireAddress kServer{Ip(10, 0, 0, 1), 5191};
const WireAddress kDvr{Ip(192, 168, 5, 20), 9000};
const WireAddress kLocal{Ip(192, 168, 1, 37), 4000};
const WireAddress kExternal{Ip(203, 0, 113, 5), 41234};
// Bounds of the waits for the other thread: far above what it needs, so they never decide a
// result; a fault shows as a failed expectation, not as a hang.
constexpr uint32_t kThreadWaitMs = 20'000;

// The worker's link, whose Send, IsConnected and CloseConnection the search thread may call
// at the same time as the worker: those three keep their own records under a lock.
class SharedLink : public FakeWorkerLink {
 public:
  bool Send(const uint8_t* data, size_t length, const WireAddress& to) override {
    std::lock_guard lock(mutex_);
    sentShared_.push_back(testing::SentMessage{std::vector<uint8_t>(data, data + length), to});
    return true;
  }
  bool IsConnected(const WireAddress& address) override {
    std::lock_guard lock(mutex_);
    return std::find(up_.begin(), up_.end(), address) != up_.end();
  }
  void CloseConnection(const WireAddress& address) override {
    std::lock_guard lock(mutex_);
    closesShared_.push_back(address);
    up_.erase(std::remove(up_.begin(), up_.end(), address), up_.end());
  }

  void Connect(const WireAddress& address) {
    std::lock_guard lock(mutex_);
    up_.push_back(address);
  }
  std::vector<testing::SentMessage> Sent() {
    std::lock_guard lock(mutex_);
    return sentShared_;
  }
  std::vector<WireAddress> Closes() {
    std::lock_guard lock(mutex_);
    return closesShared_;
  }

 private:
  std::mutex mutex_;
  std::vector<WireAddress> up_;
  std::vector<testing::SentMessage> sentShared_;
  std::vector<WireAddress> closesShared_;
};

// A router whose search goes on until the test lets it end (or the library's stop flag is
// set, which the real client sees at its next short wait).
class HeldRouter : public PortMappingFactory {
 public:
  explicit HeldRouter(const ConnectionState* state) : state_(state) {}

  std::unique_ptr<PortMapping> Create() override;

  // What the searches find once released.
  bool gateway = true;
  bool addWorks = true;

  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitForSearches(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kThreadWaitMs),
                             [&] { return searching_ + log_.discoveries >= count; });
  }
  RouterLog Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  int Searching() {
    std::lock_guard lock(mutex_);
    return searching_;
  }
  int MostAtOnce() {
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }

 private:
  friend class HeldMapping;
  const ConnectionState* state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int searching_ = 0;
  int mostAtOnce_ = 0;
  RouterLog log_;  // discoveries counts the searches that ended
};

class HeldMapping : public PortMapping {
 public:
  explicit HeldMapping(HeldRouter* router) : router_(router) {}

  bool Discover() override {
    std::unique_lock lock(router_->mutex_);
    ++router_->searching_;
    router_->mostAtOnce_ = std::max(router_->mostAtOnce_, router_->searching_);
    router_->changed_.notify_all();
    const auto stopped = [this] { return router_->state_->stop.load() != 0; };
    // Short waits, as the real client's: nobody notifies this wait of the stop flag.
    for (int step = 0; step < 2000 && !router_->released_ && !stopped(); ++step) {
      router_->changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    --router_->searching_;
    ++router_->log_.discoveries;
    router_->log_.calls.push_back("discover");
    router_->changed_.notify_all();
    return router_->released_ && !stopped() && router_->gateway;
  }
  bool AddUdpMapping(const std::string& description, const std::string& internalClient,
                     uint16_t externalPort, uint16_t internalPort) override {
    std::lock_guard lock(router_->mutex_);
    router_->log_.added.push_back({description, internalClient, externalPort, internalPort});
    router_->log_.calls.push_back("add");
    return router_->addWorks;
  }
  bool DeleteMapping(uint16_t externalPort) override {
    std::lock_guard lock(router_->mutex_);
    router_->log_.deleted.push_back(externalPort);
    router_->log_.calls.push_back("delete");
    return true;
  }

 private:
  HeldRouter* router_;
};

std::unique_ptr<PortMapping> HeldRouter::Create() { return std::make_unique<HeldMapping>(this); }

std::vector<uint8_t> Notice(uint8_t type) {
  std::vector<uint8_t> m(9, 0x5A);
  m[0] = type;
  return m;
}

std::vector<uint8_t> Report(uint8_t flags, uint16_t port) {
  return {165, flags, static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8), 0, 0};
}

// The worker with its fakes, connected to the server; the router held.
class Scene {
 public:
  Scene() : listBuffer_(kRecordingListBufferBytes), collector_(listBuffer_), router(&state) {
    FakeTime::Reset(1000);
    slots.Create();
    link.local = kLocal;
    link.external = kExternal;
    link.Connect(kServer);
    NetworkWorkerParts parts;
    parts.state = &state;
    parts.link = &link;
    parts.slots = &slots;
    parts.recordingList = &collector_;
    parts.channels = &channels_;
    parts.portMapping = &router;
    parts.punch = &punch;
    parts.serverIps = {kServer.ip, kServer.ip};
    parts.nowMs = &FakeTime::Now;
    parts.sleepMs = &FakeTime::Sleep;
    worker = std::make_unique<NetworkWorker>(parts);
  }
  ~Scene() {
    // A search still held ends with the stop flag, as at Uninit.
    state.stop.store(1);
    worker.reset();
  }

  void Handle(const std::vector<uint8_t>& bytes, const WireAddress& sender,
              MessageOrigin origin = MessageOrigin::kConnection) {
    ReceivedMessage message;
    message.data = bytes.data();
    message.length = bytes.size();
    message.sender = sender;
    message.origin = origin;
    worker->HandleMessage(message);
  }

  bool SearchDone() { return worker->port_mapping_search()->WaitUntilIdle(kThreadWaitMs); }

  // The lookup of an online DVR, answered into its slot; true when the slot got it.
  bool LookUp() {
    RequestSlot* slot = slots.Acquire(kTypePeerLookupReply, kAnySubCode);
    if (slot == nullptr) return false;
    PeerLookupReply reply;
    reply.slot = static_cast<uint8_t>(slot->index);
    reply.online = 1;
    reply.dvr_guid.words = {1, 2, 3, 4};
    const auto bytes = BuildPeerLookupReply(reply);
    Handle(std::vector<uint8_t>(bytes.begin(), bytes.end()), kServer);
    ReceivedReply out;
    const bool answered = slots.AwaitReply(slot, 0, &out);
    slots.Release(slot);
    return answered;
  }

  // The DVR's login reply, answered into its slot.
  bool LogIn() {
    RequestSlot* slot = slots.Acquire(189, 1);
    if (slot == nullptr) return false;
    std::vector<uint8_t> reply(39, 0);
    reply[0] = 189;
    reply[1] = 1;
    reply[2] = static_cast<uint8_t>(slot->index);
    Handle(reply, kDvr);
    ReceivedReply out;
    const bool answered = slots.AwaitReply(slot, 0, &out);
    slots.Release(slot);
    return answered;
  }

  ConnectionState state;
  SharedLink link;
  RequestSlotTable slots;

 private:
  std::vector<uint8_t> listBuffer_;
  RecordingListCollector collector_;
  FakeChannelSink channels_;

 public:
  HeldRouter router;
  FakePunchStarter punch;
  std::unique_ptr<NetworkWorker> worker;
};

TEST(RouterSearchBesideWorker, LookupPunchConnectAndLoginGoOnWhileTheSearchIsHeld) {
  struct Case {
    const char* name;
    bool releasedBeforeTheDvrConnects;
  };
  const Case cases[] = {
      {"search done after the punch: the server is still connected and gets the report", true},
      {"search done after the login: the server connection is gone, no report", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.Handle(Notice(14), kServer);
    EXPECT_EQ(scene.state.serverStatus.load(), 2);
    ASSERT_EQ(scene.link.timeouts.size(), 1u);
    EXPECT_EQ(scene.link.timeouts[0].ms, 30000u);
    EXPECT_EQ(scene.link.timeouts[0].address, kServer);
    ASSERT_TRUE(scene.router.WaitForSearches(1));
    EXPECT_EQ(scene.router.Searching(), 1) << "the worker is back while the router is searched";

    EXPECT_TRUE(scene.LookUp());
    ASSERT_EQ(scene.punch.starts.size(), 1u) << "the punch starts from the lookup reply";
    EXPECT_EQ(scene.punch.starts[0].server, kServer);
    scene.Handle({kTypePunchSucceeded, 1}, kDvr, MessageOrigin::kLocal);
    EXPECT_EQ(scene.link.connects, std::vector<WireAddress>{kDvr});
    EXPECT_EQ(scene.state.peerStatus.load(), 103);

    if (c.releasedBeforeTheDvrConnects) {
      EXPECT_TRUE(scene.link.Sent().empty()) << "no report before the search is done";
      scene.router.Release();
      ASSERT_TRUE(scene.SearchDone());
      const auto sent = scene.link.Sent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, kServer);
      EXPECT_EQ(sent[0].bytes, Report(0x11, 41234));
    }
    scene.link.Connect(kDvr);
    scene.Handle(Notice(14), kDvr);
    EXPECT_EQ(scene.state.peerStatus.load(), 102);
    EXPECT_EQ(scene.link.Closes(), std::vector<WireAddress>{kServer});
    EXPECT_TRUE(scene.LogIn());
    if (!c.releasedBeforeTheDvrConnects) {
      EXPECT_EQ(scene.router.Searching(), 1) << "still held after the login";
      scene.router.Release();
      ASSERT_TRUE(scene.SearchDone());
      EXPECT_TRUE(scene.link.Sent().empty()) << "nothing after the library left the server";
    }

    // Made either way, so Uninit removes it.
    EXPECT_EQ(scene.state.mappingMade.load(), 1u);
    EXPECT_EQ(scene.state.mappedExternalPort.load(), 41234);
    const RouterLog log = scene.router.Log();
    ASSERT_EQ(log.added.size(), 1u);
    EXPECT_EQ(log.added[0].description, "dvrclient37");
    EXPECT_EQ(log.added[0].internalClient, "192.168.1.37");
    EXPECT_EQ(log.added[0].externalPort, 41234);
    EXPECT_EQ(log.added[0].internalPort, 4000);
    // The worker itself never paused, for the router or for the punched connection.
    EXPECT_TRUE(FakeTime::sleeps.empty());
  }
}

TEST(RouterSearchBesideWorker, TheReportFollowsWhatTheSearchFound) {
  struct Case {
    const char* name;
    bool gateway;
    bool addWorks;
    bool reported;
    uint8_t flags;
  };
  const Case cases[] = {
      {"mapping added", true, true, true, 0x11},
      {"mapping refused", true, false, true, 0x01},
      {"no gateway answers", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.router.gateway = c.gateway;
    scene.router.addWorks = c.addWorks;
    scene.router.Release();
    scene.Handle(Notice(14), kServer);
    ASSERT_TRUE(scene.SearchDone());
    const auto sent = scene.link.Sent();
    ASSERT_EQ(sent.size(), c.reported ? 1u : 0u);
    if (c.reported) EXPECT_EQ(sent[0].bytes, Report(c.flags, 41234));
    EXPECT_EQ(scene.state.mappingMade.load(), c.addWorks ? 1u : 0u);
    EXPECT_EQ(scene.router.Log().added.size(), c.gateway ? 1u : 0u);
  }
}

TEST(RouterSearchBesideWorker, AcceptancesDuringAHeldSearchRunOneSearchAtATime) {
  Scene scene;
  scene.Handle(Notice(14), kServer);
  ASSERT_TRUE(scene.router.WaitForSearches(1));
  // The server accepts again (a reconnect) twice while the first search is held, the
  // second time under another external port.
  scene.Handle(Notice(14), kServer);
  scene.link.external.port = 41300;
  scene.Handle(Notice(14), kServer);
  EXPECT_EQ(scene.router.Searching(), 1);
  scene.router.Release();
  ASSERT_TRUE(scene.SearchDone());

  EXPECT_EQ(scene.router.MostAtOnce(), 1);
  const RouterLog log = scene.router.Log();
  // The first search, then the newest waiting one, which moves the mapping to its port.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"discover", "add", "discover", "delete", "add"}));
  EXPECT_EQ(log.deleted, std::vector<uint16_t>{41234});
  EXPECT_EQ(scene.state.mappedExternalPort.load(), 41300);
  // Only the newest acceptance's search reports.
  auto sent = scene.link.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, Report(0x11, 41300));

  // Accepted again under the same port: the router keeps its one mapping.
  scene.Handle(Notice(14), kServer);
  ASSERT_TRUE(scene.SearchDone());
  EXPECT_EQ(scene.router.Log().deleted.size(), 1u);
  EXPECT_EQ(scene.router.Log().added.size(), 3u);
  sent = scene.link.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, Report(0x11, 41300));
}

TEST(RouterSearchBesideWorker, TheStopFlagEndsAHeldSearchAndRunWaitsForIt) {
  Scene scene;
  scene.Handle(Notice(14), kServer);
  ASSERT_TRUE(scene.router.WaitForSearches(1));
  scene.state.stop.store(1);
  // Run sees the flag, ends the search and returns only once it has ended.
  scene.worker->Run();
  EXPECT_EQ(scene.router.Searching(), 0);
  EXPECT_EQ(scene.router.Log().discoveries, 1);
  EXPECT_TRUE(scene.router.Log().added.empty());
  EXPECT_TRUE(scene.link.Sent().empty());
  EXPECT_EQ(scene.state.mappingMade.load(), 0u);
  // Stopped for good: a late acceptance starts nothing.
  scene.Handle(Notice(14), kServer);
  EXPECT_TRUE(scene.worker->port_mapping_search()->WaitUntilIdle(0));
  EXPECT_EQ(scene.router.Log().discoveries, 1);
}

}  // namespace
}  // namespace strova::dvr
