#pragma once
// The decode threads: each takes, decodes and draws the frames of its share of the playing
// channels, each channel at its own frame interval, and sleeps until one of them is due or
// something changes. One thread is the single loop that serves every channel.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "decoder/picture.h"
#include "playback/active_thread_policy.h"
#include "playback/channel_context.h"
#include "playback/frame_delivery.h"
#include "playback/wake_signal.h"

namespace strova::playback {

constexpr int kMaxDecodeThreads = kChannelRecords;
// The longest sleep with nothing due: nothing needs it, it only bounds a wake-up lost to
// a fault.
constexpr uint32_t kIdleWaitMs = 1000;
// A due channel that waits longer than this for its thread (behind the other channels of a
// pass, or a sleep that ended late) is a late frame: half a frame at 25 fps.
constexpr uint32_t kLateMarginMs = 20;
// How often the threads that follow the load look at what they measured.
constexpr uint32_t kLoadLookEveryMs = 50;

// Where decoded pictures go (the renderer). Called on the decode thread that decoded the
// picture, so different channels are drawn from different threads at once.
class PictureDrawer {
 public:
  virtual ~PictureDrawer() = default;
  virtual void Draw(const decoder::Picture& picture, int channel) = 0;
};

// Told of every frame a decode thread takes, after it has been decoded and drawn (or not):
// which channel, the frame number of its header, the tick it was taken at. Lets a test
// follow pacing and order frame by frame; called on that decode thread while it still holds
// the channel, so one channel's frames are told in the order they were taken.
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void FrameTaken(int channel, uint64_t frameNumber, uint32_t now, bool drawn) = 0;
};

class DecodeLoop {
 public:
  using TickSource = uint32_t (*)();
  // Told that frames have left a channel's buffers (one taken, or all flushed), so whoever
  // fills them may ask for more. Called on a decode thread; must not block.
  using RoomFreedFunction = void (*)();
  // True while the tick source is held still by a test: due frames then wait for
  // ClockMoved instead of for time.
  using ClockHeldQuery = bool (*)();
  // A monotonic count of nanoseconds: how long the threads work (a test injects its own).
  using WorkClock = uint64_t (*)();

  // `postEnd` posts a channel's file-end message when its recording has played out.
  // `roomFreed` may be null.
  DecodeLoop(std::vector<ChannelContext*> channels, PictureDrawer* drawer,
             const std::atomic<int32_t>* channelCount, TickSource ticks,
             PostMessageFunction postEnd = nullptr, RoomFreedFunction roomFreed = nullptr);
  ~DecodeLoop();
  DecodeLoop(const DecodeLoop&) = delete;
  DecodeLoop& operator=(const DecodeLoop&) = delete;

  // Before any thread runs: how many threads serve the channels (1 to kMaxDecodeThreads),
  // each with its own working buffer. False when memory ran out (the count is unchanged).
  // Every thread has a share of the channels.
  bool UseThreads(int threads);
  // A pool of `threads` of which only as many get channels as the load needs (from 1, by
  // the time they spend working and the frames they take late); the others sleep until the
  // load grows.
  bool UseThreadsAsLoadNeeds(int threads);
  int Threads() const { return static_cast<int>(workers_.size()); }
  // The threads that have a share of the channels now.
  int ActiveThreads() const { return DealThreads(deal_.load()); }
  void SetWorkClock(WorkClock clock) { workClock_ = clock; }
  void SetClockHeldQuery(ClockHeldQuery held) { clockHeld_ = held; }
  // The longest sleep with nothing due (kIdleWaitMs); a test lengthens it so that only
  // events wake the threads.
  void SetIdleWait(uint32_t ms) { idleWaitMs_.store(ms); }
  // Whoever fills the buffers asks for frames in batches of `frames`: it is told of room once
  // that many have been taken from a channel, or when the channel has none left queued
  // (1, the default: after every frame). A flush is always told.
  void SetRoomToldEvery(uint32_t frames) { roomToldEvery_.store(frames < 1 ? 1 : frames); }

  // One pass of thread `thread` over its share of the channels below the channel count:
  // at most one due frame each. Returns how long the thread may sleep afterwards (ms).
  uint32_t RunPass(int thread = 0);

  // Thread `thread`'s passes, each followed by a sleep until its next channel is due or
  // it is woken, until `stop` is set (and Wake called).
  void Run(int thread, const std::atomic<uint32_t>* stop);
  void Run(const std::atomic<uint32_t>* stop) { Run(0, stop); }

  // Ends every thread's sleep: a host call changed a channel, a still was taken, or stop.
  void Wake();
  // The held tick source moved: wakes the threads whose next channel is now due.
  void ClockMoved();
  // Wakes every thread and waits (bounded) until each has run a whole pass that began after
  // the call, so that it has seen whatever was changed before. False on time-out.
  bool RunPassesAndWait(uint32_t timeoutMs);

