// The failure paths of the C functions against strova-dvrsim and strova-rendezvous on
// 127.0.0.1: preconditions that leave the last error alone, replies that do not come, replies
// of the wrong length, the DVR's and the server's result codes, every reply slot taken, lost
// connections, and start and stop of the library.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/library_state.h"
#include "core/punch_sink.h"
#include "core/settings.h"
#include "dvr/message_types.h"
#include "failure_scripted_peer.h"
#include "peers/program_runner.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/window_messages.h"
#include "strova.h"
#include "support/thread_census.h"
#include "transport/net_transport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using strova::core::Library;
using strova::peers::testing::ProgramRunner;

constexpr const char* kRecording = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";
constexpr const char* kUnknownRecording = "C:\\DVR-MPG4\\2011-01-02\\05\\01-02-03-C05-TNO.avi";
constexpr int32_t kUntouched = 4711;  // a last error no call of the library sets
constexpr uint32_t kEndMessage = 0x8123;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool WaitUntil(int ms, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Hex(const strova::core::Password& password) {
  std::string out;
  char two[3];
  for (uint8_t b : password) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// A UDP port on which nothing listens.
uint16_t SilentPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

// True inside a network namespace with nothing but loopback: no route to anywhere else, so
// a name lookup or a datagram to another address cannot leave the machine.
bool OnlyLoopback() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  return !std::getline(routes, line);
}

// A DVR folder: channel 3's recording of 17 Aug 2010 at 15:13:12, 100 more recordings of that
// day from 15:00:00 on, and one recording on each of the four following days, all the
// three-frame QCIF fixture.
fs::path MakeFolder(const std::string& tag) {
  const fs::path folder =
      fs::temp_directory_path() / ("strova-failure-" + tag + "-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::copy_file(STROVA_PLAYBACK_FIXTURES "/qcif_3frames.m4v", folder / "ch03.m4v",
                fs::copy_options::overwrite_existing);
  std::ofstream index(folder / "index.txt");
  char name[64];
  for (int i = 0; i < 99; ++i) {
    std::snprintf(name, sizeof name, "C:\\DVR-MPG4\\2010-08-17\\03\\15-%02d-%02d-C03-ALC.avi",
                  i / 2, (i % 2) * 30);
    index << name << " 25 176x144 ch03.m4v\n";
  }
  index << kRecording << " 25 176x144 ch03.m4v\n";
  for (int day = 18; day <= 21; ++day) {
    std::snprintf(name, sizeof name, "C:\\DVR-MPG4\\2010-08-%02d\\03\\10-00-00-C03-ALC.avi", day);
    index << name << " 25 176x144 ch03.m4v\n";
  }
  std::ofstream(folder / "dvr.conf") << "user = admin 1234\nlookup-name = shop\n"
                                        "lookup-password = shop-pw\n";
  return folder;
}

class LibraryFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The router search stays on this machine and finds nobody.
    ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.0", "127.0.0.1:9"), 1u);
    ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.1", "127.0.0.1:9"), 1u);
  }

  void TearDown() override {
    EXPECT_EQ(C_Strova_Uninit(), 1u);
    dvr_.Stop();
    server_.Stop();
    strova::core::ResetSettings();
    fs::remove_all(folder_);
  }

  // Starts the DVR simulator with `extra` options; returns its port, 0 on failure.
  uint16_t StartDvr(std::vector<std::string> extra, const std::string& config = "dvr.conf") {
    std::vector<std::string> args = {
        "--folder", folder_.string(), "--port",   "0",
        "--host",   "127.0.0.1",      "--config", (folder_ / config).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!dvr_.Start(STROVA_DVRSIM_PATH, args)) return 0;
    return dvr_.ListeningPort();
  }

  bool ConnectAndLogIn(uint16_t port) {
    if (C_ConnectUser2("127.0.0.1", port) != 1) return false;
    return C_LoginDVRServer(user_, password_) == 1;
  }

  // Sets a last error that no call sets, so a call that must leave it alone is caught.
  static void MarkLastError() { Library().lastError.store(kUntouched); }

  fs::path folder_;
  ProgramRunner dvr_;
  ProgramRunner server_;
  char user_[8] = "admin";
  char password_[8] = "1234";
};

// One call of the library, named for the failure message.
struct Call {
  const char* name;
  std::function<uint32_t()> run;
};

// The two opens use channels `firstChannel` and the next: calls on one channel wait for
// each other.
std::vector<Call> LoginAndQueryCalls(int firstChannel = 0) {
  static char user[] = "admin";
  static char password[] = "1234";
  static strova_u32 days[8];
  static strova_u8 entries[13 * 8];
  return {
      {"login", [] { return C_LoginDVRServer(user, password); }},
      {"logout", [] { return C_LogoutDVRServer(user, password); }},
      {"channel count", [] { return static_cast<uint32_t>(C_Strova_GetTotalChannels()); }},
      {"day list", [] { return static_cast<uint32_t>(C_Strova_GetAllcapDays(days, 8)); }},
      {"recording list",
       [] { return static_cast<uint32_t>(C_Strova_GetAllcaps(2010, 8, 17, entries, 8)); }},
      {"open", [firstChannel] { return C_Strova_OpenFile(firstChannel, kRecording); }},
      {"open by fields",
       [firstChannel] {
         return C_Strova_OpenFileInternal(firstChannel + 1, 3, 2, 9, 2010, 8, 17, 15, 13, 12);
       }},
  };
}

