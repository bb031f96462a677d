#include "playback/frame_delivery.h"

namespace strova::playback {
namespace {

// After the frame or the mark is in place: a decode thread that found nothing to do with
// the channel sleeps until this.
void WakeTheThreadAwaitingAFrame(ChannelContext& channel) {
  if (WakeSignal* waiting = channel.frameAwaitedBy.exchange(nullptr)) waiting->Set();
}

}  // namespace

FrameDelivery DeliverCompletedFrame(ChannelContext& channel, uint64_t frameNumber,
                                    uint16_t marker, const uint8_t* header, const uint8_t* data,
                                    size_t length, const uint32_t* restartsSeen) {
  channel.currentFrameNumber.store(frameNumber);
  if (length == 0 && marker == kEndOfRecordingMarker) {
    if (channel.fileEndWindow.load() != nullptr && channel.fileEndMessage.load() != 0) {
      // Set after every earlier frame was queued (this thread queues them in order).
      channel.endPending.store(1);
      // A seek clears the mark before it counts its restart: a restart seen now may have
      // cleared it before this store, so it is taken back.
      if (restartsSeen != nullptr && channel.requestRestarts.load() != *restartsSeen) {
        uint32_t pending = 1;
        channel.endPending.compare_exchange_strong(pending, 0);
        return FrameDelivery::kDropped;
      }
      WakeTheThreadAwaitingAFrame(channel);
      return FrameDelivery::kEndOfStream;
    }
  }
  const bool queued =
      restartsSeen == nullptr
          ? channel.buffers.QueueFrame(header, data, length)
          : channel.buffers.QueueFrameOfRestart(header, data, length, channel.requestRestarts,
                                                *restartsSeen);
  if (!queued) return FrameDelivery::kDropped;
  WakeTheThreadAwaitingAFrame(channel);
  return FrameDelivery::kQueued;
}

bool EndRecordingIfDrained(ChannelContext& channel, bool endWasPending, PostMessageFunction post) {
  if (!endWasPending) return false;
  // A seek or an open since the marker cancels it.
  uint32_t expected = 1;
  if (!channel.endPending.compare_exchange_strong(expected, 0)) return false;
  channel.playing.store(0);
  const platform::HWND window = channel.fileEndWindow.load();
  const uint32_t message = channel.fileEndMessage.load();
  if (post != nullptr && window != nullptr && message != 0) {
    post(window, message, channel.channelNumber, 0);
  }
  channel.buffers.Flush();
  return true;
}

}  // namespace strova::playback
