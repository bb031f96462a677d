#include "playback/decode_loop.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "decoder/decoder.h"
#include "platform/tick_clock.h"
#include "playback/decode_pacing.h"

namespace strova::playback {
namespace {

// Signed distance on the wrapping tick count.
int32_t TicksUntil(uint32_t tick, uint32_t now) { return static_cast<int32_t>(tick - now); }

uint64_t MonotonicWorkNs() {
  int64_t now = 0;
  platform::QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now);
}

static_assert(kMaxDecodeThreads <= 0xFF, "the deal keeps the thread count in one byte");

}  // namespace

void DecodeLoop::NextVisit::Merge(const NextVisit& other, uint32_t now) {
  fast = fast || other.fast;
  if (!other.due) return;
  if (!due || TicksUntil(other.dueTick, now) < TicksUntil(dueTick, now)) dueTick = other.dueTick;
  due = true;
}

DecodeLoop::DecodeLoop(std::vector<ChannelContext*> channels, PictureDrawer* drawer,
                       const std::atomic<int32_t>* channelCount, TickSource ticks,
                       PostMessageFunction postEnd, RoomFreedFunction roomFreed)
    : channels_(std::move(channels)),
      drawer_(drawer),
      channelCount_(channelCount),
      ticks_(ticks),
      postEnd_(postEnd),
      roomFreed_(roomFreed),
      workClock_(&MonotonicWorkNs) {
  if (!UseThreads(1)) throw std::bad_alloc();
}

DecodeLoop::~DecodeLoop() { ForgetSignals(); }

void DecodeLoop::ForgetSignals() {
  // No channel may point at a signal of a thread that is gone.
  for (ChannelContext* channel : channels_) {
    channel->frameAwaitedBy.store(nullptr);
    channel->releaseAwaitedBy.store(nullptr);
  }
}

bool DecodeLoop::UseThreads(int threads) {
  threads = std::clamp(threads, 1, kMaxDecodeThreads);
  if (!AllocateWorkers(threads)) return false;
  policy_.reset();
  deal_.store(MakeDeal(threads, 0));
  return true;
}

bool DecodeLoop::UseThreadsAsLoadNeeds(int threads) {
  threads = std::clamp(threads, 1, kMaxDecodeThreads);
  auto policy = std::unique_ptr<ActiveThreadPolicy>(new (std::nothrow) ActiveThreadPolicy(threads, 1));
  if (policy == nullptr || !AllocateWorkers(threads)) return false;
  policy_ = std::move(policy);
  deal_.store(MakeDeal(policy_->Active(), 0));
  nextLoadLook_.store(ticks_());
  return true;
}

bool DecodeLoop::AllocateWorkers(int threads) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {
    auto worker = std::unique_ptr<Worker>(new (std::nothrow) Worker);
    if (worker == nullptr) return false;
    worker->working.reset(new (std::nothrow) uint8_t[kWorkingBufferBytes]());
    if (worker->working == nullptr) return false;
    workers.push_back(std::move(worker));
  }
  ForgetSignals();
  workers_ = std::move(workers);
  return true;
}

