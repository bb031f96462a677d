// The library with many channels at once: 32 channels playing to their ends, Uninit while
// all of them play, and Init and Uninit a hundred times in one process.
#include <set>
#include <string>

#include "playback_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace strova::playback_testing {
namespace {

constexpr int kAllChannels = 32;
#if defined(__SANITIZE_THREAD__)
// A start and stop costs about 0.2 s under the thread checker (the 63 MB frame block gets
// shadow memory each time); 30 keep the test well inside its time.
constexpr int kStartStopCycles = 30;
#else
constexpr int kStartStopCycles = 100;
#endif

class ManyChannels : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    if (HasFatalFailure()) return;
    StartDvr();
  }
};

TEST_F(ManyChannels, ThirtyTwoChannelsPlayTheirRecordingsToTheEnd) {
  StartLibrary();
  auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
  for (int c = 0; c < kAllChannels; ++c) {
    ASSERT_EQ(C_Strova_SetFileEndMsg(c, reinterpret_cast<HWND>(window), kEndMessage), 1u);
    ASSERT_EQ(C_Strova_OpenFile(c, c % 2 == 0 ? kName25 : kName12), 1u) << c;
    ASSERT_EQ(C_Strova_Fast(c, 0), 1u);
  }
  for (int c = 0; c < kAllChannels; ++c) ASSERT_EQ(C_Strova_Start(c), 1u);

  std::multiset<platform::WPARAM> ended;
  platform::WindowMessage message;
  ASSERT_TRUE(WaitUntil(
      [&] {
        while (platform::TakeWindowMessage(window, &message)) ended.insert(message.wParam);
        return ended.size() >= static_cast<size_t>(kAllChannels);
      },
      30'000))
      << ended.size() << " channels ended";
  Settle();
  EXPECT_FALSE(platform::TakeWindowMessage(window, &message)) << "one message a channel";
  for (int c = 0; c < kAllChannels; ++c) {
    EXPECT_EQ(ended.count(static_cast<platform::WPARAM>(c)), 1u) << c;
    const auto taken = log_.ForChannel(c);
    // The end marker empties the queue: the frames still queued behind it are not shown.
    EXPECT_GE(taken.size(), static_cast<size_t>(kQcifFrames - 5)) << "channel " << c;
    std::vector<uint64_t> prefix;
    for (uint64_t f = 1; f <= taken.size(); ++f) prefix.push_back(f);
    EXPECT_EQ(FrameLog::Frames(taken), prefix) << "channel " << c << " in order, none twice";
    for (const auto& t : taken) EXPECT_TRUE(t.drawn) << "channel " << c << " frame " << t.frame;
    EXPECT_EQ(Channel(c).playing.load(), 0u);
  }
  platform::DestroyStandInWindow(window);
}

TEST_F(ManyChannels, UninitWhileAllChannelsPlayEndsEveryThread) {
  const std::set<long> threadsBefore = test_support::SettledThreadIds();
  StartLibrary();
  for (int c = 0; c < kAllChannels; ++c) {
    ASSERT_EQ(C_Strova_OpenFile(c, kName25), 1u) << c;
    ASSERT_EQ(C_Strova_Start(c), 1u);
  }
  for (int c = 0; c < kAllChannels; ++c) WaitTaken(c, 2);
  const std::set<long> started = test_support::ThreadsStartedSince(threadsBefore);
  EXPECT_FALSE(started.empty());

  const auto start = std::chrono::steady_clock::now();
  StopLibrary();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(test_support::WaitUntilGone(started, 5000)) << "no thread left behind";
  EXPECT_EQ(C_Strova_Start(0), 1u) << "no records: the documented result";
  EXPECT_EQ(C_Strova_Stop(0), 0u);
  EXPECT_EQ(C_Strova_OpenFile(0, kName25), 0u);

  // And it starts again and plays.
  StartLibrary();
  ASSERT_EQ(C_Strova_OpenFile(5, kName25), 1u);
  ASSERT_EQ(C_Strova_Start(5), 1u);
  WaitTaken(5, 3);
}

TEST_F(ManyChannels, DecodeThreadsSettingStartsThatManyAndEachChannelPlaysInOrderOnTime) {
  constexpr int kChannels = 8;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(C_Strova_SetSetting("playback.decode_threads", std::to_string(threads).c_str()), 1u);
    StartLibrary();
    EXPECT_EQ(core::Library().decodeThreads.size(), static_cast<size_t>(threads));
    EXPECT_EQ(Loop().Threads(), threads);
    core::HoldPlaybackClockForTesting(kHeldClockStart);
    for (int c = 0; c < kChannels; ++c) {
      ASSERT_EQ(C_Strova_OpenFile(c, kName25), 1u) << c;
      ASSERT_EQ(C_Strova_Start(c), 1u);
    }
    for (int c = 0; c < kChannels; ++c) WaitTaken(c, 1);
    // Each step of one frame interval takes exactly one more frame of every channel,
    // whichever thread serves it.
    for (size_t k = 2; k <= 6; ++k) {
      for (int c = 0; c < kChannels; ++c) WaitQueued(c, 1);
      Step(40);
      for (int c = 0; c < kChannels; ++c) EXPECT_EQ(log_.Count(c), k) << "channel " << c;
    }
    for (int c = 0; c < kChannels; ++c) {
      const auto taken = log_.ForChannel(c);
      EXPECT_EQ(FrameLog::Frames(taken), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6})) << c;
      for (const auto& t : taken) EXPECT_TRUE(t.drawn) << "channel " << c << " frame " << t.frame;
    }
    StopLibrary();
    core::ReleasePlaybackClockForTesting();
  }
  core::ResetSettings();
}

TEST(PlaybackLifecycle, ManyInitUninitCyclesLeaveNoThreadDescriptorOrBlockBehind) {
  std::thread([] {}).join();
  // The first start makes what lives for the whole process (decoder tables, the display).
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_Strova_Uninit(), 1u);
  const size_t threads = ThreadCount();
  const size_t descriptors = OpenDescriptorCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStartStopCycles; ++i) {
    ASSERT_EQ(C_Strova_Init(0, 1), 1u) << i;
    ASSERT_EQ(C_Strova_Uninit(), 1u) << i;
    // A finished thread's handle is signalled as its function returns; the system takes
    // a moment more to remove the thread itself.
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, 2000))
        << ThreadCount() << " threads after cycle " << i << ", not " << threads;
    ASSERT_EQ(OpenDescriptorCount(), descriptors) << "after cycle " << i;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%d Init/Uninit cycles: %lld ms\n", kStartStopCycles,
              static_cast<long long>(ms.count()));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "blocks leaked by the cycles";
#endif
}

}  // namespace
}  // namespace strova::playback_testing
