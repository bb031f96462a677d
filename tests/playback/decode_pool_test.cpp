// The decode threads as a pool under a held clock: every channel's frames in order, each
// decoded and drawn by one thread at a time, stills left whole, and no wake-up unless a
// frame is due or something changed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "decoder/decoder.h"
#include "playback/decode_loop.h"
#include "test_channels.h"

namespace strova::playback {
namespace {

using testing::FixtureFrames;

std::atomic<uint32_t> g_now{5000};
uint32_t HeldTicks() { return g_now.load(); }
bool AlwaysHeld() { return true; }

// What each reading of a thread's work clock adds to it: the work a pass of that thread
// seems to take, set by the test.
std::atomic<uint64_t> g_workPerReadNs{0};
uint64_t SteppedWork() {
  thread_local uint64_t work = 0;
  work += g_workPerReadNs.load();
  return work;
}

// Waits for an event the test caused (not for time): polls, bounded.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}


// Which thread took and which drew each frame, and whether two threads ever worked on one
// channel at once.
class ThreadLog : public PictureDrawer, public FrameObserver {
 public:
  void Draw(const decoder::Picture&, int channel) override {
    if (inside_[channel].exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mutex_);
      drawnBy_[channel].push_back(std::this_thread::get_id());
    }
    inside_[channel].store(false);
  }
  void FrameTaken(int channel, uint64_t frameNumber, uint32_t, bool drawn) override {
    std::lock_guard lock(mutex_);
    taken_[channel].push_back({frameNumber, drawn, std::this_thread::get_id()});
    ++count_;
  }

  struct Taken {
    uint64_t frame;
    bool drawn;
    std::thread::id thread;
  };
  std::vector<Taken> TakenOf(int channel) {
    std::lock_guard lock(mutex_);
    return taken_[channel];
  }
  std::vector<std::thread::id> DrawnBy(int channel) {
    std::lock_guard lock(mutex_);
    return drawnBy_[channel];
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool overlapped() const { return overlapped_.load(); }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<Taken>> taken_;
  std::map<int, std::vector<std::thread::id>> drawnBy_;
  size_t count_ = 0;
  std::atomic<bool> inside_[kChannelRecords] = {};
  std::atomic<bool> overlapped_{false};
};

class DecodePoolTest : public ::testing::Test {
 protected:
  static constexpr int kChannels = 8;
  static constexpr uint32_t kInterval = 40;

  DecodePoolTest() : channels_(kChannels) {
    count_ = kChannels;
    frames_ = FixtureFrames();
    g_now = 5000;
    loop_ = std::make_unique<DecodeLoop>(channels_.Pointers(), &log_, &count_, &HeldTicks);
    loop_->SetFrameObserver(&log_);
    loop_->SetClockHeldQuery(&AlwaysHeld);
    // Only events wake the threads in these tests: a time-out would be a fault.
    loop_->SetIdleWait(600'000);
  }

  ~DecodePoolTest() override { StopThreads(); }

  void StartThreads(int threads) {
    ASSERT_TRUE(loop_->UseThreads(threads));
    RunThreads(threads);
  }

  void StartLoadFollowingThreads(int threads) {
    g_workPerReadNs = 0;
    loop_->SetWorkClock(&SteppedWork);
    ASSERT_TRUE(loop_->UseThreadsAsLoadNeeds(threads));
    RunThreads(threads);
  }

  void RunThreads(int threads) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { loop_->Run(t, &stop_); });
  }

