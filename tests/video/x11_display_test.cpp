// The X11 backend under an Xvfb server that the test starts and stops itself: the GDI and
// DrawDib kinds really put the picture on the X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/display/display_stand_in.h"
#include "platform/display/gdi.h"
#include "platform/display/modules.h"
#include "platform/display/x11_backend.h"
#include "platform/tick_clock.h"
#include "video/test_picture.h"
#include "video/video_renderer.h"

extern char** environ;

namespace strova::video {
namespace {

namespace p = strova::platform;

std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string candidate =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

class XvfbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!p::X11BackendBuilt()) GTEST_SKIP() << "built without the X11 backend";
    const std::string xvfb = FindXvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    // A display number of our own: the first free one from a start that differs between
    // test processes; a server that exits at once lost a race for its number, so try the next.
    for (int n = 157 + getpid() % 100; n < 400 && !ready_; ++n) {
      struct stat info;
      if (stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &info) == 0 ||
          stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &info) == 0) {
        continue;
      }
      display_ = ":" + std::to_string(n);
      const char* argv[] = {xvfb.c_str(), display_.c_str(), "-screen", "0", "1024x768x24",
                            "-nolisten", "tcp", "-noreset", nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const int spawned = posix_spawn(&server_, xvfb.c_str(), &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
      posix_spawn_file_actions_destroy(&actions);
      ASSERT_EQ(spawned, 0);
      // Wait for it to take connections, at most 10 s.
      const uint32_t start = p::GetTickCount();
      while (p::GetTickCount() - start < 10000) {
        int status = 0;
        if (waitpid(server_, &status, WNOHANG) == server_) {
          server_ = 0;
          break;
        }
        if (::Display* probe = XOpenDisplay(display_.c_str())) {
          XCloseDisplay(probe);
          ready_ = true;
          break;
        }
        p::Sleep(20);
      }
      if (!ready_ && server_ > 0) break;  // alive but silent: give up below
    }
    ASSERT_TRUE(ready_) << "Xvfb did not come up on " << display_;
  }

  void TearDown() override {
    p::StopX11Backend();
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    const uint32_t start = p::GetTickCount();
    int status = 0;
    while (waitpid(server_, &status, WNOHANG) == 0) {
      if (p::GetTickCount() - start > 5000) {
        kill(server_, SIGKILL);
        waitpid(server_, &status, 0);
        break;
      }
      p::Sleep(10);
    }
  }

  std::string display_;
  pid_t server_ = 0;
  bool ready_ = false;
};

TEST_F(XvfbServer, GdiAndDrawDibKindsShowThePicture) {
  for (bool drawDib : {false, true}) {
    p::DisplayConfig config;
    config.format = p::ScreenFormat::kBgr24;
    p::ResetDisplay(config);
    if (!drawDib) p::SetModuleLoadable("msvfw32.dll", false);
    ASSERT_TRUE(p::StartX11Backend(display_.c_str()));
    VideoRenderer renderer;
    ASSERT_EQ(renderer.Start(3), 1);
    ASSERT_EQ(renderer.state().renderKind, drawDib ? 18 : 21);
    p::HWND window = p::CreateStandInWindow(40, 30, 352, 288);
    ASSERT_NE(p::X11WindowOf(window), 0u);
    ASSERT_TRUE(p::PumpX11Events(5000));
    const testing::TestPicture picture(352, 288);
    ASSERT_EQ(renderer.OpenChannel(0, 352, 288), 1);
    ASSERT_EQ(renderer.SetWindow(0, window, nullptr), 1);
    ASSERT_EQ(renderer.Draw(picture.view(), 0), 1);
    const std::vector<uint8_t> shown = p::ReadX11WindowBgr(window);
    const std::vector<uint8_t> expected =
        testing::ConvertPacked(picture.view(), 352, 288, AV_PIX_FMT_BGR24, 3);
    EXPECT_EQ(shown, expected) << (drawDib ? "DrawDib" : "GDI");
    EXPECT_EQ(shown, p::ReadWindowBgr(window));
    renderer.Stop();
    p::StopX11Backend();
  }
}

TEST_F(XvfbServer, WindowsFollowTheStandIn) {
  p::ResetDisplay(p::DisplayConfig{});
  ASSERT_TRUE(p::StartX11Backend(display_.c_str()));
  p::HWND window = p::CreateStandInWindow(0, 0, 16, 8);
  ASSERT_TRUE(p::PumpX11Events(5000));
  p::PaintWindow(window, p::RGB(10, 200, 30));
  const std::vector<uint8_t> shown = p::ReadX11WindowBgr(window);
  ASSERT_EQ(shown.size(), 16u * 8u * 3u);
  EXPECT_EQ(shown[0], 30);
  EXPECT_EQ(shown[1], 200);
  EXPECT_EQ(shown[2], 10);
  p::MoveStandInWindow(window, 100, 100);
  EXPECT_EQ(p::ReadX11WindowBgr(window)[1], 0);  // the screen is black there
  p::DestroyStandInWindow(window);
  EXPECT_EQ(p::X11WindowOf(window), 0u);
  // The shared-memory path is taken when the server offers it (Xvfb does).
  RecordProperty("shm", p::X11BackendUsesShm() ? "yes" : "no");
}

// Drawing a small part of a window shows just that part anew, at its place (also in a window
// at the screen's corner); the X window then holds what the stand-in's screen holds. (The X
// server reads back no window that stands off its screen.)
TEST_F(XvfbServer, DrawingPartOfAWindowShowsItInPlace) {
  p::ResetDisplay(p::DisplayConfig{});
  ASSERT_TRUE(p::StartX11Backend(display_.c_str()));
  for (const p::POINT at : {p::POINT{30, 20}, p::POINT{960, 728}}) {
    SCOPED_TRACE(::testing::Message() << "window at " << at.x << "," << at.y);
    p::HWND window = p::CreateStandInWindow(at.x, at.y, 64, 40);
    ASSERT_TRUE(p::PumpX11Events(5000));
    p::PaintWindow(window, p::RGB(10, 200, 30));
    // A 6x5 picture of distinct colours drawn at (7, 9) of the window.
    uint8_t bits[5][8 * 3] = {};
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 6; ++x) {
        bits[y][x * 3] = static_cast<uint8_t>(40 * x),
                    bits[y][x * 3 + 1] = static_cast<uint8_t>(50 * y);
        bits[y][x * 3 + 2] = 250;
      }
    }
    p::BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = 6;
    info.bmiHeader.biHeight = -5;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    p::HDC dc = p::GetDC(window);
    ASSERT_EQ(
        p::StretchDIBits(dc, 7, 9, 6, 5, 0, 0, 6, 5, bits, &info, p::DIB_RGB_COLORS, p::SRCCOPY),
        5);
    p::ReleaseDC(window, dc);
    const std::vector<uint8_t> shown = p::ReadX11WindowBgr(window);
    const std::vector<uint8_t> screen = p::ReadWindowBgr(window);
    ASSERT_EQ(shown.size(), 64u * 40u * 3u);
    EXPECT_EQ(shown, screen);
    const uint8_t* corner = &shown[(9 * 64 + 7) * 3];
    EXPECT_EQ(corner[2], 250) << "the picture's first pixel is at (7, 9)";
    EXPECT_EQ(shown[1], 200) << "the painted colour around it";
    p::DestroyStandInWindow(window);
  }
}

}  // namespace
}  // namespace strova::video
