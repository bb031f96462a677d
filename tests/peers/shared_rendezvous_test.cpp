// Two rendezvous cores sharing one real redis-server (skipped when there is none): a lookup
// at A for a DVR connected to B, and the punch between them, each server sending its own
// side's port query and schedule, with the same attempt data on both.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "peer_test_support.h"
#include "peers/peer_messages.h"
#include "peers/redis_registry.h"
#include "peers/rendezvous_core.h"
#include "redis_server.h"

namespace strova::peers {
namespace {

using testing::Addr;
using testing::Guid;
using testing::RecordingOutput;
using testing::RedisServer;
using testing::SentMessage;

const WireAddress kDvr = Addr(203, 0, 113, 5, 40001);
const WireAddress kViewer = Addr(198, 51, 100, 7, 50001);
const WireGuid kDvrGuid = Guid(0x1000);
const WireGuid kViewerGuid = Guid(0x3000);

template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

ConnectionInfo Connection(const WireAddress& address, const WireGuid& guid,
                          const WireAddress& private_address) {
  ConnectionInfo c;
  c.address = address;
  c.guid = guid;
  c.incoming = true;
  c.private_addresses[0] = private_address;
  return c;
}

// One server: its registry and core, and what it sent.
struct Server {
  explicit Server(uint16_t redis_port) {
    RedisRegistryOptions options;
    options.port = redis_port;
    options.reconnect_ms = 100;
    registry = std::make_unique<RedisRegistry>(options);
    registry->Start();
    core = std::make_unique<RendezvousCore>(RendezvousConfig{}, &out, registry.get());
  }
  RecordingOutput out;
  std::unique_ptr<RedisRegistry> registry;
  std::unique_ptr<RendezvousCore> core;
};

class SharedRendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!redis_.Start(&why)) GTEST_SKIP() << "no Redis for this test: " << why;
    a_ = std::make_unique<Server>(redis_.port());
    b_ = std::make_unique<Server>(redis_.port());
    ASSERT_TRUE(Run([&] { return a_->registry->Ready() && b_->registry->Ready(); }));
  }

  // Ticks both servers (at the same `now_`) until `done` holds, for up to 10 s.
  bool Run(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      a_->core->Tick(now_);
      b_->core->Tick(now_);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Waits for the one message `server` sends next and returns it.
  SentMessage Next(Server& server) {
    EXPECT_TRUE(Run([&] { return !server.out.sent.empty(); })) << server.out.AllLog();
    auto sent = server.out.Take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? SentMessage{} : sent[0];
  }

  void RegisterDvrAtB() {
    b_->core->OnConnected(Connection(kDvr, kDvrGuid, Addr(192, 168, 1, 20, 40001)), now_);
    b_->core->OnMessage(kDvr, V(BuildDvrRegistration({dvr::MakeTextField("shop"),
                                                      dvr::MakeTextField("lookup-pw")})),
                        now_);
    const SentMessage reply = Next(*b_);
    EXPECT_EQ(reply.to, kDvr);
    EXPECT_EQ(ParseDvrRegistrationReply(reply.bytes), kResultOk);
  }

  dvr::PeerLookupReply LookupAtA(const std::string& password) {
    a_->core->OnMessage(kViewer,
                        V(dvr::BuildPeerLookupRequest(
                            {4, dvr::MakeTextField("shop"), dvr::MakeTextField(password)})),
                        now_);
    const SentMessage reply = Next(*a_);
    EXPECT_EQ(reply.to, kViewer);
    const auto parsed = dvr::ParsePeerLookupReply(reply.bytes);
    EXPECT_TRUE(parsed);
    return parsed.value_or(dvr::PeerLookupReply{});
  }

  RedisServer redis_;
  std::unique_ptr<Server> a_;
  std::unique_ptr<Server> b_;
  uint32_t now_ = 100000;
};

