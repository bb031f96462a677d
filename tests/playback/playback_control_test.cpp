/*
 * Checks the playback controls on a bare channel record that no decode thread works on, so what a
 * call changes can be read straight from the record's fields. Rate and run-state calls act through
 * the frame interval and the playing flag, while the time and frame queries derive their answers
 * from the frame rate and the frame counts. The seek test looks at the record from inside the send
 * callback as well as afterwards, because the order of the steps matters as much as the end state.
 */
#include "playback/playback_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace strova::playback {
namespace {

class PlaybackControlTest : public ::testing::Test {
 protected:
  PlaybackControlTest()
      : region_(kChannelRegionBytes),
        channel_(std::make_unique<ChannelContext>(3, region_.data())) {}
  // Declared before the channel, which is built on a pointer into it: members are constructed in
  // this order and destroyed in reverse, so the memory outlives the record.
  std::vector<uint8_t> region_;
  std::unique_ptr<ChannelContext> channel_;
};

TEST_F(PlaybackControlTest, IntervalsForTheRates) {
  struct Case {
    double rate;
    uint32_t normal, slow;
  };
  // The normal interval is 1000 ms divided by the rate with the fraction dropped (30 gives 33),
  // and slow is twice as long. Zero, negative and NaN rates count as 25, hence 40 and 80. At
  // 1e-300 the quotient is far beyond 32 bits and stays at the largest value instead of wrapping.
  const Case cases[] = {
      {25.0, 40, 80}, {30.0, 33, 66}, {12.5, 80, 160}, {0.0, 40, 80},
      {-3.0, 40, 80}, {std::nan(""), 40, 80}, {1e-300, std::numeric_limits<uint32_t>::max(),
                                               std::numeric_limits<uint32_t>::max()},
  };
  for (const Case& c : cases) {
    channel_->frameRate = c.rate;
    ASSERT_EQ(NormalChannel(channel_.get()), 1u);
    EXPECT_EQ(channel_->frameInterval.load(), c.normal) << c.rate;
    ASSERT_EQ(SlowChannel(channel_.get()), 1u);
    EXPECT_EQ(channel_->frameInterval.load(), c.slow) << c.rate;
    // Fast leaves 0 whatever the rate, so the next case's normal interval must come from the rate
    // and not from the interval it finds.
    ASSERT_EQ(FastChannel(channel_.get()), 1u);
    EXPECT_EQ(channel_->frameInterval.load(), 0u);
  }
}

TEST_F(PlaybackControlTest, RunStateFunctions) {
  EXPECT_EQ(StartChannel(channel_.get()), 1u);
  EXPECT_EQ(channel_->playing.load(), 0u) << "never opened: start does not play";
  channel_->opened = 1;
  StartChannel(channel_.get());
  EXPECT_EQ(channel_->playing.load(), 1u);
  // Any value but 0 pauses and 0 resumes; 7 shows that the argument is not limited to 1.
  PauseChannel(channel_.get(), 7);
  EXPECT_EQ(channel_->playing.load(), 0u);
  PauseChannel(channel_.get(), 0);
  EXPECT_EQ(channel_->playing.load(), 1u);
  EXPECT_EQ(StopChannel(channel_.get()), 1u);
  EXPECT_EQ(channel_->playing.load(), 0u);
  // The stop above left playing at 0, so the 1 expected below can only come from the pause call.
  channel_->opened = 0;
  PauseChannel(channel_.get(), 0);
  EXPECT_EQ(channel_->playing.load(), 1u) << "pause 0 plays even a never-opened channel";
}

// Without a record, start and pause still report 1 while the other controls report 0. The total
// time is -1, the same answer as for a recording with no frames, and the rate falls back to 25.
TEST(PlaybackControl, ResultsWithoutARecord) {
  EXPECT_EQ(StartChannel(nullptr), 1u);
  EXPECT_EQ(PauseChannel(nullptr, 0), 1u);
  EXPECT_EQ(StopChannel(nullptr), 0u);
  EXPECT_EQ(FastChannel(nullptr), 0u);
  EXPECT_EQ(SlowChannel(nullptr), 0u);
  EXPECT_EQ(NormalChannel(nullptr), 0u);
  EXPECT_EQ(TotalTimeMs(nullptr), -1);
  EXPECT_EQ(PlayedTimeMs(nullptr), 0);
  EXPECT_EQ(TotalFrames(nullptr), 0u);
  EXPECT_EQ(PlayedFrames(nullptr), 0u);
  EXPECT_EQ(CurrentFrameRate(nullptr), 25);
}

TEST_F(PlaybackControlTest, TimesAndFrames) {
  channel_->frameRate = 25.0;
  channel_->totalFrames = 1500;
  EXPECT_EQ(TotalTimeMs(channel_.get()), 60000);
  channel_->totalFrames = 0;
  EXPECT_EQ(TotalTimeMs(channel_.get()), -1);
  // Beyond 2,147,483 frames the time is still right while it fits 32 bits.
  channel_->totalFrames = 3'000'000;
  // 3,000,000 frames times 1000 is 3,000,000,000, too much for a signed 32-bit product, although
  // the result after dividing by 25 fits.
  EXPECT_EQ(TotalTimeMs(channel_.get()), 120'000'000);
  channel_->frameRate = 0.5;
  channel_->totalFrames = 0xFFFFFFFFu;
  // 4,294,967,295 frames at 0.5 a second last about 8.6 million million ms, so the result stops at
  // the 32-bit maximum.
  EXPECT_EQ(TotalTimeMs(channel_.get()), std::numeric_limits<int32_t>::max());
  channel_->frameRate = 25.0;
  channel_->currentFrameNumber = 250;
  EXPECT_EQ(PlayedTimeMs(channel_.get()), 10000);
  // The count is 64 bits wide but the query returns its low 32, so the 7 in the upper half
  // disappears.
  channel_->currentFrameNumber = (uint64_t{7} << 32) | 42;
  EXPECT_EQ(PlayedFrames(channel_.get()), 42u);
  channel_->totalFrames = 99;
  EXPECT_EQ(TotalFrames(channel_.get()), 99u);
}

TEST_F(PlaybackControlTest, CurrentFrameRateTable) {
  // The rate is cut to its whole part, 12.9 to 12, and a whole part outside 1 to 30 gives 25. That
  // is why 30.9 passes as 30 but 31.0 does not.
  const std::pair<double, int32_t> cases[] = {{0.0, 25},  {31.0, 25}, {0.5, 25}, {12.9, 12},
                                              {30.9, 30}, {1.0, 1},   {25.0, 25}, {std::nan(""), 25},
                                              {1e300, 25}};
  for (const auto& [rate, expected] : cases) {
    channel_->frameRate = rate;
    EXPECT_EQ(CurrentFrameRate(channel_.get()), expected) << rate;
  }
}

TEST_F(PlaybackControlTest, SeekTargetIsClampedToTheRecording) {
  channel_->frameRate = 25.0;
  channel_->totalFrames = 100;
  // 10,000 ms at 25 frames a second is frame 250, past the end of a 100-frame recording, so the
  // last frame is the target.
  EXPECT_EQ(SeekTargetFrame(*channel_, 10'000), 100);
  channel_->totalFrames = 1000;
  EXPECT_EQ(SeekTargetFrame(*channel_, 10'000), 250);
  EXPECT_EQ(SeekTargetFrame(*channel_, 0), 0);
  EXPECT_EQ(SeekTargetFrame(*channel_, 0xFFFFFFFFu), 1000) << "no overflow for the largest time";
}

TEST_F(PlaybackControlTest, SeekFlushesHoldsTheChannelWhileSendingThenPlays) {
  uint8_t header[kFragmentHeaderBytes] = {};
  const uint8_t data[3] = {1, 2, 3};
  channel_->currentFrameNumber = 400;
  // The value serves twice: as the playing state before the seek and as the result the send
  // reports.
  for (uint32_t sent : {1u, 0u}) {
    channel_->buffers.QueueFrame(header, data, 3);
    channel_->buffers.QueueFrame(header, data, 3);
    channel_->playing = sent;  // playing or paused before: both play afterwards
    // 99 is a value neither field takes here, so the checks fail if the callback is never run.
    uint32_t playingWhileSending = 99;
    int queuedWhileSending = 99;
    uint32_t restartsWhileSending = 0;
    // The counter goes on rising from one round to the next, so it is compared with its value just
    // before the seek.
    const uint32_t restartsBefore = channel_->requestRestarts.load();
    const uint32_t result = SeekChannel(*channel_, 250, [&] {
      playingWhileSending = channel_->playing.load();
      queuedWhileSending = channel_->buffers.QueuedCount();
      restartsWhileSending = channel_->requestRestarts.load();
      return sent;
    });
    EXPECT_EQ(result, sent) << "the send's result";
    EXPECT_EQ(playingWhileSending, 0u) << "no frame of the old position asked for meanwhile";
    EXPECT_EQ(queuedWhileSending, 0);
    EXPECT_EQ(restartsWhileSending, restartsBefore + 1) << "requests of before are void";
    EXPECT_EQ(channel_->requestStart.load(), 250u) << "frames after the target come next";
    EXPECT_EQ(channel_->currentFrameNumber.load(), 400u) << "a seek does not set the count";
    EXPECT_EQ(channel_->buffers.QueuedCount(), 0);
    EXPECT_EQ(channel_->playing.load(), 1u) << "plays even when the seek was not sent";
  }
  // A target below 0 (a negative rate) starts from the recording's beginning.
  SeekChannel(*channel_, -5, [] { return 1u; });
  // The seeks above left 250 here, so 0 shows that this call stored the clamped target.
  EXPECT_EQ(channel_->requestStart.load(), 0u);
}

}  // namespace
}  // namespace strova::playback
