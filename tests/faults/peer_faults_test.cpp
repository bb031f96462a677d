// The library against peers that go away or lie: a DVR killed in mid-stream and started
// again, a rendezvous server restarted, strangers connecting to the library's port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/punch_sink.h"
#include "core/library_state.h"
#include "core/settings.h"
#include "decoder/access_units.h"
#include "dvr/login_messages.h"
#include "dvr/message_types.h"
#include "dvr/query_messages.h"
#include "dvr/video_messages.h"
#include "fault_support.h"
#include "peers/program_runner.h"
#include "strova.h"
#include "transport/message_ids.h"
#include "transport/net_packet.h"
#include "transport/net_transport.h"

namespace {

namespace fs = std::filesystem;
using namespace strova::faults;
using strova::core::Library;
using strova::peers::testing::ProgramRunner;

// The DVR's connection time-out in the quick test: the library's own 30 s (see the slow
// build of this file) would make a test of a minute.
#ifndef STROVA_FAULTS_LIBRARY_TIMEOUT
constexpr uint32_t kPeerTimeoutMs = 2000;
#endif
constexpr uint32_t kKeepAliveQuietMs = 15000;

class PeerFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() /
                           ("strova-faults-peers-" + std::to_string(getpid())));
    recordings_ = new std::vector<TestRecording>();
    reference_ = new ReferencePictures();
    std::string error;
    ready_ = MakeRecordings(*folder_, 2, 400, 12, *recordings_, error,
                            "lookup-name = shop\nlookup-password = shop-pw\n") &&
             DecodeReference(*folder_ / (*recordings_)[0].file, 176, 144, *folder_ / "ref.bmp",
                             *reference_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete recordings_;
    delete reference_;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_);
    // The router search stays on this machine and finds nobody.
    ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.0", "127.0.0.1:9"), 1u);
    ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.1", "127.0.0.1:9"), 1u);
  }

  void TearDown() override {
    C_Strova_Uninit();
    dvr_.Stop();
    server_.Stop();
    strova::core::ResetSettings();
  }

  bool StartDvr(uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--folder", folder_->string(), "--port",
                                     std::to_string(port), "--host", "127.0.0.1", "--config",
                                     (*folder_ / "dvr.conf").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return dvr_.Start(STROVA_DVRSIM_PATH, args) && dvr_.ListeningPort() != 0;
  }

  // Connects to the DVR on `port`, logs in, opens and starts channel 0. On failure
  // `failed_` says which call failed and what the library knew then.
  bool PlayFrom(uint16_t port) {
    char user[] = "admin";
    char password[] = "1234";
    const char* step = "connect";
    bool ok = C_ConnectUser2("127.0.0.1", port) == 1;
    if (ok) {
      step = "login";
      ok = C_LoginDVRServer(user, password) == 1;
    }
    if (ok) {
      step = "open";
      ok = C_Strova_OpenFile(0, (*recordings_)[0].name.c_str()) == 1;
    }
    if (ok) {
      step = "start";
      ok = C_Strova_Start(0) == 1;
    }
    if (!ok) {
      const strova::transport::PeerAddress dvr{strova::transport::kLoopbackIp, port};
      failed_ = std::string(step) + " failed: last error " +
                std::to_string(C_GetNetLocalPort()) + ", peer status " +
                std::to_string(Library().connection.peerStatus.load()) + ", connected " +
                std::to_string(Library().transport->IsConnected(dvr, 0, 0)) +
                ", connecting " + std::to_string(Library().transport->IsConnected(dvr, 1, 0)) +
                "\n";
    }
    return ok;
  }
  std::string failed_;

  // Every still of channel 0 over `ms` is a picture of its recording (or the blank one
  // before the first); returns how many were not.
  int WrongStills(int ms) {
    const fs::path scratch = *folder_ / "still.bmp";
    int wrong = 0;
    bool pictured = false;
    const auto start = Clock::now();
    while (MillisecondsSince(start) < ms) {
      const auto still = StillOf(0, scratch);
      if (!still) {
        ++wrong;
      } else if (reference_->frames.count(*still) != 0) {
        pictured = true;
      } else if (!(*still == reference_->blank && !pictured)) {
        ++wrong;
      }
      usleep(10'000);
    }
    return wrong;
  }

  static fs::path* folder_;
  static std::vector<TestRecording>* recordings_;
  static ReferencePictures* reference_;
  static bool ready_;
  ProgramRunner dvr_;
  ProgramRunner server_;
};