TEST(LibraryNotStarted, EveryCallFailsAndLeavesTheLastErrorAlone) {
  Library().lastError.store(kUntouched);
  char name[] = "shop";
  char password[] = "pw";
  for (const Call& call : LoginAndQueryCalls()) {
    EXPECT_EQ(call.run(), 0u) << call.name;
  }
  EXPECT_EQ(C_ConnectNATServer(), 0u);
  EXPECT_EQ(C_IsConnectedNATServer(), 0u);
  EXPECT_EQ(C_IsDVRConnectionRelayed(), 0u);
  EXPECT_EQ(C_DisconnectNATServer(), 1u);
  EXPECT_EQ(C_ConnectUser1(name, password), 0u);
  EXPECT_EQ(C_ConnectUser2("127.0.0.1", 8600), 0u);
  EXPECT_EQ(C_GetNetLastError(), 0u) << "no port before Init";
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(C_Strova_Uninit(), 1u);
}

TEST_F(LibraryFailures, PreconditionsFailAtOnceAndLeaveTheLastErrorAlone) {
  const uint16_t port = StartDvr({});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  MarkLastError();

  // No DVR connection yet, then connected but not logged in: login works only in the second.
  for (const Call& call : LoginAndQueryCalls()) {
    const auto start = Clock::now();
    EXPECT_EQ(call.run(), 0u) << call.name << " before a connection";
    EXPECT_LT(MillisecondsSince(start), 1000) << call.name;
  }
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", port), 1u) << dvr_.AllOutput();
  for (const Call& call : LoginAndQueryCalls()) {
    if (std::string(call.name) == "login") continue;
    const auto start = Clock::now();
    EXPECT_EQ(call.run(), 0u) << call.name << " without a login";
    EXPECT_LT(MillisecondsSince(start), 1000) << call.name;
  }
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(dvr_.AllOutput().find("logout"), std::string::npos) << "nothing was sent";
  EXPECT_EQ(dvr_.AllOutput().find("channel count"), std::string::npos) << "nothing was sent";

  // Null arguments.
  char name[] = "shop";
  EXPECT_EQ(C_LoginDVRServer(nullptr, password_), 0u);
  EXPECT_EQ(C_LoginDVRServer(user_, nullptr), 0u);
  EXPECT_EQ(C_ConnectUser1(nullptr, name), 0u);
  EXPECT_EQ(C_ConnectUser1(name, nullptr), 0u);
  EXPECT_EQ(C_ConnectUser2(nullptr, port), 0u);
  EXPECT_EQ(C_Strova_OpenFile(0, nullptr), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);

  ASSERT_EQ(C_LoginDVRServer(user_, password_), 1u);
  EXPECT_EQ(C_LogoutDVRServer(nullptr, password_), 0u);
  EXPECT_EQ(C_LogoutDVRServer(user_, nullptr), 0u);
  EXPECT_EQ(C_Strova_GetAllcapDays(nullptr, 8), 0);
  EXPECT_EQ(C_Strova_GetAllcaps(2010, 8, 17, nullptr, 8), 0);

  // Channel numbers at or above the count: 32 until the DVR's count of 16 replaces it.
  EXPECT_EQ(C_Strova_OpenFile(32, kRecording), 0u);
  EXPECT_EQ(C_Strova_OpenFile(-1, kRecording), 0u);
  ASSERT_EQ(C_Strova_GetTotalChannels(), 16);
  for (int channel : {16, 31, 32, -1}) {
    EXPECT_EQ(C_Strova_OpenFile(channel, kRecording), 0u) << channel;
    EXPECT_EQ(C_Strova_OpenFileInternal(channel, 3, 2, 9, 2010, 8, 17, 15, 13, 12), 0u) << channel;
    EXPECT_EQ(C_Strova_SetFileEndMsg(channel, nullptr, kEndMessage), 0u) << channel;
  }
  // A name that is not the canonical form never reaches the DVR.
  EXPECT_EQ(C_Strova_OpenFile(0, "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C04-ALC.avi"), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(dvr_.AllOutput().find("open "), std::string::npos) << dvr_.AllOutput();
  EXPECT_EQ(C_Strova_OpenFile(15, kRecording), 1u) << "the highest accepted channel";
}

TEST_F(LibraryFailures, ResultCodesOfTheDvrBecomeTheLastError) {
  const uint16_t port = StartDvr({});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", port), 1u) << dvr_.AllOutput();

  char wrong[] = "nope";
  EXPECT_EQ(C_LoginDVRServer(user_, wrong), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 1) << "wrong password";
  EXPECT_EQ(Library().connection.loggedIn.load(), 0u);
  MarkLastError();
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0) << "still not logged in";
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);

  // The library believes it is logged in, the DVR does not: every query gets code 2.
  Library().connection.loggedIn.store(1);
  for (const Call& call : LoginAndQueryCalls()) {
    if (std::string(call.name) == "login") continue;
    MarkLastError();
    EXPECT_EQ(call.run(), 0u) << call.name;
    EXPECT_EQ(C_GetNetLocalPort(), 2) << call.name;
  }

  ASSERT_EQ(C_LoginDVRServer(user_, password_), 1u);
  auto window = strova::platform::CreateStandInWindow(0, 0, 176, 144);
  ASSERT_EQ(C_Strova_SetFileEndMsg(2, reinterpret_cast<HWND>(window), kEndMessage), 1u);
  EXPECT_EQ(C_Strova_OpenFile(2, kUnknownRecording), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 3) << "no such recording";
  strova::platform::WindowMessage message;
  ASSERT_TRUE(strova::platform::TakeWindowMessage(window, &message));
  EXPECT_EQ(message.message, kEndMessage);
  EXPECT_EQ(message.wParam, 2u);
  EXPECT_FALSE(strova::platform::TakeWindowMessage(window, &message)) << "posted once";
  strova::platform::DestroyStandInWindow(window);

  char other[] = "guest";
  EXPECT_EQ(C_LogoutDVRServer(other, password_), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 1) << "a user other than the one logged in";
  EXPECT_EQ(C_LogoutDVRServer(user_, password_), 1u);
  EXPECT_EQ(C_GetNetLocalPort(), 1) << "a success does not clear the last error";
  EXPECT_EQ(C_Strova_GetTotalChannels(), 16) << "queries go on after a logout";
}