uint32_t DecodeLoop::RunPass(int thread) {
  Worker& worker = *workers_[static_cast<size_t>(thread)];
  worker.passesBegun.fetch_add(1);
  worker.waitsForTick.store(false);
  const bool followsLoad = policy_ != nullptr;
  const uint64_t workStart = followsLoad ? workClock_() : 0;
  const uint32_t deal = deal_.load();
  const int threads = DealThreads(deal);
  // Read every pass: a channel count changed by the DVR takes effect on the next one.
  const int32_t count = std::min(channelCount_->load(std::memory_order_relaxed),
                                 static_cast<int32_t>(channels_.size()));
  NextVisit next;
  const uint32_t start = ticks_();
  // A sleep that ended well after the tick it was for: the threads are short of processors.
  uint32_t late = worker.sleptUntilDue &&
                  TicksUntil(worker.wakeTick, start) < -static_cast<int32_t>(kLateMarginMs);
  worker.sleptUntilDue = false;
  // A held clock moves in steps, not with the time the threads take: nothing is late by it.
  uint32_t* lateOrNull = followsLoad && !(clockHeld_ != nullptr && clockHeld_()) ? &late : nullptr;
  // The playing channels are dealt out in turn to the threads that have a share, so every
  // one of them has its part; a channel that starts or stops changes the deal, and the call
  // that did it wakes every thread, as does a change of the threads that have a share.
  if (thread < threads) {
    int rank = 0;
    for (int32_t i = 0; i < count; ++i) {
      ChannelContext& channel = *channels_[static_cast<size_t>(i)];
      if (channel.playing.load() == 0) continue;
      if (rank++ % threads != thread) continue;
      next.Merge(VisitChannel(channel, worker, start, lateOrNull), start);
    }
  }
  if (followsLoad) {
    worker.busyNs.fetch_add(workClock_() - workStart, std::memory_order_relaxed);
    if (late > 0) lateFrames_.fetch_add(late, std::memory_order_relaxed);
    const uint32_t end = ticks_();
    if (late > 0 || TicksUntil(nextLoadLook_.load(std::memory_order_relaxed), end) <= 0) {
      FollowLoad(end);
    }
  }
  // The deal changed during the pass. A channel's new thread may already have said it waits
  // for the channel's next frame, and this pass, still dealt the old way, may have said so
  // after it: the frame would wake this thread instead. Every thread of the new deal looks
  // again, after this pass.
  const uint32_t dealNow = deal_.load();
  const bool dealChanged = dealNow != deal;
  if (dealChanged) WakeDealtThreads(DealThreads(dealNow), &worker);
  worker.passesEnded.fetch_add(1);
  NotifyPassEnded();
  if (dealChanged) return thread < DealThreads(dealNow) ? 0 : SleepFor(NextVisit{}, worker);
  return SleepFor(next, worker);
}

