// The decode threads that follow the load, one pass at a time on the test's thread: while
// one thread is enough it has every channel, frames that wait too long make one more thread
// active at once and change the deal, and an explicit count never changes.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "decoder/decoder.h"
#include "playback/decode_loop.h"
#include "playback/frame_delivery.h"
#include "test_channels.h"

namespace strova::playback {
namespace {

using testing::FixtureFrames;

std::atomic<uint32_t> g_now{1000};
uint32_t FakeTicks() { return g_now.load(); }
// No time passes while the threads work: only late frames can change the count.
uint64_t NoWork() { return 0; }

// Records who was drawn; each draw may take some milliseconds of the fake clock.
class SlowDrawer : public PictureDrawer {
 public:
  void Draw(const decoder::Picture&, int channel) override {
    drawn.push_back(channel);
    g_now += drawMs;
  }
  uint32_t drawMs = 0;
  std::vector<int> drawn;
};

enum class Threads { kFollowLoad, kExplicit };

class LoadFollowingTest : public ::testing::Test {
 protected:
  static constexpr int kChannels = 3;
  static constexpr uint32_t kInterval = 40;

  LoadFollowingTest() : channels_(kChannels) {
    count_ = kChannels;
    g_now = 1000;
    frames_ = FixtureFrames();
    loop_ = std::make_unique<DecodeLoop>(channels_.Pointers(), &drawer_, &count_, &FakeTicks);
    loop_->SetWorkClock(&NoWork);
  }

  // Every channel due now, with the fixture's frames queued.
  void PlayAll() {
    for (int c = 0; c < kChannels; ++c) {
      ASSERT_TRUE(channels_.OpenAndPlay(c, kInterval, g_now.load() - kInterval));
      uint8_t header[kFragmentHeaderBytes] = {};
      for (const std::vector<uint8_t>& frame : frames_) {
        ASSERT_TRUE(channels_[c]->buffers.QueueFrame(header, frame.data(), frame.size()));
      }
    }
  }

  testing::TestChannels channels_;
  std::atomic<int32_t> count_{0};
  SlowDrawer drawer_;
  std::unique_ptr<DecodeLoop> loop_;
  std::vector<std::vector<uint8_t>> frames_;
};

TEST_F(LoadFollowingTest, WhileOneThreadIsEnoughTheOthersHaveNoChannel) {
  ASSERT_TRUE(loop_->UseThreadsAsLoadNeeds(3));
  EXPECT_EQ(loop_->Threads(), 3);
  EXPECT_EQ(loop_->ActiveThreads(), 1);
  PlayAll();
  EXPECT_EQ(loop_->RunPass(1), kIdleWaitMs) << "nothing of its own to wait for";
  EXPECT_EQ(loop_->RunPass(2), kIdleWaitMs);
  EXPECT_TRUE(drawer_.drawn.empty());
  EXPECT_EQ(loop_->RunPass(0), kInterval - 1);
  EXPECT_EQ(drawer_.drawn, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(loop_->ActiveThreads(), 1);
  EXPECT_EQ(loop_->LateFrames(), 0u);
}

// Each draw takes 15 ms: the third channel of a pass waits 30 ms, more than the margin.
struct SlowPassCase {
  const char* name;
  Threads mode;
  int threads;
  int activeAfter;
  uint64_t lateAfter;
};

void PrintTo(const SlowPassCase& c, std::ostream* os) { *os << c.name; }

class LoadFollowingSlowPass : public LoadFollowingTest,
                              public ::testing::WithParamInterface<SlowPassCase> {};

TEST_P(LoadFollowingSlowPass, FramesThatWaitBehindEachOtherGrowOnlyALoadFollowingPool) {
  const SlowPassCase& c = GetParam();
  ASSERT_TRUE(c.mode == Threads::kFollowLoad ? loop_->UseThreadsAsLoadNeeds(c.threads)
                                             : loop_->UseThreads(c.threads));
  PlayAll();
  drawer_.drawMs = 15;
  const uint32_t sleep = loop_->RunPass(0);
  EXPECT_EQ(loop_->ActiveThreads(), c.activeAfter);
  EXPECT_EQ(loop_->LateFrames(), c.lateAfter);
  if (c.mode == Threads::kFollowLoad) {
    EXPECT_EQ(sleep, 0u) << "the deal changed under the pass: look again at once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoadFollowingSlowPass,
    ::testing::Values(SlowPassCase{"FollowingTheLoadGrowsAtOnce", Threads::kFollowLoad, 2, 2, 1},
                      SlowPassCase{"AnExplicitCountStays", Threads::kExplicit, 1, 1, 0}),
    [](const ::testing::TestParamInfo<SlowPassCase>& info) { return std::string(info.param.name); });

TEST_F(LoadFollowingTest, AfterTheGrowthTheChannelsAreDealtToBothThreads) {
  ASSERT_TRUE(loop_->UseThreadsAsLoadNeeds(2));
  PlayAll();
  drawer_.drawMs = 15;
  loop_->RunPass(0);
  ASSERT_EQ(loop_->ActiveThreads(), 2);
  drawer_.drawMs = 0;
  drawer_.drawn.clear();
  g_now += kInterval;
  loop_->RunPass(1);
  EXPECT_EQ(drawer_.drawn, (std::vector<int>{1})) << "the second of the playing channels";
  loop_->RunPass(0);
  EXPECT_EQ(drawer_.drawn, (std::vector<int>{1, 0, 2}));
}

// A sleep meant to end when the next frame is due that ends later: the threads are short of
// processors. Up to the margin it is not late.
struct LateWakeCase {
  uint32_t lateByMs;
  int activeAfter;
};

void PrintTo(const LateWakeCase& c, std::ostream* os) { *os << "late by " << c.lateByMs << " ms"; }

class LoadFollowingLateWake : public LoadFollowingTest,
                              public ::testing::WithParamInterface<LateWakeCase> {};

TEST_P(LoadFollowingLateWake, ASleepThatEndsLateCountsOnlyBeyondTheMargin) {
  ASSERT_TRUE(loop_->UseThreadsAsLoadNeeds(2));
  PlayAll();
  count_ = 1;  // one channel, so no frame waits behind another
  ASSERT_EQ(loop_->RunPass(0), kInterval - 1);
  g_now += kInterval - 1 + GetParam().lateByMs;
  loop_->RunPass(0);
  EXPECT_EQ(drawer_.drawn.size(), 2u);
  EXPECT_EQ(loop_->LateFrames(), GetParam().activeAfter == 2 ? 1u : 0u);
  EXPECT_EQ(loop_->ActiveThreads(), GetParam().activeAfter);
}

INSTANTIATE_TEST_SUITE_P(Margin, LoadFollowingLateWake,
                         ::testing::Values(LateWakeCase{0, 1}, LateWakeCase{kLateMarginMs, 1},
                                           LateWakeCase{kLateMarginMs + 1, 2}));

}  // namespace
}  // namespace strova::playback