TEST_F(LibraryFailures, ListsAreCutToTheCallersCapacity) {
  const uint16_t port = StartDvr({});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(ConnectAndLogIn(port)) << dvr_.AllOutput();

  // 100 recordings on 17 Aug 2010 in two list blocks, into room for 120.
  std::vector<strova_u8> entries(13 * 120, 0xAB);
  ASSERT_EQ(C_Strova_GetAllcaps(2010, 8, 17, entries.data(), 120), 100);
  for (int i = 0; i < 100; ++i) {
    const strova_u8* e = &entries[13 * i];
    ASSERT_EQ(e[0], 2) << i;
    ASSERT_EQ(e[1], 3) << i;
    ASSERT_EQ(e[2], 9) << i;
    ASSERT_EQ(e[3] | e[4] << 8, 2010) << i;
    ASSERT_EQ(e[5], 8) << i;
    ASSERT_EQ(e[6], 17) << i;
    ASSERT_EQ(e[7], 15) << i;
  }
  EXPECT_EQ(entries[13 * 99 + 8], 49) << "in order of time: the last is 15:49:00";
  EXPECT_EQ(entries[13 * 99 + 9], 0);
  EXPECT_EQ(entries[13 * 26 + 8], 13) << "15:13:00, then the recording at 15:13:12";
  EXPECT_EQ(entries[13 * 27 + 8], 13);
  EXPECT_EQ(entries[13 * 27 + 9], 12);
  for (size_t i = 13 * 100; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i], 0xAB) << "copied past 1,300 bytes at " << i;
  }
  std::vector<strova_u8> none(13, 0xAB);
  EXPECT_EQ(C_Strova_GetAllcaps(2010, 8, 17, none.data(), 0), 0);
  EXPECT_EQ(none, std::vector<strova_u8>(13, 0xAB));
  EXPECT_EQ(C_Strova_GetAllcaps(2010, 8, 17, none.data(), -3), -3) << "the negative capacity";
  EXPECT_EQ(none, std::vector<strova_u8>(13, 0xAB));
  strova_u8 two[26];
  EXPECT_EQ(C_Strova_GetAllcaps(2010, 8, 18, two, 2), 1) << "one recording on the 18th";

  // Five days into room for two, none, and more than five.
  strova_u32 days[8] = {0, 0, 7, 7, 7, 7, 7, 7};
  ASSERT_EQ(C_Strova_GetAllcapDays(days, 2), 2);
  EXPECT_EQ(days[0], 20100817u);
  EXPECT_EQ(days[1], 20100818u);
  EXPECT_EQ(days[2], 7u) << "nothing past the capacity";
  EXPECT_EQ(C_Strova_GetAllcapDays(days + 2, 0), 0);
  EXPECT_EQ(days[2], 7u);
  ASSERT_EQ(C_Strova_GetAllcapDays(days, 8), 5);
  EXPECT_EQ(days[4], 20100821u);
  EXPECT_EQ(days[5], 7u);
}

TEST_F(LibraryFailures, RepliesOfTheWrongLengthGiveMinus8) {
  const uint16_t port = StartDvr({"--wrong-length"});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", port), 1u) << dvr_.AllOutput();
  MarkLastError();
  EXPECT_EQ(C_LoginDVRServer(user_, password_), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), -8);
  EXPECT_EQ(Library().connection.loggedIn.load(), 0u) << "a broken reply is no login";

  // Past the login by hand: the DVR's answers (code 2, one byte too long) are read for their
  // length first. A list block of the wrong length is dropped by the worker (it would wait 60
  // s), so the recording list is not among them.
  Library().connection.loggedIn.store(1);
  for (const Call& call : LoginAndQueryCalls()) {
    const std::string name = call.name;
    if (name == "recording list") continue;
    MarkLastError();
    EXPECT_EQ(call.run(), 0u) << name;
    EXPECT_EQ(C_GetNetLocalPort(), -8) << name;
  }
}

