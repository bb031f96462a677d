// The library through its C functions against strova-dvrsim on 127.0.0.1: connect, log in,
// query, open a recording, play it to its end into a window, take a still.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/library_state.h"
#include "core/settings.h"
#include "peers/program_runner.h"
#include "peers/registered_dvr.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/window_messages.h"
#include "strova.h"

namespace {

namespace fs = std::filesystem;
using strova::peers::testing::ProgramRunner;
using strova::peers::testing::RegisteredDvr;

// The channel stands in the name twice, as the folder 03 and as C03, and the two must agree: a
// test below changes only the second and the open is refused locally.
constexpr const char* kRecording = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";
// Lies in the range 0x8000 to 0xBFFF that Win32 leaves to applications, so it cannot be mistaken
// for a system message.
constexpr uint32_t kEndMessage = 0x8123;

// A DVR folder with the three-frame QCIF fixture as channel 3's recording of 17 Aug 2010.
class LibraryAgainstDvr : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() / ("strova-e2e-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    fs::copy_file(STROVA_PLAYBACK_FIXTURES "/qcif_3frames.m4v", folder_ / "ch03.m4v",
                  fs::copy_options::overwrite_existing);
    // One line of the index: recording name, frame rate, picture size, data file. Each temporary
    // stream closes at the end of its statement, so both files are complete before the simulator
    // starts.
    std::ofstream(folder_ / "index.txt") << kRecording << " 25 176x144 ch03.m4v\n";
    std::ofstream(folder_ / "dvr.conf") << "user = admin 1234\n";
    // Port 0 lets the system pick a free port; ListeningPort() then tells which one it was, with 0
    // meaning failure.
    ASSERT_TRUE(dvr_.Start(STROVA_DVRSIM_PATH, {"--folder", folder_.string(), "--port", "0",
                                                "--host", "127.0.0.1", "--config",
                                                (folder_ / "dvr.conf").string()}));
    port_ = dvr_.ListeningPort();
    ASSERT_NE(port_, 0) << dvr_.AllOutput();
    ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  }

  // Runs even when SetUp stopped at a failed assertion, and C_Strova_Uninit answers 1 for a
  // library that was not started too. The folder goes last, after the simulator that serves it has
  // ended.
  void TearDown() override {
    EXPECT_EQ(C_Strova_Uninit(), 1u);
    dvr_.Stop();
    fs::remove_all(folder_);
  }

  fs::path folder_;
  ProgramRunner dvr_;
  uint16_t port_ = 0;
};

