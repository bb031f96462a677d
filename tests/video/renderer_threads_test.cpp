// The decode thread draws while the host opens, binds and closes channels and changes the
// key: every operation holds the renderer lock, so nothing tears (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace strova::video