// Every reply slot waits on a DVR that stopped answering after the login. A 33rd request
// fails at once without touching the last error; each waiting call gives up after 10 s with
// -9. The calls of interest start last, 500 ms apart, so that each one's -9 is seen alone.
TEST_F(LibraryFailures, SilentDvrFillsEverySlotThenEachCallTimesOutWithMinus9) {
  const uint16_t port = StartDvr({"--stop-answering-after", "1"});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(ConnectAndLogIn(port)) << dvr_.AllOutput();
  ASSERT_EQ(Library().slots.FreeCount(), 32u);

  std::vector<Call> calls = LoginAndQueryCalls();
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [](const Call& c) { return std::string(c.name) == "recording list"; }),
              calls.end());
  const size_t fillers = 32 - calls.size();
  struct Outcome {
    uint32_t result = 99;
    int64_t ms = 0;
  };
  std::vector<Outcome> outcomes(32);
  std::vector<std::thread> threads;
  auto launch = [&](size_t i, const std::function<uint32_t()>& run) {
    threads.emplace_back([&outcomes, i, run] {
      const auto start = Clock::now();
      outcomes[i].result = run();
      outcomes[i].ms = MillisecondsSince(start);
    });
  };
  for (size_t i = 0; i < fillers; ++i) {
    launch(i, [] { return static_cast<uint32_t>(C_Strova_GetTotalChannels()); });
  }
  ASSERT_TRUE(WaitUntil(5000, [&] { return Library().slots.FreeCount() == calls.size(); }));
  for (size_t k = 0; k < calls.size(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    launch(fillers + k, calls[k].run);
  }
  ASSERT_TRUE(WaitUntil(5000, [&] { return Library().slots.FreeCount() == 0; }));

  MarkLastError();
  // Opens on other channels than the two waiting ones.
  for (const Call& call : LoginAndQueryCalls(2)) {
    const auto start = Clock::now();
    EXPECT_EQ(call.run(), 0u) << call.name << " with no free slot";
    EXPECT_LT(MillisecondsSince(start), 500) << call.name;
  }
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched) << "no free slot sets no error";

  for (size_t i = 0; i < fillers; ++i) threads[i].join();
  for (size_t k = 0; k < calls.size(); ++k) {
    MarkLastError();
    threads[fillers + k].join();
    EXPECT_EQ(C_GetNetLocalPort(), -9) << calls[k].name;
  }
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].result, 0u) << i;
    EXPECT_GE(outcomes[i].ms, 9900) << i;
    EXPECT_LT(outcomes[i].ms, 15000) << i;
  }
  EXPECT_EQ(Library().slots.FreeCount(), 32u) << "every slot came back";
}

// A "server" that takes connections with the server password but never answers: the lookup
// times out with -9 while the local port stays readable.
TEST_F(LibraryFailures, LookupAtASilentServerTimesOutWithMinus9) {
  std::ofstream(folder_ / "server.conf")
      << "peer-password = " << Hex(strova::core::CurrentSettings().serverPassword) << "\n";
  const uint16_t port = StartDvr({"--stop-answering-after", "0"}, "server.conf");
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(port).c_str()), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_ConnectNATServer(), 1u) << dvr_.AllOutput();
  char name[] = "shop";
  char password[] = "shop-pw";
  const auto start = Clock::now();
  EXPECT_EQ(C_ConnectUser1(name, password), 0u);
  EXPECT_GE(MillisecondsSince(start), 9900);
  EXPECT_EQ(C_GetNetLocalPort(), -9);
  EXPECT_NE(C_GetNetLastError(), 0u) << "the local port";
  EXPECT_EQ(Library().connection.peerStatus.load(), 0);
  EXPECT_EQ(Library().slots.FreeCount(), 32u);
}

// A party on the server's port that wants another password: the server connect ends at once
// with 0, and a second attempt is not started.
TEST_F(LibraryFailures, ServerThatRefusesThePasswordFailsAtOnce) {
  const uint16_t port = StartDvr({});  // takes the peer password, not the server password
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(port).c_str()), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  MarkLastError();
  const uint32_t attempts = Library().connectAttempts.load();
  const auto start = Clock::now();
  EXPECT_EQ(C_ConnectNATServer(), 0u);
  EXPECT_LT(MillisecondsSince(start), 5000);
  EXPECT_EQ(Library().connectAttempts.load(), attempts) << "a refusal ends the call";
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(C_IsConnectedNATServer(), 0u);
}