TEST_F(LibraryAgainstDvr, ConnectLoginQueryOpenPlayToTheEndAndTakeAStill) {
  char user[] = "admin";
  char password[] = "1234";
  // The two getters answer the opposite of their names: C_GetNetLocalPort returns the last error
  // code and C_GetNetLastError returns the local port. The checks in these tests rely on that.
  const int32_t errorBefore = C_GetNetLocalPort();
  EXPECT_EQ(C_LoginDVRServer(user, password), 0u) << "no DVR connection yet";
  EXPECT_EQ(C_GetNetLocalPort(), errorBefore) << "a precondition leaves the last error alone";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", port_), 1u) << dvr_.AllOutput();
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_LT(connected - start, std::chrono::seconds(2)) << "returns when connected";
  EXPECT_NE(C_GetNetLastError(), 0u) << "the local port";

  // A refused login stores the DVR's code but keeps the connection, so the right password works
  // straight afterwards without a new connect.
  char wrong[] = "nope";
  EXPECT_EQ(C_LoginDVRServer(user, wrong), 0u);
  EXPECT_NE(C_GetNetLocalPort(), 0) << "the DVR's result code";
  ASSERT_EQ(C_LoginDVRServer(user, password), 1u);

  EXPECT_EQ(C_Strova_GetTotalChannels(), 16);
  strova_u32 days[8] = {};
  // The result is the number of days written, and each day is one decimal number: 2010 * 10000 + 8
  // * 100 + 17 = 20100817.
  ASSERT_EQ(C_Strova_GetAllcapDays(days, 8), 1);
  EXPECT_EQ(days[0], 20100817u);
  // An entry takes 13 bytes, and the capacity passed to C_Strova_GetAllcaps counts entries, not
  // bytes: 4 here for a buffer of 52.
  strova_u8 entries[13 * 4] = {};
  ASSERT_EQ(C_Strova_GetAllcaps(2010, 8, 17, entries, 4), 1);
  EXPECT_EQ(entries[0], 2) << "disk C";
  EXPECT_EQ(entries[1], 3) << "recording channel";
  EXPECT_EQ(entries[2], 9) << "type ALC";

  auto window = strova::platform::CreateStandInWindow(0, 0, 176, 144);
  HWND host = reinterpret_cast<HWND>(window);
  // Registered before the open, because a refused open posts this message as well as the end of
  // playback.
  EXPECT_EQ(C_Strova_SetFileEndMsg(0, host, kEndMessage), 1u);
  ASSERT_EQ(C_Strova_OpenFile(0, kRecording), 1u);
  EXPECT_EQ(C_Strova_GetTotalFrames(0), 3u);
  EXPECT_EQ(C_Strova_GetCurrentFrameRate(0), 25);
  // In milliseconds: 3 frames at 25 frames per second are 3 * 40 = 120.
  EXPECT_EQ(C_Strova_GetTotalTime(0), 120);
  EXPECT_EQ(C_Strova_SetWnd(0, host, nullptr), 1u);
  ASSERT_EQ(C_Strova_Start(0), 1u);

  // The end of the recording posts the message once, with the channel number.
  strova::platform::WindowMessage message;
  bool ended = false;
  // Playback runs on other threads, so the message is polled for: 1000 rounds of 10 ms, about 10 s
  // before the test gives up.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = strova::platform::TakeWindowMessage(window, &message);
    if (!ended) usleep(10'000);
  }
  ASSERT_TRUE(ended) << dvr_.AllOutput();
  EXPECT_EQ(message.message, kEndMessage);
  EXPECT_EQ(message.wParam, 0u);
  // Leaves time for a wrongly repeated message to arrive; without the pause the next check could
  // pass too early.
  usleep(100'000);
  EXPECT_FALSE(strova::platform::TakeWindowMessage(window, &message)) << "posted once";
  EXPECT_GE(C_Strova_GetPlayedFrames(0), 2u);

  const std::string still = (folder_ / "still.bmp").string();
  ASSERT_EQ(C_Strova_CapImageBmp(0, still.c_str()), 1);
  // 54 bytes of BMP headers (14 + 40), then 24-bit rows. A row is 176 * 3 = 528 bytes, already a
  // multiple of 4, so it needs no padding: 54 + 528 * 144 = 76,086.
  EXPECT_EQ(fs::file_size(still), 54u + 176u * 3u * 144u);
  EXPECT_EQ(C_Strova_CapImageBmp(32, still.c_str()), 0) << "channel number out of range";

  char name40[] = "0123456789012345678901234567890123456789";
  EXPECT_EQ(C_ConnectUser1(nullptr, name40), 0u);
  strova::platform::DestroyStandInWindow(window);
}

// Contrasts two refusals. When the DVR turns the open down, its code becomes the last error and
// the end message is posted; when the library rejects the name itself, no message appears.
TEST_F(LibraryAgainstDvr, RefusedOpenPostsTheEndMessageAndSetsTheDvrsCode) {
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", port_), 1u);
  char user[] = "admin";
  char password[] = "1234";
  ASSERT_EQ(C_LoginDVRServer(user, password), 1u);
  auto window = strova::platform::CreateStandInWindow(0, 0, 176, 144);
  ASSERT_EQ(C_Strova_SetFileEndMsg(1, reinterpret_cast<HWND>(window), kEndMessage), 1u);
  // A well-formed name of a recording the DVR does not have.
  EXPECT_EQ(C_Strova_OpenFile(1, "C:\\DVR-MPG4\\2011-01-02\\05\\01-02-03-C05-TNO.avi"), 0u);
  EXPECT_NE(C_GetNetLocalPort(), 0);
  strova::platform::WindowMessage message;
  // Taken without polling: the message has to be in the queue by the time C_Strova_OpenFile
  // returns. Its wParam is the channel of the failed open, 1.
  ASSERT_TRUE(strova::platform::TakeWindowMessage(window, &message));
  EXPECT_EQ(message.wParam, 1u);
  // The same name with C04 for C03 never reaches the DVR.
  EXPECT_EQ(C_Strova_OpenFile(1, "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C04-ALC.avi"), 0u);
  EXPECT_FALSE(strova::platform::TakeWindowMessage(window, &message));
  strova::platform::DestroyStandInWindow(window);
}

// The rendezvous path: register the DVR at the server, connect the library to the server,
// look the DVR up by name and reach it.
TEST(LibraryThroughRendezvous, ConnectNatServerThenUserByLookupName) {
  RegisteredDvr peers;
  std::string error;
  ASSERT_TRUE(peers.Start("strova-e2e-nat-", kRecording, &error)) << error;
  const uint16_t serverPort = peers.serverPort();
  ProgramRunner& server = peers.server();
  ProgramRunner& dvr = peers.dvr();

  // The router search stays on this machine and finds nobody.
  ASSERT_EQ(C_Strova_SetSetting("server.port", std::to_string(serverPort).c_str()), 1u);
  // Set before C_Strova_Init, like the server port, so that the library starts with the test's
  // values.
  ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.0", "127.0.0.1:9"), 1u);
  ASSERT_EQ(C_Strova_SetSetting("ssdp.destination.1", "127.0.0.1:9"), 1u);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(C_ConnectNATServer(), 1u) << server.AllOutput();
  const auto serverConnected = std::chrono::steady_clock::now();
  EXPECT_EQ(C_IsConnectedNATServer(), 1u);

  char wrongName[] = "nobody";
  char anyPassword[] = "x";
  // An unknown name fails with the server's code but leaves the server connection usable, as the
  // next lookup shows.
  EXPECT_EQ(C_ConnectUser1(wrongName, anyPassword), 0u);
  EXPECT_NE(C_GetNetLocalPort(), 0) << "the server's result code";

  // Has to be a writable array, since the library trims the name in the caller's buffer. The
  // lookup succeeds only because the spaces are gone: the DVR is known as "shop".
  char name[] = "  shop  ";
  char password[] = "shop-pw";
  const auto lookupStart = std::chrono::steady_clock::now();
  ASSERT_EQ(C_ConnectUser1(name, password), 1u) << server.AllOutput() << dvr.AllOutput();
  const auto dvrConnected = std::chrono::steady_clock::now();
  EXPECT_STREQ(name, "shop") << "trimmed in place";
  EXPECT_EQ(C_IsDVRConnectionRelayed(), 0u) << "a server without a relay";
  char user[] = "admin";
  char userPassword[] = "1234";
  EXPECT_EQ(C_LoginDVRServer(user, userPassword), 1u);
  EXPECT_EQ(C_Strova_GetTotalChannels(), 16);
  // The times are printed for information only; no limit is asserted, so a slow machine does not
  // fail the test.
  std::printf("server connect %lld ms, lookup to connected DVR %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         serverConnected - start)
                                         .count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         dvrConnected - lookupStart)
                                         .count()));
  // The library lets go of the server and stops before the peers do, so their exit is not seen as
  // a lost connection.
  EXPECT_EQ(C_DisconnectNATServer(), 1u);
  EXPECT_EQ(C_Strova_Uninit(), 1u);
  peers.Stop();
  // Settings outlive C_Strova_Uninit; without the reset, later tests in this process would inherit
  // the server port and search destinations.
  strova::core::ResetSettings();
}

}  // namespace