  void StopThreads() {
    stop_.store(1);
    loop_->Wake();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void OpenAndPlay(int c) {
    // The first frame is due at once.
    ASSERT_TRUE(channels_.OpenAndPlay(c, kInterval, g_now.load() - kInterval));
  }

  // Frame `number` (from 1) of a stream that repeats the fixture's I, P, P.
  void Queue(int c, uint64_t number) {
    uint8_t header[kFragmentHeaderBytes] = {};
    for (int i = 0; i < 8; ++i) header[kFrameNumberOffset + i] = static_cast<uint8_t>(number >> (8 * i));
    const std::vector<uint8_t>& frame = frames_[(number - 1) % frames_.size()];
    ASSERT_EQ(DeliverCompletedFrame(*channels_[c], number, 0, header, frame.data(), frame.size()),
              FrameDelivery::kQueued);
  }

  // One frame interval of the held clock, and every thread has looked afterwards.
  void StepInterval() {
    g_now += kInterval;
    loop_->ClockMoved();
    ASSERT_TRUE(loop_->RunPassesAndWait(20'000));
  }

  std::vector<uint8_t> LumaOf(int c) {
    const decoder::Picture& p = *channels_[c]->picture;
    std::vector<uint8_t> luma;
    for (int y = 0; y < p.height; ++y) {
      const uint8_t* row = p.planes[0] + static_cast<ptrdiff_t>(y) * p.strides[0];
      luma.insert(luma.end(), row, row + p.width);
    }
    return luma;
  }

  testing::TestChannels channels_;
  std::atomic<int32_t> count_{0};
  ThreadLog log_;
  std::unique_ptr<DecodeLoop> loop_;
  std::vector<std::vector<uint8_t>> frames_;
  std::atomic<uint32_t> stop_{0};
  std::vector<std::thread> threads_;
};

TEST_F(DecodePoolTest, EveryChannelTakesItsFramesInOrderOnOneThreadAtATime) {
  constexpr uint64_t kFrames = 12;
  StartThreads(4);
  for (int c = 0; c < kChannels; ++c) {
    OpenAndPlay(c);
    for (uint64_t n = 1; n <= kFrames; ++n) Queue(c, n);
  }
  loop_->Wake();
  ASSERT_TRUE(loop_->RunPassesAndWait(20'000));
  for (uint64_t k = 1; k < kFrames / 2; ++k) StepInterval();
  // Half way, two channels stop and one comes back: the deal of channels to threads changes.
  channels_[1]->playing = 0;
  channels_[6]->playing = 0;
  loop_->Wake();
  StepInterval();
  channels_[6]->playing = 1;
  loop_->Wake();
  for (uint64_t k = 0; k < kFrames; ++k) StepInterval();

  std::set<std::thread::id> threadsThatDecoded;
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    const std::vector<ThreadLog::Taken> taken = log_.TakenOf(c);
    const std::vector<std::thread::id> drawnBy = log_.DrawnBy(c);
    const size_t expected = c == 1 ? kFrames / 2 : kFrames;
    ASSERT_EQ(taken.size(), expected);
    ASSERT_EQ(drawnBy.size(), expected) << "every frame decoded and drawn: the P-VOPs followed their I-VOP";
    for (size_t k = 0; k < taken.size(); ++k) {
      EXPECT_EQ(taken[k].frame, k + 1) << "in the order queued";
      EXPECT_TRUE(taken[k].drawn);
      EXPECT_EQ(drawnBy[k], taken[k].thread) << "drawn by the thread that decoded it";
      threadsThatDecoded.insert(taken[k].thread);
    }
  }
  EXPECT_FALSE(log_.overlapped()) << "two threads drew one channel at once";
  EXPECT_EQ(threadsThatDecoded.size(), 4u) << "the channels are shared out among the threads";
  EXPECT_EQ(loop_->TimedWakeups(), 0u);
}

TEST_F(DecodePoolTest, ChangesOfTheActiveThreadsKeepEveryChannelInOrderAndStillsWhole) {
  constexpr int kPool = 4;
  constexpr uint64_t kFrames = 90;
  StartLoadFollowingThreads(kPool);
  ASSERT_EQ(loop_->ActiveThreads(), 1);
  // The frames come as the threads take them, a few ahead, as from the DVR.
  std::vector<uint64_t> nextQueued(kChannels, 1);
  const auto topUp = [&] {
    for (int c = 0; c < kChannels; ++c) {
      while (nextQueued[c] <= kFrames && channels_[c]->buffers.QueuedCount() < 4) {
        Queue(c, nextQueued[c]++);
      }
    }
  };
  const auto step = [&] {
    topUp();
    StepInterval();
  };
  for (int c = 0; c < kChannels; ++c) OpenAndPlay(c);
  topUp();
  loop_->Wake();
  ASSERT_TRUE(loop_->RunPassesAndWait(20'000));

  // Every pass seems to take a second: the pool grows to all its threads at once.
  g_workPerReadNs = 1'000'000'000;
  for (int k = 0; k < 10 && loop_->ActiveThreads() < kPool; ++k) step();
  EXPECT_EQ(loop_->ActiveThreads(), kPool);

  // Nothing seems to cost anything: one thread fewer per window (500 ms, 12.5 intervals),
  // down to one. A still is taken on channel 2 while the first thread goes.
  g_workPerReadNs = 0;
  ChannelContext& held = *channels_[2];
  std::vector<uint8_t> still;
  size_t takenBeforeStill = 0;
  bool stillTaken = false;
  std::vector<int> seen = {loop_->ActiveThreads()};
  for (int k = 0; k < 80 && loop_->ActiveThreads() > 1; ++k) {
    step();
    const int active = loop_->ActiveThreads();
    if (active != seen.back()) seen.push_back(active);
    if (active == kPool - 1 && !stillTaken) {
      stillTaken = true;
      held.captureHold.fetch_add(1);
      ASSERT_TRUE(WaitForChannelIdle(held, 20'000));
      still = LumaOf(2);
      takenBeforeStill = log_.TakenOf(2).size();
    }
    if (stillTaken && held.captureHold.load() != 0 && active == kPool - 2) {
      EXPECT_EQ(LumaOf(2), still) << "the picture changed under the still";
      EXPECT_EQ(log_.TakenOf(2).size(), takenBeforeStill) << "taken while the still is taken";
      held.captureHold.fetch_sub(1);
      loop_->Wake();  // what the end of a still does
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1})) << "one thread fewer at a time";
  EXPECT_TRUE(stillTaken);
  EXPECT_EQ(held.captureHold.load(), 0u);

  // Dear again: back to all of them.
  g_workPerReadNs = 1'000'000'000;
  for (int k = 0; k < 10 && loop_->ActiveThreads() < kPool; ++k) step();
  EXPECT_EQ(loop_->ActiveThreads(), kPool);

  // Play out what is left (channel 2 is behind by the frames the still held back).
  const auto allTaken = [&] {
    for (int c = 0; c < kChannels; ++c) {
      if (log_.TakenOf(c).size() < kFrames) return false;
    }
    return true;
  };
  for (uint64_t k = 0; k < kFrames && !allTaken(); ++k) step();

  std::set<std::thread::id> threadsThatDecoded;
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    const std::vector<ThreadLog::Taken> taken = log_.TakenOf(c);
    const std::vector<std::thread::id> drawnBy = log_.DrawnBy(c);
    ASSERT_EQ(taken.size(), kFrames);
    ASSERT_EQ(drawnBy.size(), kFrames) << "every frame decoded and drawn: the P-VOPs followed their I-VOP";
    for (size_t k = 0; k < taken.size(); ++k) {
      EXPECT_EQ(taken[k].frame, k + 1) << "in the order queued";
      EXPECT_TRUE(taken[k].drawn);
      EXPECT_EQ(drawnBy[k], taken[k].thread) << "drawn by the thread that decoded it";
      threadsThatDecoded.insert(taken[k].thread);
    }
  }
  EXPECT_FALSE(log_.overlapped()) << "two threads drew one channel at once";
  EXPECT_EQ(threadsThatDecoded.size(), static_cast<size_t>(kPool));
  EXPECT_EQ(loop_->TimedWakeups(), 0u);
}

TEST_F(DecodePoolTest, StillHoldKeepsThePictureWholeWhileTheOtherChannelsPlayOn) {
  constexpr uint64_t kFrames = 9;
  StartThreads(3);
  for (int c = 0; c < 4; ++c) {
    OpenAndPlay(c);
    for (uint64_t n = 1; n <= kFrames; ++n) Queue(c, n);
  }
  loop_->Wake();
  ASSERT_TRUE(loop_->RunPassesAndWait(20'000));
  StepInterval();

  // What a still does: hold, wait for the channel's thread to let go, read.
  ChannelContext& held = *channels_[2];
  held.captureHold.fetch_add(1);
  ASSERT_TRUE(WaitForChannelIdle(held, 20'000));
  const std::vector<uint8_t> still = LumaOf(2);
  const size_t takenBefore = log_.TakenOf(2).size();
  const size_t othersBefore = log_.TakenOf(0).size();
  for (int k = 0; k < 3; ++k) StepInterval();
  EXPECT_EQ(LumaOf(2), still) << "the picture changed under the still";
  EXPECT_EQ(log_.TakenOf(2).size(), takenBefore) << "nothing taken while the still is taken";
  EXPECT_EQ(log_.TakenOf(0).size(), othersBefore + 3) << "the other channels went on";

  held.captureHold.fetch_sub(1);
  loop_->Wake();  // what the end of a still does
  ASSERT_TRUE(loop_->RunPassesAndWait(20'000));
  EXPECT_EQ(log_.TakenOf(2).size(), takenBefore + 1) << "the frame due meanwhile, at once";
  EXPECT_NE(LumaOf(2), still);
  const std::vector<ThreadLog::Taken> taken = log_.TakenOf(2);
  for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k].frame, k + 1);
}

TEST_F(DecodePoolTest, NoWakeUpWhileNothingPlaysOrNothingIsDue) {
  StartThreads(2);
  ASSERT_TRUE(Eventually([&] { return loop_->AllThreadsAsleep(); }));
  const uint64_t passes = loop_->Passes();
  const uint64_t wakeups = loop_->SignalledWakeups();

  // Nothing plays: a hundred steps of the clock wake nobody.
  for (int i = 0; i < 100; ++i) {
    g_now += 7;
    loop_->ClockMoved();
  }
  // A paused channel with frames queued is not due either.
  OpenAndPlay(0);
  channels_[0]->playing = 0;
  for (uint64_t n = 1; n <= 6; ++n) Queue(0, n);
  for (int i = 0; i < 100; ++i) {
    g_now += 7;
    loop_->ClockMoved();
  }
  EXPECT_EQ(loop_->Passes(), passes);
  EXPECT_EQ(loop_->SignalledWakeups(), wakeups);

  // Playing at 40 ms a frame, stepped a millisecond at a time: one wake-up per frame, on
  // the tick it is due (the first at once, when the start wakes the threads).
  channels_[0]->playing = 1;
  channels_[0]->lastDecodeTime = g_now.load();
  loop_->Wake();
  ASSERT_TRUE(Eventually([&] { return loop_->Passes() >= passes + 2; }));
  ASSERT_TRUE(Eventually([&] { return loop_->AllThreadsAsleep(); }));
  const uint64_t passesPlaying = loop_->Passes();
  const uint64_t wakeupsPlaying = loop_->SignalledWakeups();
  for (int frame = 1; frame <= 5; ++frame) {
    for (uint32_t ms = 0; ms < kInterval - 1; ++ms) {
      ++g_now;
      loop_->ClockMoved();
    }
    ASSERT_TRUE(Eventually([&] { return log_.Count() == static_cast<size_t>(frame); }));
    ASSERT_TRUE(Eventually([&] { return loop_->AllThreadsAsleep(); }));
  }
  EXPECT_EQ(loop_->SignalledWakeups(), wakeupsPlaying + 5);
  EXPECT_EQ(loop_->Passes(), passesPlaying + 5);
  EXPECT_EQ(loop_->TimedWakeups(), 0u);
  const std::vector<ThreadLog::Taken> taken = log_.TakenOf(0);
  for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k].frame, k + 1);
}

TEST_F(DecodePoolTest, AFrameForAChannelWithAnEmptyQueueWakesItsThread) {
  StartThreads(2);
  OpenAndPlay(0);  // the only channel playing: thread 0's
  loop_->Wake();
  ASSERT_TRUE(loop_->RunPassesAndWait(20'000));
  ASSERT_TRUE(Eventually([&] { return loop_->AllThreadsAsleep(); }));
  EXPECT_EQ(log_.Count(), 0u);
  const uint64_t otherWakeups = loop_->SignalledWakeupsOf(1);
  const uint64_t ownWakeups = loop_->SignalledWakeupsOf(0);
  Queue(0, 1);  // long overdue: taken on the wake-up it causes
  ASSERT_TRUE(Eventually([&] { return log_.Count() == 1; }));
  ASSERT_TRUE(Eventually([&] { return loop_->AllThreadsAsleep(); }));
  EXPECT_GT(loop_->SignalledWakeupsOf(0), ownWakeups);
  // Not due for an interval: its thread looks and sleeps on until the frame is due.
  Queue(0, 2);
  ASSERT_TRUE(Eventually([&] { return loop_->AllThreadsAsleep(); }));
  g_now += kInterval - 2;
  loop_->ClockMoved();
  ASSERT_TRUE(loop_->RunPassesAndWait(20'000));
  EXPECT_EQ(log_.Count(), 1u) << "taken before it was due";
  ++g_now;
  loop_->ClockMoved();
  ASSERT_TRUE(Eventually([&] { return log_.Count() == 2; }));
  ASSERT_TRUE(Eventually([&] { return loop_->AllThreadsAsleep(); }));
  // RunPassesAndWait wakes every thread once; nothing else woke the other one.
  EXPECT_EQ(loop_->SignalledWakeupsOf(1), otherWakeups + 1) << "only the channel's own thread woke";
  for (const ThreadLog::Taken& t : log_.TakenOf(0)) EXPECT_EQ(t.thread, log_.TakenOf(0)[0].thread);
}

}  // namespace
}  // namespace strova::playback