// Nobody on the server's port: both tries wait out their time and the call returns 0, with
// the attempt counter moved on by 2 and the last error left alone.
TEST_F(LibraryFailures, AbsentServerFailsWithinBothTries) {
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(SilentPort()).c_str()), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  MarkLastError();
  const uint32_t attempts = Library().connectAttempts.load();
  const auto start = Clock::now();
  EXPECT_EQ(C_ConnectNATServer(), 0u);
  const int64_t ms = MillisecondsSince(start);
  // The slack is for a loaded machine: the point is that the call ends after two tries.
  EXPECT_LT(ms, 2 * 12'000 + 6000) << "two tries of 1 + 10 + 1 s";
  EXPECT_EQ(Library().connectAttempts.load(), attempts + 2);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(C_IsConnectedNATServer(), 0u);
  std::printf("absent server: C_ConnectNATServer returned after %lld ms\n",
              static_cast<long long>(ms));
}

// A second DVR registers "other" and stops, so that its name is known but gone.
TEST_F(LibraryFailures, RendezvousLookupFailuresAndTheLostDvr) {
  ASSERT_TRUE(server_.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
  const uint16_t serverPort = server_.ListeningPort();
  ASSERT_NE(serverPort, 0) << server_.AllOutput();
  const std::string serverArg = "127.0.0.1:" + std::to_string(serverPort);
  ASSERT_NE(StartDvr({"--server", serverArg}), 0);
  ASSERT_NE(dvr_.WaitForLine("registration as 'shop': accepted"), "") << dvr_.AllOutput();
  std::ofstream(folder_ / "other.conf") << "user = admin 1234\nlookup-name = other\n"
                                           "lookup-password = other-pw\n";
  ProgramRunner other;
  ASSERT_TRUE(other.Start(STROVA_DVRSIM_PATH,
                          {"--folder", folder_.string(), "--port", "0", "--host", "127.0.0.1",
                           "--config", (folder_ / "other.conf").string(), "--server", serverArg}));
  ASSERT_NE(other.WaitForLine("registration as 'other': accepted"), "") << other.AllOutput();
  ASSERT_EQ(other.Stop(), 0);
  ASSERT_NE(server_.WaitForLine("DVR 'other' offline"), "") << server_.AllOutput();
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(serverPort).c_str()), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);

  const auto start = Clock::now();
  ASSERT_EQ(C_ConnectNATServer(), 1u) << server_.AllOutput();
  const int64_t serverMs = MillisecondsSince(start);

  // Once more while connected: the transport refuses to start a second connection to the same
  // address, twice; the call still reports the connection it has.
  MarkLastError();
  const uint32_t attempts = Library().connectAttempts.load();
  const auto again = Clock::now();
  EXPECT_EQ(C_ConnectNATServer(), 1u) << "still connected";
  EXPECT_LT(MillisecondsSince(again), 1000);
  EXPECT_EQ(C_GetNetLocalPort(), -13);
  EXPECT_EQ(Library().connectAttempts.load(), attempts + 2);

  // The server's codes: unknown name, registered but gone, wrong password.
  char name[] = "shop";
  char password[] = "shop-pw";
  char unknown[] = "nobody";
  EXPECT_EQ(C_ConnectUser1(unknown, password), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 21);
  char gone[] = "other";
  char gonePassword[] = "other-pw";
  EXPECT_EQ(C_ConnectUser1(gone, gonePassword), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 22);
  char wrong[] = "not-the-password";
  EXPECT_EQ(C_ConnectUser1(name, wrong), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 23);
  // A 40-character name goes out as its first 31 characters and is cut in the caller's buffer.
  char name40[] = "0123456789012345678901234567890123456789";
  EXPECT_EQ(C_ConnectUser1(name40, password), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 21);
  EXPECT_STREQ(name40, "0123456789012345678901234567890");
  EXPECT_NE(server_.WaitForLine("'0123456789012345678901234567890'"), "") << server_.AllOutput();
  EXPECT_EQ(Library().connection.peerStatus.load(), 0);
  EXPECT_EQ(C_IsConnectedNATServer(), 1u);

  // From the lookup to a logged-in DVR, timed.
  const auto lookup = Clock::now();
  ASSERT_EQ(C_ConnectUser1(name, password), 1u) << server_.AllOutput() << dvr_.AllOutput();
  ASSERT_EQ(C_LoginDVRServer(user_, password_), 1u);
  std::printf("C_ConnectNATServer %lld ms, lookup to a logged-in DVR %lld ms\n",
              static_cast<long long>(serverMs), static_cast<long long>(MillisecondsSince(lookup)));

  // The DVR stops with a disconnection notice: the login is gone and later calls fail at once.
  ASSERT_EQ(dvr_.Stop(), 0);
  EXPECT_TRUE(WaitUntil(3000, [] { return Library().connection.loggedIn.load() == 0; }));
  MarkLastError();
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0);
  EXPECT_EQ(C_LoginDVRServer(user_, password_), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(C_DisconnectNATServer(), 1u);
}

// The process whose command line names `folder`: the DVR simulator serving it.
pid_t ProcessServing(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(STROVA_DVRSIM_PATH) == 0 &&
        cmdline.find(folder.string()) != std::string::npos) {
      return static_cast<pid_t>(std::stol(pid));
    }
  }
  return -1;
}

