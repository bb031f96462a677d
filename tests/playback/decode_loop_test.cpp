/*
 * Drives DecodeLoop one pass at a time on the test's own thread, against a clock that moves only
 * when a test moves it. A test opens channels, queues fixture frames, then alternates RunPass with
 * steps of g_now, while the drawer and the hooks record what came out. The clock, the posted
 * messages and the count of room tells are globals, because the hooks are plain functions, and are
 * reset before use. A playing channel needs an open decoder before a pass reaches it, or its queue
 * is flushed instead of decoded.
 */
#include "playback/decode_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "decoder/decoder.h"
#include "playback/frame_delivery.h"
#include "playback/playback_control.h"
#include "test_channels.h"

namespace strova::playback {
namespace {

using testing::FixtureFrames;

std::atomic<uint32_t> g_now{1000};
uint32_t FakeTicks() { return g_now.load(); }

// Stores the fake clock's reading with each picture, so the spacing of frames can be checked
// exactly, without real waiting.
class RecordingDrawer : public PictureDrawer {
 public:
  void Draw(const decoder::Picture& picture, int channel) override {
    draws.push_back({channel, g_now.load(), picture.width, picture.height});
  }
  struct DrawCall {
    int channel;
    uint32_t at;
    int32_t width, height;
  };
  std::vector<DrawCall> draws;
};

struct Posted {
  platform::HWND window;
  uint32_t message;
  platform::WPARAM wParam;
  platform::LPARAM lParam;
};
// RecordPost has no context argument, so its calls land in this global; the fixture's constructor
// empties it, or one test would see another's messages.
std::vector<Posted> g_posted;
bool RecordPost(platform::HWND window, uint32_t message, platform::WPARAM w, platform::LPARAM l) {
  g_posted.push_back({window, message, w, l});
  return true;
}

class DecodeLoopTest : public ::testing::Test {
 protected:
  static constexpr int kChannels = 4;

  DecodeLoopTest() : channels_(kChannels) {
    count_ = kChannels;
    loop_ = std::make_unique<DecodeLoop>(channels_.Pointers(), &drawer_, &count_, &FakeTicks,
                                         &RecordPost);
    frames_ = FixtureFrames();
    g_now = 1000;
    g_posted.clear();
  }

  void OpenAndPlay(int c, uint32_t interval) { ASSERT_TRUE(channels_.OpenAndPlay(c, interval)); }

  void QueueFixtureFrame(int c, size_t index) {
    uint8_t header[kFragmentHeaderBytes] = {};
    header[3] = static_cast<uint8_t>(c);
    ASSERT_TRUE(channels_[c]->buffers.QueueFrame(header, frames_[index].data(), frames_[index].size()));
  }