fs::path* PeerFaults::folder_ = nullptr;
std::vector<TestRecording>* PeerFaults::recordings_ = nullptr;
ReferencePictures* PeerFaults::reference_ = nullptr;
bool PeerFaults::ready_ = false;

bool LoggedIn() { return Library().connection.loggedIn.load() != 0; }

#ifdef STROVA_FAULTS_LIBRARY_TIMEOUT
#define KILLED_DVR_TEST KilledDvrIsFoundLostWithinTheLibrarysOwnTimeOutAndReachedAgain
#else
#define KILLED_DVR_TEST KilledDvrIsFoundLostWithinTheTimeOutAndReachedAgainWhenBack
#endif
TEST_F(PeerFaults, KILLED_DVR_TEST) {
  const uint16_t port = FreeUdpPort();
  ASSERT_TRUE(StartDvr(port)) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(PlayFrom(port)) << failed_ << dvr_.AllOutput();
  ASSERT_TRUE(WaitUntil(5000, [] { return C_Strova_GetPlayedFrames(0) >= 3; }));
#ifdef STROVA_FAULTS_LIBRARY_TIMEOUT
  const uint32_t timeoutMs = 30000;
#else
  const uint32_t timeoutMs = kPeerTimeoutMs;
  Library().transport->SetTimeout(
      timeoutMs, strova::core::ToPeerAddress(Library().connection.peerAddress.Load()));
#endif

  dvr_.Stop(SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitUntil(static_cast<int>(timeoutMs + kKeepAliveQuietMs + 500), [] { return !LoggedIn(); }))
      << "still logged in to a dead DVR";
  const int64_t detectMs = MillisecondsSince(killed);
  // The last reliable send came before the kill; a little more for the event thread's cycle.
  EXPECT_LE(detectMs, timeoutMs + kKeepAliveQuietMs + 500);
  EXPECT_GE(detectMs, timeoutMs - 100) << "lost before the time-out";

  // Still running: calls answer at once, without a connection.
  const auto askedAt = Clock::now();
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0);
  EXPECT_LT(MillisecondsSince(askedAt), 1000);
  const uint32_t playedBefore = C_Strova_GetPlayedFrames(0);
  EXPECT_GE(playedBefore, 3u);

  ASSERT_TRUE(StartDvr(port)) << dvr_.AllOutput();
  const auto restarted = Clock::now();
  ASSERT_TRUE(PlayFrom(port)) << failed_ << dvr_.AllOutput();
  ASSERT_TRUE(WaitUntil(5000, [] { return C_Strova_GetPlayedFrames(0) >= 3; }))
      << dvr_.AllOutput();
  const int64_t reconnectMs = MillisecondsSince(restarted);
  EXPECT_EQ(WrongStills(500), 0);
  std::printf("DVR time-out %u ms: loss found after %lld ms; connected, logged in and playing "
              "again %lld ms after the restart\n",
              timeoutMs, static_cast<long long>(detectMs), static_cast<long long>(reconnectMs));
}

#ifndef STROVA_FAULTS_LIBRARY_TIMEOUT

struct ServerStop {
  const char* label;
  int signal;
};

void PrintTo(const ServerStop& s, std::ostream* os) { *os << s.label; }

class RestartedServer : public PeerFaults, public ::testing::WithParamInterface<ServerStop> {};