// Starts the rendezvous server and a DVR registered as "shop" with `dvrConfig`; points the
// library at the server and starts it.
#define START_SERVER_AND_REGISTERED_DVR(dvrConfig)                                            \
  ASSERT_TRUE(server_.Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"})); \
  const uint16_t serverPort = server_.ListeningPort();                                        \
  ASSERT_NE(serverPort, 0) << server_.AllOutput();                                            \
  ASSERT_NE(StartDvr({"--server", "127.0.0.1:" + std::to_string(serverPort)}, dvrConfig), 0); \
  ASSERT_NE(dvr_.WaitForLine("registration as 'shop': accepted"), "") << dvr_.AllOutput();    \
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(serverPort).c_str()), 1u);      \
  ASSERT_EQ(C_Strova_Init(0, 1), 1u)

// The DVR wants another peer password: both connect calls end on the refusal, without an
// error code.
TEST_F(LibraryFailures, DvrThatRefusesThePeerPasswordEndsBothConnects) {
  std::ofstream(folder_ / "locked.conf")
      << "user = admin 1234\nlookup-name = shop\nlookup-password = shop-pw\n"
         "peer-password = 000102030405060708090a0b0c0d0e0f\n";
  START_SERVER_AND_REGISTERED_DVR("locked.conf");
  const uint16_t dvrPort = dvr_.ListeningPort();
  ASSERT_EQ(C_ConnectNATServer(), 1u) << server_.AllOutput();
  MarkLastError();
  char name[] = "shop";
  char password[] = "shop-pw";
  auto start = Clock::now();
  EXPECT_EQ(C_ConnectUser1(name, password), 0u) << dvr_.AllOutput();
  EXPECT_LT(MillisecondsSince(start), 9000) << "ended on the refusal, not by the time-out";
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  start = Clock::now();
  EXPECT_EQ(C_ConnectUser2("127.0.0.1", dvrPort), 0u);
  EXPECT_LT(MillisecondsSince(start), 3000);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(C_LoginDVRServer(user_, password_), 0u);
}

// The server still lists the DVR, but the DVR no longer answers anyone: the lookup succeeds,
// no connection comes within the waits, and the call gives up with -8.
TEST_F(LibraryFailures, FrozenDvrIsNotReachedWithinTheWaits) {
  START_SERVER_AND_REGISTERED_DVR("dvr.conf");
  const pid_t dvr = ProcessServing(folder_);
  ASSERT_GT(dvr, 0);
  ASSERT_EQ(C_ConnectNATServer(), 1u) << server_.AllOutput();
  ASSERT_EQ(kill(dvr, SIGSTOP), 0);
  MarkLastError();
  char name[] = "shop";
  char password[] = "shop-pw";
  const auto start = Clock::now();
  const uint32_t connected = C_ConnectUser1(name, password);
  const int64_t ms = MillisecondsSince(start);
  kill(dvr, SIGCONT);
  EXPECT_EQ(connected, 0u) << server_.AllOutput();
  EXPECT_NE(server_.AllOutput().find("lookup of DVR 'shop' from 127.0.0.1:"), std::string::npos);
  EXPECT_GE(ms, 11'000) << "the entry's wait and the final 1 + 10 s";
  EXPECT_LT(ms, 30'000);
  EXPECT_EQ(C_GetNetLocalPort(), -8);
  EXPECT_EQ(Library().connection.peerStatus.load(), 0);
}

// A DVR that accepts the login and answers an open for channel c as if it were for c + 1.
TEST_F(LibraryFailures, OpenReplyNamingAnotherChannelGivesMinus8) {
  strova::api::testing::ScriptedPeer dvr;
  ASSERT_TRUE(dvr.Start(
      strova::core::CurrentSettings().peerPassword.data(),
      [](const uint8_t* request, size_t length) {
        std::vector<uint8_t> reply;
        if (length >= 3 && request[0] == strova::dvr::kTypeLoginCommand) {
          reply = {request[0], 1, request[2]};
          reply.resize(strova::dvr::kLoginReplyBytes, 0);
        } else if (length >= 4 && request[0] == strova::dvr::kTypeQueryCommand && request[1] == 0) {
          reply = {request[0], 1, request[2], static_cast<uint8_t>(request[3] + 1),
                   176,        0, 0,          0,
                   144,        0, 0,          0};
          reply.resize(strova::dvr::kOpenRecordingReplyBytes, 0);
        }
        return reply.empty() ? std::vector<std::vector<uint8_t>>{}
                             : std::vector<std::vector<uint8_t>>{reply};
      }));
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(ConnectAndLogIn(dvr.port()));
  MarkLastError();
  EXPECT_EQ(C_Strova_OpenFile(0, kRecording), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), -8);
  MarkLastError();
  EXPECT_EQ(C_Strova_OpenFileInternal(7, 3, 2, 9, 2010, 8, 17, 15, 13, 12), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), -8);
  EXPECT_EQ(dvr.requests(), 3);
}

// A server whose lookup reply says "not online" with result code 0.
TEST_F(LibraryFailures, OfflineLookupWithoutACodeGivesMinus8) {
  strova::api::testing::ScriptedPeer server;
  ASSERT_TRUE(server.Start(strova::core::CurrentSettings().serverPassword.data(),
                           [](const uint8_t* request, size_t length) {
                             std::vector<uint8_t> reply;
                             if (length >= 2 && request[0] == strova::dvr::kTypePeerLookupRequest) {
                               reply.assign(strova::dvr::kPeerLookupReplyBytes, 0);
                               reply[0] = strova::dvr::kTypePeerLookupReply;
                               reply[1] = request[1];
                             }
                             return std::vector<std::vector<uint8_t>>{reply};
                           }));
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(server.port()).c_str()), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_ConnectNATServer(), 1u);
  MarkLastError();
  char name[] = "shop";
  char password[] = "shop-pw";
  const auto start = Clock::now();
  EXPECT_EQ(C_ConnectUser1(name, password), 0u);
  EXPECT_LT(MillisecondsSince(start), 9000) << "ended on the reply";
  EXPECT_EQ(C_GetNetLocalPort(), -8);
  EXPECT_EQ(server.requests(), 1);
}