  // Frames handed to the decoder, pictures drawn (tests and statistics).
  uint64_t DecodedFrames() const { return decoded_.load(std::memory_order_relaxed); }
  uint64_t DrawnPictures() const { return drawn_.load(std::memory_order_relaxed); }
  // Finished passes of all threads together.
  uint64_t Passes() const;
  // Sleeps that ended by a wake (an event) and by their time-out, all threads together.
  uint64_t SignalledWakeups() const;
  uint64_t TimedWakeups() const;
  // The same for one thread.
  uint64_t SignalledWakeupsOf(int thread) const;
  // Every thread sleeps and nothing has woken it yet (tests: the loop is at rest).
  bool AllThreadsAsleep();

  // Frames taken more than kLateMarginMs after they were due, by the threads that follow
  // the load (a sleep that ended that late counts as one).
  uint64_t LateFrames() const { return lateFrames_.load(std::memory_order_relaxed); }

  // Null to stop telling. The observer must outlive the threads or be removed first.
  void SetFrameObserver(FrameObserver* observer) { observer_.store(observer); }

 private:
  struct Worker {
    std::unique_ptr<uint8_t[]> working;  // one frame plus the decoder's padding
    WakeSignal wake;
    std::atomic<uint64_t> passesBegun{0};
    std::atomic<uint64_t> passesEnded{0};
    std::atomic<uint64_t> signalled{0};
    std::atomic<uint64_t> timedOut{0};
    // While the clock is held: the tick its next channel is due at, for ClockMoved.
    std::atomic<bool> waitsForTick{false};
    std::atomic<uint32_t> dueTick{0};
    // Time spent in passes (ns), when the count follows the load.
    std::atomic<uint64_t> busyNs{0};
    // The tick a timed sleep was meant to end at (owner only).
    bool sleptUntilDue = false;
    uint32_t wakeTick = 0;
  };
  // When the thread needs to look at the channels again.
  struct NextVisit {
    bool due = false;      // at `dueTick`
    bool fast = false;     // at once, on the next pass (an interval below 2)
    uint32_t dueTick = 0;
    void Merge(const NextVisit& other, uint32_t now);
  };

  // The deal: which threads have a share, and a count of its changes, in one word so that a
  // pass reads both at once.
  static int DealThreads(uint32_t deal) { return static_cast<int>(deal & 0xFFu); }
  static uint32_t MakeDeal(int threads, uint32_t changes) {
    return (changes << 8) | static_cast<uint32_t>(threads);
  }
  bool AllocateWorkers(int threads);
  NextVisit VisitChannel(ChannelContext& channel, Worker& worker, uint32_t passStart,
                         uint32_t* late);  // null: lateness not counted
  void FollowLoad(uint32_t now);
  void WakeDealtThreads(int threads, const Worker* except);
  NextVisit WhenNeededAgain(ChannelContext& channel, Worker& worker);
  bool Claim(ChannelContext& channel, Worker& worker);
  void TellFrameTaken(ChannelContext& channel);
  void Release(ChannelContext& channel);
  uint32_t SleepFor(const NextVisit& next, Worker& worker);
  void NotifyPassEnded();
  void ForgetSignals();

  std::vector<ChannelContext*> channels_;
  PictureDrawer* drawer_;
  const std::atomic<int32_t>* channelCount_;
  TickSource ticks_;
  PostMessageFunction postEnd_;
  RoomFreedFunction roomFreed_;
  ClockHeldQuery clockHeld_ = nullptr;
  std::atomic<uint32_t> idleWaitMs_{kIdleWaitMs};
  std::atomic<uint32_t> roomToldEvery_{1};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<uint32_t> deal_{MakeDeal(1, 0)};
  // Null while every thread has a share (an explicit count).
  std::unique_ptr<ActiveThreadPolicy> policy_;
  std::mutex policyMutex_;
  WorkClock workClock_;
  std::atomic<uint32_t> nextLoadLook_{0};
  std::atomic<uint64_t> lateFrames_{0};
  std::atomic<uint64_t> decoded_{0};
  std::atomic<uint64_t> drawn_{0};
  std::atomic<FrameObserver*> observer_{nullptr};
  // RunPassesAndWait sleeps here until the passes it waits for have ended.
  std::atomic<int> passWaiters_{0};
  std::mutex passMutex_;
  std::condition_variable passEnded_;
};

// Waits (bounded) until no decode thread works with this channel. Returns false when one
// still was after `timeoutMs`.
bool WaitForChannelIdle(ChannelContext& channel, uint32_t timeoutMs);

}  // namespace strova::playback