TEST_P(RestartedServer, ConnectNatServerSucceedsAgainAtTheNewServer) {
  const uint16_t port = FreeUdpPort();
  const std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
  ASSERT_TRUE(server_.Start(STROVA_RENDEZVOUS_PATH, args));
  ASSERT_NE(server_.ListeningPort(), 0) << server_.AllOutput();
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(port).c_str()), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  const uint32_t acceptancesBefore = Library().connection.serverAcceptances.load();
  ASSERT_EQ(C_ConnectNATServer(), 1u) << server_.AllOutput();

  if (GetParam().signal == SIGKILL) {
    // A dead server is found like a dead DVR, by its time-out (shortened from 30 s); until
    // then the library still counts itself connected, as the transport does. The worker sets
    // the server's time-out itself once it has handled the acceptance, which may come after
    // C_ConnectNATServer returned: shorten it only after that, or the worker puts back the 30 s.
    ASSERT_TRUE(WaitUntil(20'000, [&] {
      return Library().connection.serverAcceptances.load() != acceptancesBefore;
    }));
    Library().transport->SetTimeout(
        kPeerTimeoutMs, strova::core::ToPeerAddress(Library().connection.serverAddress.Load()));
  }
  server_.Stop(GetParam().signal);
  if (GetParam().signal == SIGKILL) {
    const auto killed = Clock::now();
    ASSERT_TRUE(WaitUntil(static_cast<int>(kPeerTimeoutMs + kKeepAliveQuietMs + 500),
                          [] { return C_IsConnectedNATServer() == 0; }));
    std::printf("killed server found lost after %lld ms\n",
                static_cast<long long>(MillisecondsSince(killed)));
  }
  ProgramRunner second;
  ASSERT_TRUE(second.Start(STROVA_RENDEZVOUS_PATH, args));
  ASSERT_NE(second.ListeningPort(), 0) << second.AllOutput();
  // Registered with the new server, from where a DVR is found again.
  ASSERT_TRUE(StartDvr(0, {"--server", "127.0.0.1:" + std::to_string(port), "--server-retry",
                           "200"}));
  ASSERT_NE(dvr_.WaitForLine("registration as 'shop': accepted"), "") << dvr_.AllOutput();

  const auto start = Clock::now();
  ASSERT_EQ(C_ConnectNATServer(), 1u) << second.AllOutput();
  const int64_t connectMs = MillisecondsSince(start);
  EXPECT_EQ(C_IsConnectedNATServer(), 1u);
  EXPECT_NE(second.WaitForLine("connected: 127.0.0.1"), "") << second.AllOutput();
  char name[] = "shop";
  char password[] = "shop-pw";
  EXPECT_EQ(C_ConnectUser1(name, password), 1u) << second.AllOutput() << dvr_.AllOutput();
  std::printf("server stopped with signal %d: connected again in %lld ms\n", GetParam().signal,
              static_cast<long long>(connectMs));
  second.Stop();
}