// A reply that comes after its requester gave up, into the slot that a later request of
// another kind now holds: the later request gets its own answer, never the stale one.
TEST_F(LibraryFailures, LateReplyInASlotTakenByAnotherRequestIsNotItsAnswer) {
  struct Script {
    std::atomic<int> channelCounts{0};
    std::atomic<int> heldSlot{-1};
    std::atomic<bool> lateSent{false};
  };
  auto script = std::make_shared<Script>();
  auto countReply = [](uint8_t slot, uint8_t count) {
    return std::vector<uint8_t>{195, 11, slot, count, 0, 0, 0, 0, 0, 0, 0};
  };
  strova::api::testing::ScriptedPeer dvr;
  ASSERT_TRUE(
      dvr.Start(strova::core::CurrentSettings().peerPassword.data(),
                [script, countReply](const uint8_t* request, size_t length) {
                  std::vector<std::vector<uint8_t>> replies;
                  if (length < 3) return replies;
                  const uint8_t slot = request[2];
                  if (request[0] == strova::dvr::kTypeLoginCommand) {
                    replies.push_back({request[0], 1, slot});
                    replies.back().resize(strova::dvr::kLoginReplyBytes, 0);
                  } else if (request[0] == strova::dvr::kTypeQueryCommand && request[1] == 10) {
                    // The first channel count goes unanswered for now.
                    if (script->channelCounts++ == 0) {
                      script->heldSlot.store(slot);
                    } else {
                      replies.push_back(countReply(slot, 16));
                    }
                  } else if (request[0] == strova::dvr::kTypeQueryCommand && request[1] == 6) {
                    // Into the slot of the unanswered request: first its late answer, then the
                    // days.
                    if (script->heldSlot.load() == slot) {
                      replies.push_back(countReply(slot, 99));
                      script->lateSent.store(true);
                    }
                    replies.push_back({195, 7, slot, 0, 0, 0, 0, 2, 0, 0, 0});
                    for (uint32_t day : {20100817u, 20100818u}) {
                      for (int i = 0; i < 4; ++i)
                        replies.back().push_back(static_cast<uint8_t>(day >> (8 * i)));
                    }
                  }
                  return replies;
                }));
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(ConnectAndLogIn(dvr.port()));
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0);
  EXPECT_EQ(C_GetNetLocalPort(), -9);
  const int held = script->heldSlot.load();
  ASSERT_GE(held, 0);
  // The slots go round in order: 31 more requests bring the unanswered one's slot back.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(C_Strova_GetTotalChannels(), 16) << i;
  MarkLastError();
  strova_u32 days[4] = {};
  ASSERT_EQ(C_Strova_GetAllcapDays(days, 4), 2);
  EXPECT_EQ(days[0], 20100817u);
  EXPECT_EQ(days[1], 20100818u);
  EXPECT_TRUE(script->lateSent.load()) << "the late reply went to the slot of the day list";
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(Library().connection.channelCount.load(), 16) << "the stale count was not taken";
  EXPECT_EQ(C_Strova_GetTotalChannels(), 16);
  EXPECT_EQ(Library().slots.FreeCount(), 32u);
}

// Names go to the system's lookup; these need a namespace in which nothing can leave.
TEST_F(LibraryFailures, DirectConnectToNamesThatLeadNowhere) {
  if (!OnlyLoopback()) GTEST_SKIP() << "needs a network namespace with only loopback";
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  MarkLastError();
  auto start = Clock::now();
  EXPECT_EQ(C_ConnectUser2("no-such-dvr.invalid", 8600), 0u);
  int64_t ms = MillisecondsSince(start);
  EXPECT_GE(ms, 900) << "about 1 s";
  EXPECT_LT(ms, 3000);
  // A part with a leading zero is not a dotted quad: the text goes on to the connect as it is,
  // which then finds no route.
  start = Clock::now();
  EXPECT_EQ(C_ConnectUser2("192.168.01.10", 8600), 0u);
  ms = MillisecondsSince(start);
  EXPECT_GE(ms, 10'900) << "the connect was started and waited for";
  EXPECT_LT(ms, 14'000);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched) << "a direct connect sets no error";
}

// The DVR closes the connection after two frames of a playing channel.
TEST_F(LibraryFailures, DvrClosingTheConnectionEndsTheLogin) {
  const uint16_t port = StartDvr({"--close-after-frames", "2"});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(ConnectAndLogIn(port)) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_OpenFile(0, kRecording), 1u);
  ASSERT_EQ(C_Strova_Start(0), 1u);
  ASSERT_TRUE(WaitUntil(5000, [] { return Library().connection.loggedIn.load() == 0; }))
      << dvr_.AllOutput();
  MarkLastError();
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0);
  EXPECT_EQ(C_Strova_OpenFile(0, kRecording), 0u);
  EXPECT_EQ(C_LoginDVRServer(user_, password_), 0u) << "no connection any more";
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  // The DVR takes a new connection.
  EXPECT_TRUE(ConnectAndLogIn(port)) << dvr_.AllOutput();
}