void DecodeLoop::FollowLoad(uint32_t now) {
  // One thread at a time; one that finds another at it leaves it to that one.
  std::unique_lock lock(policyMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  nextLoadLook_.store(now + kLoadLookEveryMs, std::memory_order_relaxed);
  uint64_t busy = 0;
  for (const auto& worker : workers_) busy += worker->busyNs.load(std::memory_order_relaxed);
  const int threads = policy_->Update(now, busy, lateFrames_.load(std::memory_order_relaxed));
  const uint32_t deal = deal_.load();
  if (threads != DealThreads(deal)) deal_.store(MakeDeal(threads, (deal >> 8) + 1));
}

void DecodeLoop::WakeDealtThreads(int threads, const Worker* except) {
  for (int t = 0; t < threads && t < Threads(); ++t) {
    Worker& worker = *workers_[static_cast<size_t>(t)];
    if (&worker != except) worker.wake.Set();
  }
}

bool DecodeLoop::Claim(ChannelContext& channel, Worker& worker) {
  uint32_t idle = 0;
  if (channel.decodeBusy.compare_exchange_strong(idle, 1)) return true;
  // Held by another thread (the deal just changed): it wakes this one when it lets go,
  // unless it let go in between, which the second try sees.
  channel.releaseAwaitedBy.store(&worker.wake);
  idle = 0;
  if (!channel.decodeBusy.compare_exchange_strong(idle, 1)) return false;
  WakeSignal* mine = &worker.wake;
  channel.releaseAwaitedBy.compare_exchange_strong(mine, nullptr);
  return true;
}

void DecodeLoop::Release(ChannelContext& channel) {
  channel.decodeBusy.store(0);
  if (WakeSignal* waiting = channel.releaseAwaitedBy.exchange(nullptr)) waiting->Set();
  if (channel.idleAwaited.load() != 0) channel.idle.Set();
}

DecodeLoop::NextVisit DecodeLoop::VisitChannel(ChannelContext& channel, Worker& worker,
                                               uint32_t passStart, uint32_t* late) {
  // Mark first, then test again: an open that clears the flag and then waits for the mark
  // can never see a decode start after it looked.
  if (!Claim(channel, worker)) return {};
  const uint32_t now = ticks_();
  // A still in progress wakes the threads when it is done; a stop or pause changes the deal.
  if (channel.playing.load() == 0 || channel.captureHold.load() != 0) {
    Release(channel);
    return {};
  }
  const uint32_t last = channel.lastDecodeTime.load(std::memory_order_relaxed);
  if (!IsChannelDue(now, last, channel.frameInterval.load())) {
    Release(channel);
    return WhenNeededAgain(channel, worker);
  }
  if (channel.decoderOpen.load() == 0) {
    // Nothing can decode these frames; keep the buffers flowing instead of stalling.
    channel.buffers.Flush();
    Release(channel);
    if (roomFreed_ != nullptr) roomFreed_();
    return WhenNeededAgain(channel, worker);  // a frame still on its way is flushed too
  }
  size_t length = 0;
  uint64_t frameNumber = 0;
  // Read before the queue: the marker is flagged only after the frames ahead of it are queued.
  const bool endWasPending = channel.endPending.load() != 0;
  if (!channel.buffers.TakeFrame(worker.working.get(), kWorkingBufferBytes, &length,
                                 &frameNumber)) {
    const bool ended = EndRecordingIfDrained(channel, endWasPending, postEnd_);
    Release(channel);
    if (ended) {
      if (roomFreed_ != nullptr) roomFreed_();
      Wake();  // the channel stopped: the deal changes
      return {};
    }
    return WhenNeededAgain(channel, worker);
  }
  TellFrameTaken(channel);
  // How long the frame waited behind the other channels of this pass (a frame that arrived
  // late from the DVR is not the threads' doing).
  const uint32_t dueTick = last + channel.frameInterval.load() - 1;
  const uint32_t waitedFrom = TicksUntil(dueTick, passStart) > 0 ? dueTick : passStart;
  if (late != nullptr && TicksUntil(now, waitedFrom) > static_cast<int32_t>(kLateMarginMs)) ++*late;
  bool drawn = false;
  if (length > 0) {
    uint32_t used = 0;
    const int32_t result =
        decoder::DecoderDecode(channel.decoderHandle, channel.picture, &used,
                               worker.working.get(), static_cast<uint32_t>(length));
    decoded_.fetch_add(1, std::memory_order_relaxed);
    if (result >= 0 && drawer_ != nullptr &&
        static_cast<uint32_t>(channel.decoderHandle->width) == channel.width.load() &&
        static_cast<uint32_t>(channel.decoderHandle->height) == channel.height.load()) {
      drawer_->Draw(*channel.picture, channel.channelNumber);
      drawn_.fetch_add(1, std::memory_order_relaxed);
      drawn = true;
    }
  }
  channel.lastDecodeTime.store(now, std::memory_order_relaxed);
  // Told before the channel is let go: another thread may take its next frame at once.
  if (FrameObserver* observer = observer_.load()) {
    observer->FrameTaken(channel.channelNumber, frameNumber, now, drawn);
  }
  Release(channel);
  return WhenNeededAgain(channel, worker);
}

void DecodeLoop::TellFrameTaken(ChannelContext& channel) {
  if (roomFreed_ == nullptr) return;
  // Only the claim holder counts, so the count needs no more than relaxed order.
  const uint32_t taken = channel.takenSinceRoomTold.load(std::memory_order_relaxed) + 1;
  if (taken < roomToldEvery_.load(std::memory_order_relaxed) &&
      channel.buffers.QueuedCount() > 0) {
    channel.takenSinceRoomTold.store(taken, std::memory_order_relaxed);
    return;
  }
  channel.takenSinceRoomTold.store(0, std::memory_order_relaxed);
  roomFreed_();
}

DecodeLoop::NextVisit DecodeLoop::WhenNeededAgain(ChannelContext& channel, Worker& worker) {
  // Say first that this thread waits for a frame, then look: a frame queued in between
  // is either seen here or wakes the thread.
  if (channel.endPending.load() == 0 && channel.buffers.QueuedCount() == 0) {
    channel.frameAwaitedBy.store(&worker.wake);
    if (channel.endPending.load() == 0 && channel.buffers.QueuedCount() == 0) return {};
  }
  NextVisit next;
  const uint32_t interval = channel.frameInterval.load();
  if (interval < 2) {
    next.fast = true;  // due on every pass
    return next;
  }
  next.due = true;
  next.dueTick = channel.lastDecodeTime.load(std::memory_order_relaxed) + interval - 1;
  return next;
}

uint32_t DecodeLoop::SleepFor(const NextVisit& next, Worker& worker) {
  if (next.fast) return 1;  // the pass rhythm of a channel at full speed
  if (!next.due) return idleWaitMs_.load();
  if (clockHeld_ != nullptr && clockHeld_()) {
    // Say first which tick is awaited, then read the clock: a step in between is either
    // seen here or wakes the thread.
    worker.dueTick.store(next.dueTick);
    worker.waitsForTick.store(true);
    return TicksUntil(next.dueTick, ticks_()) <= 0 ? 0 : idleWaitMs_.load();
  }
  const int32_t until = TicksUntil(next.dueTick, ticks_());
  worker.sleptUntilDue = true;
  worker.wakeTick = next.dueTick;
  return until <= 0 ? 0 : std::min(static_cast<uint32_t>(until), idleWaitMs_.load());
}

void DecodeLoop::Run(int thread, const std::atomic<uint32_t>* stop) {
  Worker& worker = *workers_[static_cast<size_t>(thread)];
  while (stop->load() == 0) {
    const uint32_t sleep = RunPass(thread);
    if (sleep == 0 || stop->load() != 0) continue;
    const bool woken = worker.wake.Wait(sleep);
    (woken ? worker.signalled : worker.timedOut).fetch_add(1, std::memory_order_relaxed);
  }
}

void DecodeLoop::Wake() {
  for (auto& worker : workers_) worker->wake.Set();
}

void DecodeLoop::ClockMoved() {
  if (clockHeld_ == nullptr || !clockHeld_()) {
    Wake();  // let go: the threads go back to waiting for time
    return;
  }
  const uint32_t now = ticks_();
  for (auto& worker : workers_) {
    if (worker->waitsForTick.load() && TicksUntil(worker->dueTick.load(), now) <= 0) {
      worker->wake.Set();
    }
  }
}

void DecodeLoop::NotifyPassEnded() {
  if (passWaiters_.load() == 0) return;
  { std::lock_guard lock(passMutex_); }
  passEnded_.notify_all();
}

bool DecodeLoop::RunPassesAndWait(uint32_t timeoutMs) {
  std::vector<uint64_t> wanted;
  for (auto& worker : workers_) wanted.push_back(worker->passesBegun.load() + 1);
  passWaiters_.fetch_add(1);
  Wake();
  std::unique_lock lock(passMutex_);
  const bool done = passEnded_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (size_t i = 0; i < workers_.size(); ++i) {
      if (workers_[i]->passesEnded.load() < wanted[i]) return false;
    }
    return true;
  });
  lock.unlock();
  passWaiters_.fetch_sub(1);
  return done;
}