INSTANTIATE_TEST_SUITE_P(Stops, RestartedServer,
                         ::testing::Values(ServerStop{"Terminated", SIGTERM},
                                           ServerStop{"Killed", SIGKILL}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// A party with our own transport on 127.0.0.1 that connects to the library's port.
class Stranger {
 public:
  ~Stranger() {
    stop_.store(true);
    if (sender_.joinable()) sender_.join();
    if (transport_ != nullptr) {
      transport_->Stop(100, 0);
      delete transport_;
    }
  }

  // The first connection event's code (MSG_CONNECTION_ACCEPTED on success); 0 for none in 8 s.
  uint8_t Connect(uint16_t port, const strova::core::Password& password) {
    transport_ = strova::transport::CreateNetTransport();
    strova::transport::SocketSpec spec;
    const char host[] = "127.0.0.1";
    for (size_t i = 0; i < sizeof host; ++i) spec.host[i] = host[i];
    if (transport_ == nullptr || !transport_->Start(2, 1, &spec, 1)) return 0;
    if (!transport_->Connect("127.0.0.1", port, password.data(), 16, 0, 10, 500)) return 0;
    const auto start = Clock::now();
    while (MillisecondsSince(start) < 8000) {
      strova::transport::NetPacket* p = transport_->Receive();
      if (p == nullptr) {
        usleep(2000);
        continue;
      }
      const uint8_t code = p->length > 0 ? p->data[0] : 0;
      library_ = p->sender;
      transport_->ReleasePacket(p);
      if (code >= strova::transport::MSG_CONNECTION_ACCEPTED) return code;
    }
    return 0;
  }

  // Sends `messages` over the connection, and the short ones out of band as offline messages
  // whose inner code is their first byte, again and again until destroyed.
  void Flood(std::vector<std::vector<uint8_t>> messages, uint16_t libraryPort) {
    sender_ = std::thread([this, libraryPort, messages = std::move(messages)] {
      while (!stop_.load()) {
        for (const auto& m : messages) {
          transport_->Send(m.data(), static_cast<int32_t>(m.size()), 1, 3, 0, library_, 0);
          // A longer one would have the library ban 127.0.0.1, the DVR's address too.
          if (m.size() > 500) continue;
          transport_->SendOfflineMessage("127.0.0.1", libraryPort, m[0], m.data() + 1,
                                         static_cast<uint32_t>(m.size() - 1), 0);
        }
        // Take what the library sends, so the queue stays small.
        while (strova::transport::NetPacket* p = transport_->Receive()) transport_->ReleasePacket(p);
        usleep(5000);
      }
    });
  }

 private:
  strova::transport::NetTransport* transport_ = nullptr;
  strova::transport::PeerAddress library_;
  std::thread sender_;
  std::atomic<bool> stop_{false};
};

// Every reply and notice a DVR could send, for every slot, with made-up contents; a whole
// frame of another recording as video of the playing channel; and the transport's own codes
// as if they were messages.
std::vector<std::vector<uint8_t>> ForgedMessages(const std::vector<uint8_t>& picture) {
  namespace d = strova::dvr;
  std::vector<std::vector<uint8_t>> out;
  auto add = [&](const auto& bytes) { out.emplace_back(bytes.begin(), bytes.end()); };
  for (uint8_t slot = 0; slot < 32; ++slot) {
    add(d::BuildLoginReply(d::LoginReply{d::kLoginReply, slot, 0}));
    add(d::BuildChannelCountReply(d::ChannelCountReply{slot, 99, 0}));
  }
  for (uint64_t n = 1; n <= 4; ++n) {
    d::FragmentHeader h;
    h.channel = 0;
    h.frame_number = n;
    h.frame_length = static_cast<uint32_t>(picture.size());
    h.fragment_length = static_cast<uint16_t>(d::kFragmentHeaderBytes + picture.size());
    const auto head = d::BuildFragmentHeader(h);
    std::vector<uint8_t> fragment(head.begin(), head.end());
    fragment.insert(fragment.end(), picture.begin(), picture.end());
    out.push_back(fragment);
  }
  const uint8_t codes[] = {strova::transport::MSG_CONNECTION_ACCEPTED,
                           strova::transport::MSG_DISCONNECTION_NOTICE,
                           strova::transport::MSG_CONNECTION_LOST, d::kTypePunchSucceeded};
  for (uint8_t code : codes) {
    out.push_back({code, 0, 0, 0, 0, 0, 0});
  }
  return out;
}

TEST_F(PeerFaults, StrangersAtTheLibrarysPortGetNothingAccepted) {
  const uint16_t port = FreeUdpPort();
  // A slow DVR, so that forged replies come well before the real ones.
  ASSERT_TRUE(StartDvr(port, {"--delay", "150"})) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(PlayFrom(port)) << failed_ << dvr_.AllOutput();
  const uint16_t libraryPort = static_cast<uint16_t>(C_GetNetLastError());
  const strova::dvr::WireAddress peer = Library().connection.peerAddress.Load();

  strova::core::Password wrong = strova::core::DefaultSettings().peerPassword;
  wrong[0] ^= 1;
  {
    Stranger refused;
    EXPECT_EQ(refused.Connect(libraryPort, wrong), strova::transport::MSG_INVALID_PASSWORD);
  }

  Stranger liar;
  ASSERT_EQ(liar.Connect(libraryPort, strova::core::DefaultSettings().peerPassword),
            strova::transport::MSG_CONNECTION_ACCEPTED)
      << "the one incoming connection is free again after the refused one";
  // The first frame of the other recording: a picture that decodes well but is not channel
  // 0's.
  std::ifstream in(*folder_ / (*recordings_)[1].file, std::ios::binary);
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  const auto units = strova::decoder::SplitAccessUnits(stream.data(), stream.size());
  ASSERT_FALSE(units.empty());
  const std::vector<uint8_t> picture(stream.begin() + static_cast<std::ptrdiff_t>(units[0].offset),
                                     stream.begin() + static_cast<std::ptrdiff_t>(units[0].offset +
                                                                                  units[0].size));
  liar.Flood(ForgedMessages(picture), libraryPort);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(C_Strova_GetTotalChannels(), 16) << "the DVR's own answer, call " << i;
  }
  EXPECT_EQ(WrongStills(1500), 0);
  EXPECT_TRUE(LoggedIn());
  EXPECT_TRUE(Library().connection.peerAddress.Load() == peer) << "the DVR was replaced";
  char user[] = "admin";
  char badPassword[] = "nope";
  EXPECT_EQ(C_LoginDVRServer(user, badPassword), 0u) << "a forged login reply was taken";
}

#endif  // STROVA_FAULTS_LIBRARY_TIMEOUT

}  // namespace