  testing::TestChannels channels_;
  std::atomic<int32_t> count_{0};
  RecordingDrawer drawer_;
  // The loop is given the channels, the drawer and the count by pointer. Declared after them, it
  // is destroyed before them; keep that order.
  std::unique_ptr<DecodeLoop> loop_;
  std::vector<std::vector<uint8_t>> frames_;
};

// The other tests index frames 0 to 2 and expect exact draw counts, so a changed fixture shows up
// here first.
TEST_F(DecodeLoopTest, FixtureHasThreeFrames) { ASSERT_EQ(frames_.size(), 3u); }

TEST_F(DecodeLoopTest, FramesComeOneIntervalApartNeverCloserThanIntervalMinusOne) {
  OpenAndPlay(0, 40);
  for (size_t i = 0; i < 3; ++i) QueueFixtureFrame(0, i);
  // Passes every millisecond for 200 ms of the fake clock.
  for (int ms = 0; ms < 200; ++ms) {
    loop_->RunPass();
    ++g_now;
  }
  ASSERT_EQ(drawer_.draws.size(), 3u);
  for (size_t i = 1; i < drawer_.draws.size(); ++i) {
    // A frame is due once interval - 1 = 39 ms have passed since the last one. Passes come every
    // millisecond, so a gap above 40 would mean that a due frame was passed over.
    EXPECT_GE(drawer_.draws[i].at - drawer_.draws[i - 1].at, 39u);
    EXPECT_LE(drawer_.draws[i].at - drawer_.draws[i - 1].at, 40u);
  }
  EXPECT_EQ(drawer_.draws[0].width, 176);
  EXPECT_EQ(channels_[0]->buffers.QueuedCount(), 0);
}

std::atomic<int> g_roomTold{0};
void CountRoomTold() { g_roomTold.fetch_add(1); }

TEST_F(DecodeLoopTest, RoomIsToldOncePerBatchTakenAndWhenTheQueueRunsDry) {
  struct Case {
    const char* name;
    uint32_t every;
    size_t frames;
    std::vector<int> toldAfterEachTake;  // the running count of tells
  };
  // With batches of three and seven frames, the tells come after takes 3 and 6 for full batches
  // and after take 7 because the queue is empty. With a batch of eight only the empty queue tells.
  // With a batch of one the last take meets both conditions and still tells once: 4, not 5.
  const Case cases[] = {
      {"every frame", 1, 4, {1, 2, 3, 4}},
      {"batches of three", 3, 7, {0, 0, 1, 1, 1, 2, 3}},
      {"batch larger than the queue", 8, 3, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestChannels channels(1);
    std::atomic<int32_t> count{1};
    RecordingDrawer drawer;
    DecodeLoop loop(channels.Pointers(), &drawer, &count, &FakeTicks, nullptr, &CountRoomTold);
    loop.SetRoomToldEvery(c.every);
    // Interval 0 makes every pass take exactly one frame, so each entry in told belongs to one
    // take.
    ASSERT_TRUE(channels.OpenAndPlay(0, 0));
    for (size_t i = 0; i < c.frames; ++i) {
      uint8_t header[kFragmentHeaderBytes] = {};
      ASSERT_TRUE(channels[0]->buffers.QueueFrame(header, frames_[i % 3].data(),
                                                  frames_[i % 3].size()));
    }
    g_roomTold = 0;
    std::vector<int> told;
    for (size_t i = 0; i < c.frames; ++i) {
      loop.RunPass();
      told.push_back(g_roomTold.load());
    }
    EXPECT_EQ(told, c.toldAfterEachTake);
    // A channel without a decoder has its queue flushed, which is always told.
    uint8_t header[kFragmentHeaderBytes] = {};
    ASSERT_TRUE(channels[0]->buffers.QueueFrame(header, frames_[0].data(), frames_[0].size()));
    channels[0]->decoderOpen = 0;
    const int before = g_roomTold.load();
    loop.RunPass();
    EXPECT_EQ(g_roomTold.load(), before + 1);
    EXPECT_EQ(channels[0]->buffers.QueuedCount(), 0);
    channels[0]->decoderOpen = 1;  // so that the fixture closes the decoder
  }
}

TEST_F(DecodeLoopTest, IntervalZeroTakesOneFramePerChannelOnEveryPass) {
  OpenAndPlay(0, 0);
  OpenAndPlay(1, 0);
  for (size_t i = 0; i < 3; ++i) {
    QueueFixtureFrame(0, i);
    QueueFixtureFrame(1, i);
  }
  loop_->RunPass();
  EXPECT_EQ(drawer_.draws.size(), 2u);
  // One frame per channel and pass, even with nothing to wait for: a full queue cannot hold up the
  // other channels.
  EXPECT_EQ(channels_[0]->buffers.QueuedCount(), 2);
  EXPECT_EQ(channels_[1]->buffers.QueuedCount(), 2);
  loop_->RunPass();
  EXPECT_EQ(drawer_.draws.size(), 4u);
}

TEST_F(DecodeLoopTest, PausedChannelKeepsItsQueueAndResumesOldestFirst) {
  OpenAndPlay(0, 0);
  for (size_t i = 0; i < 3; ++i) QueueFixtureFrame(0, i);
  // Only the playing flag changes; the decoder stays open and the queue untouched, so playback can
  // go on where it stopped.
  channels_[0]->playing = 0;
  for (int i = 0; i < 5; ++i) loop_->RunPass();
  EXPECT_TRUE(drawer_.draws.empty());
  EXPECT_EQ(channels_[0]->buffers.QueuedCount(), 3);
  channels_[0]->playing = 1;
  for (int i = 0; i < 3; ++i) loop_->RunPass();
  // The P-VOPs decode only when the I-VOP came first: all three drawn means oldest first.
  EXPECT_EQ(drawer_.draws.size(), 3u);
  EXPECT_EQ(loop_->DecodedFrames(), 3u);
}

TEST_F(DecodeLoopTest, LoweredChannelCountStopsTheChannelsAboveIt) {
  OpenAndPlay(0, 0);
  OpenAndPlay(3, 0);
  QueueFixtureFrame(0, 0);
  QueueFixtureFrame(3, 0);
  // The loop reads the count anew on each pass. Channels 0 to 2 remain, and channel 3 is passed
  // over with its frame still queued.
  count_ = 3;
  loop_->RunPass();
  ASSERT_EQ(drawer_.draws.size(), 1u);
  EXPECT_EQ(drawer_.draws[0].channel, 0);
  EXPECT_EQ(channels_[3]->buffers.QueuedCount(), 1);
  count_ = 1000;  // above the records: still only the records are visited
  loop_->RunPass();
  // The second draw is channel 3's frame, which outlasted the lowered count.
  EXPECT_EQ(drawer_.draws.size(), 2u);
}

TEST_F(DecodeLoopTest, ChannelWithoutDecoderIsFlushedNotDecoded) {
  channels_[2]->playing = 1;  // playing without any open
  QueueFixtureFrame(2, 0);
  QueueFixtureFrame(2, 1);
  loop_->RunPass();
  EXPECT_EQ(loop_->DecodedFrames(), 0u);
  // Both frames go in a single pass, whereas decoding would have taken one per pass.
  EXPECT_EQ(channels_[2]->buffers.QueuedCount(), 0);
}

TEST_F(DecodeLoopTest, PictureOfAnotherSizeThanTheChannelsIsNotDrawn) {
  OpenAndPlay(0, 0);
  channels_[0]->width = 352;  // the channel expects CIF now
  QueueFixtureFrame(0, 0);
  loop_->RunPass();
  // The size is compared after decoding, so the frame counts as decoded although its 176 pixel
  // wide picture is withheld.
  EXPECT_EQ(loop_->DecodedFrames(), 1u);
  EXPECT_TRUE(drawer_.draws.empty());
}

TEST_F(DecodeLoopTest, DamagedAndEmptyFramesDrawNothingAndPlaybackGoesOn) {
  OpenAndPlay(0, 0);
  uint8_t header[kFragmentHeaderBytes] = {};
  const uint8_t garbage[] = {0x00, 0x00, 0x01, 0xB6, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(channels_[0]->buffers.QueueFrame(header, garbage, sizeof garbage));
  ASSERT_TRUE(channels_[0]->buffers.QueueFrame(header, nullptr, 0));
  QueueFixtureFrame(0, 0);
  for (int i = 0; i < 3; ++i) loop_->RunPass();
  // The two are the damaged frame and the good one: a frame given to the decoder counts even if no
  // picture comes of it.
  EXPECT_EQ(loop_->DecodedFrames(), 2u) << "the empty frame is not decoded";
  EXPECT_EQ(drawer_.draws.size(), 1u);
}

TEST_F(DecodeLoopTest, EndMarkerLetsTheQueuedFramesPlayThenPostsOnceAndStops) {
  OpenAndPlay(1, 40);
  auto* window = reinterpret_cast<platform::HWND>(0x1234);
  channels_[1]->fileEndWindow = window;
  // A message set on the channel is what makes the marker a pending end; without one it is queued
  // like an ordinary empty frame.
  channels_[1]->fileEndMessage = 0x8123;
  uint8_t header[kFragmentHeaderBytes] = {};
  QueueFixtureFrame(1, 0);
  QueueFixtureFrame(1, 1);
  EXPECT_EQ(DeliverCompletedFrame(*channels_[1], 77, kEndOfRecordingMarker, header, nullptr, 0),
            FrameDelivery::kEndOfStream);
  EXPECT_TRUE(g_posted.empty()) << "the last frames are still to be shown";
  EXPECT_EQ(channels_[1]->playing.load(), 1u);
  EXPECT_EQ(channels_[1]->buffers.QueuedCount(), 2) << "the marker itself is not queued";
  EXPECT_EQ(channels_[1]->currentFrameNumber.load(), 77u);

  for (int i = 0; i < 2; ++i) {
    loop_->RunPass();
    g_now += 40;
  }
  EXPECT_EQ(drawer_.draws.size(), 2u) << "both frames ahead of the marker are shown";
  EXPECT_TRUE(g_posted.empty());
  g_now -= 2;  // 38 ms after the last frame: not due yet
  loop_->RunPass();
  EXPECT_TRUE(g_posted.empty()) << "the end comes a frame interval after the last frame";
  // The frames were drawn at 1000 and 1040, and the clock now reads 1079. That is 39 ms after the
  // last one, so the end falls due by the same interval - 1 rule as a frame.
  g_now += 1;
  loop_->RunPass();
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted[0].window, window);
  EXPECT_EQ(g_posted[0].message, 0x8123u);
  // wParam carries the index of the channel that ended.
  EXPECT_EQ(g_posted[0].wParam, 1u);
  EXPECT_EQ(g_posted[0].lParam, 0);
  EXPECT_EQ(channels_[1]->playing.load(), 0u);
  // The pending end is cleared along with the post; were it left set, starting the channel again
  // below would post a second message.
  EXPECT_EQ(channels_[1]->endPending.load(), 0u);
  EXPECT_EQ(channels_[1]->buffers.QueuedCount(), 0);

  // Started again at the end, the channel does not post a second time by itself.
  channels_[1]->playing = 1;
  g_now += 100;
  for (int i = 0; i < 3; ++i) loop_->RunPass();
  EXPECT_EQ(g_posted.size(), 1u);
}

TEST_F(DecodeLoopTest, PendingEndWaitsForAPausedChannelAndASeekCancelsIt) {
  OpenAndPlay(2, 0);
  channels_[2]->fileEndWindow = reinterpret_cast<platform::HWND>(0x99);
  channels_[2]->fileEndMessage = 0x8123;
  uint8_t header[kFragmentHeaderBytes] = {};
  QueueFixtureFrame(2, 0);
  DeliverCompletedFrame(*channels_[2], 3, kEndOfRecordingMarker, header, nullptr, 0);
  channels_[2]->playing = 0;  // paused
  for (int i = 0; i < 3; ++i) loop_->RunPass();
  EXPECT_TRUE(g_posted.empty());
  EXPECT_EQ(channels_[2]->buffers.QueuedCount(), 1) << "paused keeps the last frame";
  EXPECT_EQ(SeekChannel(*channels_[2], 0, [] { return 1u; }), 1u);
  EXPECT_EQ(channels_[2]->endPending.load(), 0u);
  // The channel plays again after the seek and its interval is 0, so a pending end that survived
  // the seek would be posted within these passes.
  for (int i = 0; i < 3; ++i) loop_->RunPass();
  EXPECT_TRUE(g_posted.empty()) << "the seek went back into the recording";
  EXPECT_EQ(channels_[2]->playing.load(), 1u);
}

TEST_F(DecodeLoopTest, EndMarkerWithoutMessageIsQueuedAsAnEmptyFrame) {
  uint8_t header[kFragmentHeaderBytes] = {};
  EXPECT_EQ(DeliverCompletedFrame(*channels_[0], 5, kEndOfRecordingMarker, header, nullptr, 0),
            FrameDelivery::kQueued);
  EXPECT_TRUE(g_posted.empty());
  EXPECT_EQ(channels_[0]->buffers.QueuedCount(), 1);
}

TEST_F(DecodeLoopTest, DroppedFrameStillSetsTheCurrentFrameNumber) {
  uint8_t header[kFragmentHeaderBytes] = {};
  const std::vector<uint8_t> data(kMaxFrameDataBytes, 1);
  // Five of the largest frames fill the region and no pass runs to free any of it, so even the 4
  // bytes that follow are dropped.
  for (uint64_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(DeliverCompletedFrame(*channels_[0], n, 0, header, data.data(), data.size()),
              FrameDelivery::kQueued);
  }
  EXPECT_EQ(DeliverCompletedFrame(*channels_[0], 6, 0, header, data.data(), 4),
            FrameDelivery::kDropped) << "no room left";
  // The number follows what was delivered, not what was queued, so it moves on even when the frame
  // is lost.
  EXPECT_EQ(channels_[0]->currentFrameNumber.load(), 6u);
}

TEST_F(DecodeLoopTest, RunEndsWhenTheStopFlagIsSetAndIdleWaitReturns) {
  OpenAndPlay(0, 0);
  // Set before Run is called, since Run works on this thread and nothing else could end it.
  std::atomic<uint32_t> stop{1};
  loop_->Run(&stop);  // returns at once
  // Idle means that no decode is under way; the channel is still playing here.
  EXPECT_TRUE(WaitForChannelIdle(*channels_[0], 100));
  // Set by hand with no decode thread to clear it, so the wait below can only run out its 5 ms and
  // report failure.
  channels_[0]->decodeBusy = 1;
  EXPECT_FALSE(WaitForChannelIdle(*channels_[0], 5));
  channels_[0]->decodeBusy = 0;
}

}  // namespace
}  // namespace strova::playback