// The DVR dies without a word: the connection counts as lost once unacknowledged data waits
// past the connection's time-out (shortened here from 30 s).
TEST_F(LibraryFailures, KilledDvrIsLost) {
  const uint16_t port = StartDvr({});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(ConnectAndLogIn(port)) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_OpenFile(0, kRecording), 1u);
  Library().transport->SetTimeout(
      1000, strova::core::ToPeerAddress(Library().connection.peerAddress.Load()));
  dvr_.Stop(SIGKILL);
  EXPECT_EQ(C_Strova_SetPlayedTime(0, 0), 1u) << "a seek: reliable data, no reply";
  ASSERT_TRUE(WaitUntil(5000, [] { return Library().connection.loggedIn.load() == 0; }));
  MarkLastError();
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
}

TEST_F(LibraryFailures, InitOnABusyPortTakesAnotherPort) {
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  const uint16_t busy = ntohs(a.sin_port);
  ASSERT_EQ(C_Strova_Init(busy, 1), 1u);
  EXPECT_NE(C_GetNetLastError(), 0u);
  EXPECT_NE(C_GetNetLastError(), busy);
  EXPECT_EQ(C_Strova_Uninit(), 1u);
  close(holder);
  ASSERT_EQ(C_Strova_Init(busy, 1), 1u);
  EXPECT_EQ(C_GetNetLastError(), busy) << "free again";
}

TEST_F(LibraryFailures, SecondInitAfterUninitWorksAgain) {
  const uint16_t port = StartDvr({});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_TRUE(ConnectAndLogIn(port)) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_GetTotalChannels(), 16);
  char wrong[] = "nope";
  EXPECT_EQ(C_LoginDVRServer(user_, wrong), 0u);
  ASSERT_EQ(C_Strova_Uninit(), 1u);
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0) << "stopped";

  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  EXPECT_EQ(C_GetNetLocalPort(), 0) << "Init zeroes the last error";
  EXPECT_EQ(Library().slots.FreeCount(), 32u);
  EXPECT_EQ(Library().connection.channelCount.load(), 32);
  EXPECT_EQ(Library().connection.loggedIn.load(), 0u);
  EXPECT_EQ(C_Strova_GetTotalChannels(), 0) << "not logged in in the new run";
  ASSERT_TRUE(ConnectAndLogIn(port)) << dvr_.AllOutput();
  EXPECT_EQ(C_Strova_GetTotalChannels(), 16);
  ASSERT_EQ(C_Strova_OpenFile(0, kRecording), 1u);
}

TEST_F(LibraryFailures, TwentyStartsAndStopsLeaveNoThreadBehind) {
  const std::set<long> before = strova::test_support::SettledThreadIds();
  ASSERT_FALSE(before.empty());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(C_Strova_Init(0, 1), 1u) << i;
    const std::set<long> started = strova::test_support::ThreadsStartedSince(before);
    EXPECT_FALSE(started.empty()) << i;
    ASSERT_EQ(C_Strova_Uninit(), 1u) << i;
    ASSERT_TRUE(strova::test_support::WaitUntilGone(started, 5000)) << "after stop " << i;
  }
}

// With no file descriptor to spare the transport cannot open its socket: Init fails, starts
// no thread, and every call afterwards finds no running library.
TEST_F(LibraryFailures, InitFailsWhenTheTransportCannotStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined-behaviour checks open descriptors of their own";
#endif
  const std::set<long> before = strova::test_support::SettledThreadIds();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken: a limit there leaves none to open.
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const uint32_t started = C_Strova_Init(0, 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(started, 0u);
  EXPECT_TRUE(strova::test_support::WaitUntilGone(strova::test_support::ThreadsStartedSince(before), 5000))
      << "no thread left running";
  MarkLastError();
  for (const Call& call : LoginAndQueryCalls()) EXPECT_EQ(call.run(), 0u) << call.name;
  char name[] = "shop";
  EXPECT_EQ(C_ConnectNATServer(), 0u);
  EXPECT_EQ(C_ConnectUser1(name, name), 0u);
  EXPECT_EQ(C_ConnectUser2("127.0.0.1", 8600), 0u);
  EXPECT_EQ(C_GetNetLastError(), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), kUntouched);
  EXPECT_EQ(C_Strova_Uninit(), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u) << "starts once descriptors are free";
}

}  // namespace
