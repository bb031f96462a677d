#include "playback/frame_delivery.h"

namespace strova::playback {

FrameDelivery DeliverCompletedFrame(ChannelContext& channel, uint64_t frameNumber,
                                    uint16_t marker, const uint8_t* header, const uint8_t* data,
                                    size_t length, PostMessageFunction post) {
  channel.currentFrameNumber.store(frameNumber);
  if (length == 0 && marker == kEndOfRecordingMarker) {
    const platform::HWND window = channel.fileEndWindow.load();
    const uint32_t message = channel.fileEndMessage.load();
    if (window != nullptr && message != 0) {
      channel.playing.store(0);
      if (post != nullptr) post(window, message, channel.channelNumber, 0);
      channel.buffers.Flush();
      return FrameDelivery::kEndOfStream;
    }
  }
  return channel.buffers.QueueFrame(header, data, length) ? FrameDelivery::kQueued
                                                          : FrameDelivery::kDropped;
}

}  // namespace strova::playback
