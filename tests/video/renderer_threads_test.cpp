// Decode threads draw while the host opens, binds and closes channels and changes the key,
// and several draw different channels at once: nothing tears (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/display/direct_draw.h"
#include "platform/display/display_stand_in.h"
#include "video/test_picture.h"
#include "video/video_renderer.h"

namespace strova::video {
namespace {

namespace p = strova::platform;

void Exercise(int32_t mode, p::ScreenFormat format) {
  p::DisplayConfig display;
  display.format = format;
  p::ResetDisplay(display);
  VideoRenderer renderer;
  ASSERT_EQ(renderer.Start(mode), 1);
  p::HWND window = p::CreateStandInWindow(0, 0, 352, 288);
  const testing::TestPicture cif(352, 288), d1(704, 576);
  std::atomic<bool> stop{false};
  std::atomic<int> draws{0};
  std::thread decoder([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      renderer.Draw((i & 1) ? cif.view() : d1.view(), i % 3);
      draws.fetch_add(1);
    }
  });
  // Let the decode thread get going first, so that its draws overlap the rounds below even
  // on a loaded machine (bounded: 10 s).
  for (int wait = 0; wait < 10000 && draws.load() == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int round = 0; round < 60; ++round) {
    const int32_t channel = round % 3;
    renderer.OpenChannel(channel, (round & 4) ? 704 : 352, (round & 4) ? 576 : 288);
    renderer.SetWindow(channel, window, nullptr);
    renderer.SetOverlayColourKey(p::RGB(static_cast<uint8_t>(round), 11, 11));
    if (round % 10 == 9) {
      p::LoseAllSurfaces();
      renderer.RestoreSurfaces();
    }
    if (round % 7 == 6) renderer.CloseChannel(channel);
  }
  stop.store(true);
  decoder.join();
  EXPECT_GT(draws.load(), 0);
  renderer.Stop();
  EXPECT_EQ(p::CurrentDirectDrawStatistics().liveSurfaces, 0);
}

TEST(RendererThreads, OverlayKind) { Exercise(0, p::ScreenFormat::kRgb565); }
TEST(RendererThreads, DrawDibKind) { Exercise(3, p::ScreenFormat::kBgrx32); }

// Four threads, each drawing its own channel's picture into its own window, all at once:
// every window ends up with exactly what a draw of its picture alone shows.
TEST(RendererThreads, ChannelsDrawnFromSeveralThreadsAtOnceKeepTheirOwnPictures) {
  constexpr int kThreads = 4;
  p::DisplayConfig display;
  display.format = p::ScreenFormat::kBgr24;
  p::ResetDisplay(display);
  VideoRenderer renderer;
  ASSERT_EQ(renderer.Start(3), 1);
  std::vector<p::HWND> windows;
  std::vector<std::unique_ptr<testing::TestPicture>> pictures;
  for (int c = 0; c < kThreads; ++c) {
    // The second pair is drawn scaled, so both conversion paths run side by side.
    const int32_t side = c < 2 ? 1 : 2;
    windows.push_back(p::CreateStandInWindow(c * 360, 0, 176 * side, 144 * side));
    pictures.push_back(std::make_unique<testing::TestPicture>(176, 144, 7u + c));
    ASSERT_EQ(renderer.OpenChannel(c, 176, 144), 1);
    ASSERT_EQ(renderer.SetWindow(c, windows[c], nullptr), 1);
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> drawers;
  for (int c = 0; c < kThreads; ++c) {
    drawers.emplace_back([&, c] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // start together
      for (int i = 0; i < 300; ++i) EXPECT_EQ(renderer.Draw(pictures[c]->view(), c), 1);
    });
  }
  for (std::thread& t : drawers) t.join();
  for (int c = 0; c < kThreads; ++c) {
    SCOPED_TRACE(c);
    const std::vector<uint8_t> together = p::ReadWindowBgr(windows[c]);
    p::PaintWindow(windows[c], p::RGB(0, 0, 0));
    ASSERT_EQ(renderer.Draw(pictures[c]->view(), c), 1);
    EXPECT_EQ(p::ReadWindowBgr(windows[c]), together);
  }
  renderer.Stop();
  for (p::HWND w : windows) p::DestroyStandInWindow(w);
}

}  // namespace
}  // namespace strova::video