TEST_F(SharedRendezvousTest, LookupAndPunchAcrossTwoServers) {
  RegisterDvrAtB();
  a_->core->OnConnected(Connection(kViewer, kViewerGuid, Addr(192, 168, 2, 9, 50001)), now_);
  EXPECT_EQ(LookupAtA("wrong").result_code, kResultLookupWrongPassword);
  const dvr::PeerLookupReply found = LookupAtA("lookup-pw");
  EXPECT_EQ(found.online, 1u);
  EXPECT_EQ(found.slot, 4);
  EXPECT_EQ(found.dvr_guid, kDvrGuid);
  EXPECT_EQ(found.public_ip, kDvr.ip);
  EXPECT_EQ(found.addresses[0], Addr(192, 168, 1, 20, 40001));
  EXPECT_EQ(found.addresses[9], kDvr);

  // The punch request at A: B sends its DVR the port query, then A its viewer.
  a_->core->OnMessage(kViewer, V(dvr::BuildPunchRequest(kDvrGuid)), now_);
  const SentMessage dvr_query = Next(*b_);
  EXPECT_EQ(dvr_query.to, kDvr);
  const SentMessage viewer_query = Next(*a_);
  EXPECT_EQ(viewer_query.to, kViewer);
  const auto q_dvr = dvr::ParsePortQuery(dvr_query.bytes);
  const auto q_viewer = dvr::ParsePortQuery(viewer_query.bytes);
  ASSERT_TRUE(q_dvr && q_viewer);
  EXPECT_EQ(a_->core->AttemptCount(), 1u);
  EXPECT_EQ(b_->core->AttemptCount(), 1u);

  now_ += 30;
  a_->core->OnMessage(kViewer, V(dvr::BuildPortQueryAnswer({*q_viewer, 50999})), now_);
  b_->core->OnMessage(kDvr, V(dvr::BuildPortQueryAnswer({*q_dvr, 0})), now_);
  const auto to_viewer = dvr::ParsePunchSchedule(Next(*a_).bytes);
  const auto to_dvr = dvr::ParsePunchSchedule(Next(*b_).bytes);
  ASSERT_TRUE(to_viewer && to_dvr);
  // Same attempt, each told of the other; both start the lead after the moment each server
  // had both answers (here the same `now_`).
  EXPECT_EQ(to_viewer->attempt_number, to_dvr->attempt_number);
  EXPECT_EQ(to_viewer->start_time_ms, now_ + RendezvousConfig{}.schedule_lead_ms);
  EXPECT_EQ(to_dvr->start_time_ms, to_viewer->start_time_ms);
  EXPECT_EQ(to_viewer->target, kDvrGuid);
  EXPECT_EQ(to_dvr->target, kViewerGuid);
  EXPECT_TRUE(to_viewer->initiator);
  EXPECT_FALSE(to_dvr->initiator);
  EXPECT_EQ(to_viewer->public_address, kDvr);
  EXPECT_EQ(to_dvr->public_address, Addr(198, 51, 100, 7, 50999));
  EXPECT_EQ(to_viewer->private_addresses[0], Addr(192, 168, 1, 20, 40001));
  EXPECT_EQ(to_dvr->private_addresses[0], Addr(192, 168, 2, 9, 50001));

  // The DVR's PunchDone ends the attempt at both servers.
  const std::vector<uint8_t> done{66};
  b_->core->OnMessage(kDvr, done, now_);
  EXPECT_EQ(b_->core->AttemptCount(), 0u);
  EXPECT_TRUE(Run([&] { return a_->core->AttemptCount() == 0; }));
  EXPECT_TRUE(a_->out.sent.empty());
  EXPECT_EQ(a_->out.AllLog().find("lookup-pw"), std::string::npos);
  EXPECT_EQ(b_->out.AllLog().find("lookup-pw"), std::string::npos);
}

TEST_F(SharedRendezvousTest, SidesLostAtEitherServerEndTheAttemptWithTheirNotices) {
  RegisterDvrAtB();
  a_->core->OnConnected(Connection(kViewer, kViewerGuid, Addr(192, 168, 2, 9, 50001)), now_);
  ASSERT_EQ(LookupAtA("lookup-pw").online, 1u);
  // The viewer leaves A during the attempt: the DVR at B hears notice 69 naming it.
  a_->core->OnMessage(kViewer, V(dvr::BuildPunchRequest(kDvrGuid)), now_);
  const auto q_dvr = dvr::ParsePortQuery(Next(*b_).bytes);
  ASSERT_TRUE(q_dvr);
  Next(*a_);
  a_->core->OnDisconnected(kViewer, now_);
  const SentMessage notice = Next(*b_);
  EXPECT_EQ(notice.to, kDvr);
  EXPECT_EQ(notice.bytes,
            testing::Expect(21).U8(0, 69).Guid(1, kViewerGuid).U32(17, 1).bytes());
  EXPECT_EQ(b_->core->AttemptCount(), 0u);

  // The DVR has left B by the next request: the viewer gets notice 67, no port query.
  a_->core->OnConnected(Connection(kViewer, kViewerGuid, Addr(192, 168, 2, 9, 50001)), now_);
  ASSERT_EQ(LookupAtA("lookup-pw").online, 1u);
  b_->core->OnDisconnected(kDvr, now_);
  a_->core->OnMessage(kViewer, V(dvr::BuildPunchRequest(kDvrGuid)), now_);
  const SentMessage gone = Next(*a_);
  EXPECT_EQ(gone.to, kViewer);
  EXPECT_EQ(gone.bytes, testing::Expect(17).U8(0, 67).Guid(1, kDvrGuid).bytes());
  EXPECT_EQ(a_->core->AttemptCount(), 0u);
  // And its name is offline for lookups at A now.
  EXPECT_TRUE(Run([&] { return true; }));
  EXPECT_EQ(LookupAtA("lookup-pw").result_code, kResultLookupOffline);
}

}  // namespace
}  // namespace strova::peers
