#include "playback/decode_loop.h"

#include "decoder/decoder.h"
#include "platform/tick_clock.h"
#include "playback/decode_pacing.h"

namespace strova::playback {

DecodeLoop::DecodeLoop(std::vector<ChannelContext*> channels, PictureDrawer* drawer,
                       const std::atomic<int32_t>* channelCount, TickSource ticks,
                       PostMessageFunction postEnd, RoomFreedFunction roomFreed)
    : channels_(std::move(channels)),
      drawer_(drawer),
      channelCount_(channelCount),
      ticks_(ticks),
      postEnd_(postEnd),
      roomFreed_(roomFreed),
      working_(new uint8_t[kWorkingBufferBytes]()) {}

void DecodeLoop::RunPass() {
  // Read every pass: a channel count changed by the DVR takes effect on the next one.
  const int32_t count = channelCount_->load(std::memory_order_relaxed);
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(channels_.size()); ++i) {
    VisitChannel(*channels_[i]);
  }
  passes_.fetch_add(1);
}

void DecodeLoop::VisitChannel(ChannelContext& channel) {
  const uint32_t now = ticks_();
  if (channel.playing.load() == 0) return;
  if (!IsChannelDue(now, channel.lastDecodeTime, channel.frameInterval.load())) return;
  // Mark first, then test again: an open that clears the flag and then waits for the mark
  // can never see a decode start after it looked.
  channel.decodeBusy.store(1);
  if (channel.playing.load() == 0 || channel.captureHold.load() != 0) {
    channel.decodeBusy.store(0);
    return;
  }
  if (channel.decoderOpen.load() == 0) {
    // Nothing can decode these frames; keep the buffers flowing instead of stalling.
    channel.buffers.Flush();
    channel.decodeBusy.store(0);
    if (roomFreed_ != nullptr) roomFreed_();
    return;
  }
  size_t length = 0;
  uint64_t frameNumber = 0;
  // Read before the queue: the marker is flagged only after the frames ahead of it are queued.
  const bool endWasPending = channel.endPending.load() != 0;
  if (!channel.buffers.TakeFrame(working_.get(), kWorkingBufferBytes, &length, &frameNumber)) {
    const bool ended = EndRecordingIfDrained(channel, endWasPending, postEnd_);
    channel.decodeBusy.store(0);
    if (ended && roomFreed_ != nullptr) roomFreed_();
    return;
  }
  if (roomFreed_ != nullptr) roomFreed_();
  bool drawn = false;
  if (length > 0) {
    uint32_t used = 0;
    const int32_t result = decoder::DecoderDecode(channel.decoderHandle, channel.picture, &used,
                                                  working_.get(), static_cast<uint32_t>(length));
    decoded_.fetch_add(1, std::memory_order_relaxed);
    if (result >= 0 && drawer_ != nullptr &&
        static_cast<uint32_t>(channel.decoderHandle->width) == channel.width.load() &&
        static_cast<uint32_t>(channel.decoderHandle->height) == channel.height.load()) {
      drawer_->Draw(*channel.picture, channel.channelNumber);
      drawn_.fetch_add(1, std::memory_order_relaxed);
      drawn = true;
    }
  }
  channel.lastDecodeTime = now;
  channel.decodeBusy.store(0);
  if (FrameObserver* observer = observer_.load()) {
    observer->FrameTaken(channel.channelNumber, frameNumber, now, drawn);
  }
}

void DecodeLoop::Run(const std::atomic<uint32_t>* stop) {
  while (stop->load() == 0) {
    RunPass();
    platform::Sleep(1);
  }
}

bool WaitForChannelIdle(const ChannelContext& channel, uint32_t timeoutMs) {
  const uint32_t start = platform::GetTickCount();
  while (channel.decodeBusy.load() != 0) {
    if (platform::GetTickCount() - start >= timeoutMs) return false;
    platform::Sleep(1);
  }
  return true;
}

}  // namespace strova::playback