uint64_t DecodeLoop::Passes() const {
  uint64_t sum = 0;
  for (const auto& worker : workers_) sum += worker->passesEnded.load();
  return sum;
}

uint64_t DecodeLoop::SignalledWakeups() const {
  uint64_t sum = 0;
  for (const auto& worker : workers_) sum += worker->signalled.load();
  return sum;
}

uint64_t DecodeLoop::SignalledWakeupsOf(int thread) const {
  return workers_[static_cast<size_t>(thread)]->signalled.load();
}

uint64_t DecodeLoop::TimedWakeups() const {
  uint64_t sum = 0;
  for (const auto& worker : workers_) sum += worker->timedOut.load();
  return sum;
}

bool DecodeLoop::AllThreadsAsleep() {
  for (auto& worker : workers_) {
    if (!worker->wake.Sleeping()) return false;
  }
  return true;
}

bool WaitForChannelIdle(ChannelContext& channel, uint32_t timeoutMs) {
  // Say first that a call waits, then look: a decode that ends in between is either seen
  // here or sets the signal.
  channel.idleAwaited.fetch_add(1);
  const uint32_t start = platform::GetTickCount();
  bool idle = true;
  while (channel.decodeBusy.load() != 0) {
    const uint32_t waited = platform::GetTickCount() - start;
    if (waited >= timeoutMs) {
      idle = false;
      break;
    }
    channel.idle.Wait(timeoutMs - waited);
  }
  channel.idleAwaited.fetch_sub(1);
  return idle;
}

}  // namespace strova::playback
