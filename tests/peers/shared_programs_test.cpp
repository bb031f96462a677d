// Two strova-rendezvous processes sharing one redis-server of the test's own (skipped when
// there is none), all on 127.0.0.1: a client at one server finds and punches to a DVR
// registered at the other, and when that server dies the DVR registers at the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "peer_test_support.h"
#include "program_runner.h"
#include "redis_server.h"
#include "test_client.h"

namespace strova::peers {
namespace {

using testing::ProgramRunner;
using testing::ReceivedPacket;
using testing::RedisServer;
using testing::TestClient;

namespace fs = std::filesystem;

constexpr const char* kLookupPassword = "shop-lookup-pw";

template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

class SharedProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!redis_.Start(&why)) GTEST_SKIP() << "no Redis for this test: " << why;
    std::string pattern = (fs::temp_directory_path() / "strova-shared-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // A DVR with no recordings: only its registration and punching matter here.
    std::ofstream(folder_ / "index.txt") << "# none\n";
    std::ofstream(folder_ / "dvr.conf") << "user = admin 1234\nlookup-name = shop\n"
                                        << "lookup-password = " << kLookupPassword << "\n";
    fs::permissions(folder_ / "dvr.conf", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // Starts a server on the shared registry; returns its port once it is connected there.
  uint16_t StartServer(ProgramRunner& server) {
    EXPECT_TRUE(server.Start(STROVA_RENDEZVOUS_PATH,
                             {"--host", "127.0.0.1", "--port", "0", "--registry",
                              "redis://127.0.0.1:" + std::to_string(redis_.port())}));
    const uint16_t port = server.ListeningPort();
    EXPECT_NE(server.WaitForLine(": connected; this server is"), "") << server.AllOutput();
    return port;
  }

  uint16_t StartDvr(ProgramRunner& dvr, uint16_t server_port) {
    EXPECT_TRUE(dvr.Start(STROVA_DVRSIM_PATH,
                          {"--folder", folder_.string(), "--host", "127.0.0.1", "--port", "0",
                           "--config", (folder_ / "dvr.conf").string(), "--server",
                           "127.0.0.1:" + std::to_string(server_port)}));
    return dvr.ListeningPort();
  }

  static std::optional<dvr::PeerLookupReply> Lookup(TestClient& client, uint16_t server_port) {
    client.Send(server_port, V(dvr::BuildPeerLookupRequest({5, dvr::MakeTextField("shop"),
                                                            dvr::MakeTextField(kLookupPassword)})));
    const auto reply = client.NextOfType(dvr::kTypePeerLookupReply);
    if (!reply) return std::nullopt;
    return dvr::ParsePeerLookupReply(reply->bytes);
  }

  RedisServer redis_;
  fs::path folder_;
};

TEST_F(SharedProgramsTest, ClientAtOneServerReachesADvrAtAnotherAndItsNameMovesWhenThatDies) {
  ProgramRunner a, b;
  const uint16_t a_port = StartServer(a);
  const uint16_t b_port = StartServer(b);
  ASSERT_TRUE(a_port != 0 && b_port != 0);
  ProgramRunner dvr;
  const uint16_t dvr_port = StartDvr(dvr, b_port);
  ASSERT_NE(dvr.WaitForLine("registration as 'shop': accepted"), "") << dvr.AllOutput();
  TestClient direct;
  const auto dvr_accepted = direct.Connect(dvr_port, core::DefaultSettings().peerPassword);
  ASSERT_TRUE(dvr_accepted);
  dvr::WireGuid dvr_guid;
  for (int i = 0; i < 4; ++i) dvr_guid.words[i] = dvr_accepted->guid.words[i];

  TestClient client;
  const auto accepted = client.Connect(a_port, core::DefaultSettings().serverPassword);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->bytes[0], transport::MSG_CONNECTION_ACCEPTED);
  auto found = Lookup(client, a_port);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->online, 1u);
  EXPECT_EQ(found->dvr_guid, dvr_guid);
  EXPECT_EQ(found->addresses[9], (dvr::WireAddress{transport::kLoopbackIp, dvr_port}));

  // The punch: A sends our port query and schedule, B the DVR's; the DVR's probe reaches us.
  client.Send(a_port, V(dvr::BuildPunchRequest(dvr_guid)));
  const auto query = client.NextOfType(dvr::kTypePortQuery);
  ASSERT_TRUE(query) << a.AllOutput() << b.AllOutput();
  client.Send(a_port,
              V(dvr::BuildPortQueryAnswer({*dvr::ParsePortQuery(query->bytes), client.port()})));
  const auto schedule_packet =
      client.Next([](const ReceivedPacket& p) { return dvr::IsPunchSchedule(p.bytes); });
  ASSERT_TRUE(schedule_packet) << a.AllOutput() << b.AllOutput();
  const auto schedule = dvr::ParsePunchSchedule(schedule_packet->bytes);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->target, dvr_guid);
  EXPECT_EQ(schedule->public_address, (dvr::WireAddress{transport::kLoopbackIp, dvr_port}));
  EXPECT_TRUE(schedule->initiator);
  const auto probe = client.NextOfType(dvr::kTypePunchProbe);
  ASSERT_TRUE(probe) << dvr.AllOutput();
  EXPECT_EQ(dvr::ParsePunchProbe(probe->bytes)->attempt_number, schedule->attempt_number);
  const auto answer = dvr::BuildPunchProbe({1, schedule->attempt_number, probe->from.port});
  const auto data = answer->OfflineData();
  ASSERT_TRUE(client.net()->SendOfflineMessage("127.0.0.1", probe->from.port, 13, data.data(),
                                               static_cast<uint32_t>(data.size()), 0));
  EXPECT_NE(dvr.WaitForLine("succeeded"), "") << dvr.AllOutput();
  EXPECT_NE(a.WaitForLine("ended by the other server"), "") << a.AllOutput();

  // B dies; the DVR (a new one here, as a DVR's retry would) registers at A, which takes the
  // name over at once though B's entry has not expired yet.
  EXPECT_EQ(b.Stop(SIGKILL), -2);
  EXPECT_EQ(dvr.Stop(), 0);
  // Until the DVR registers again its old entry answers lookups, and a punch toward it ends
  // at once: nobody listens on the dead server's channel.
  found = Lookup(client, a_port);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->online, 1u);
  client.Send(a_port, V(dvr::BuildPunchRequest(dvr_guid)));
  const auto gone = client.NextOfType(67);
  ASSERT_TRUE(gone) << a.AllOutput();
  EXPECT_EQ(gone->bytes, testing::Expect(17).U8(0, 67).Guid(1, dvr_guid).bytes());
  ProgramRunner moved;
  const uint16_t moved_port = StartDvr(moved, a_port);
  ASSERT_NE(moved.WaitForLine("registration as 'shop': accepted"), "")
      << moved.AllOutput() << a.AllOutput();
  found = Lookup(client, a_port);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->online, 1u);
  EXPECT_EQ(found->addresses[9], (dvr::WireAddress{transport::kLoopbackIp, moved_port}));

  for (ProgramRunner* p : {&a, &b, &moved}) {
    EXPECT_EQ(p->AllOutput().find(kLookupPassword), std::string::npos);
  }
  EXPECT_EQ(moved.Stop(), 0);
  EXPECT_EQ(a.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace strova::peers
