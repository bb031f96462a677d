#pragma once
// The record of one channel: playback state, its decoder and picture, and its frame
// buffer. Values that one thread writes and another polls are atomics; the lock inside
// `buffers` guards only the frames waiting there.
#include <atomic>
#include <cstdint>
#include <memory>

#include "decoder/decoder_state.h"
#include "decoder/picture.h"
#include "platform/critical_section.h"
#include "platform/display/win_types.h"
#include "playback/channel_buffers.h"
#include "playback/wake_signal.h"

namespace strova::playback {

struct ChannelContext {
  ChannelContext(uint8_t number, uint8_t* bufferRegion)
      : channelNumber(number), buffers(bufferRegion) {
    platform::InitializeCriticalSection(&control);
  }
  ~ChannelContext() { platform::DeleteCriticalSection(&control); }
  ChannelContext(const ChannelContext&) = delete;
  ChannelContext& operator=(const ChannelContext&) = delete;

  const uint8_t channelNumber;
  std::atomic<uint64_t> currentFrameNumber{0};
  // Where frame requests start again: an open sets 0, a seek its target. The count goes up
  // after each such change (the frame is written first), so the network worker forgets what
  // it asked for before.
  std::atomic<uint64_t> requestStart{0};
  std::atomic<uint32_t> requestRestarts{0};
  std::atomic<uint32_t> playing{0};
  // Written together by open; the decode loop draws only pictures of exactly this size.
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
  std::atomic<double> frameRate{0.0};
  std::atomic<uint32_t> totalFrames{0};
  std::atomic<uint32_t> decoderOpen{0};
  decoder::DecoderHandle* decoderHandle = nullptr;  // zeroed aligned block, owned
  decoder::Picture* picture = nullptr;              // zeroed aligned block, owned
  // When the last frame was taken; written only by the decode thread that holds the channel.
  std::atomic<uint32_t> lastDecodeTime{0};
  std::atomic<uint32_t> frameInterval{0};
  std::atomic<uint32_t> opened{0};
  std::atomic<platform::HWND> fileEndWindow{nullptr};
  std::atomic<uint32_t> fileEndMessage{0};
  // The DVR's end marker has arrived: nothing more is asked for, and the decode loop ends
  // the recording once it has shown the frames still queued before the marker.
  std::atomic<uint32_t> endPending{0};
  ChannelBuffers buffers;
  // Set by the decode loop while it works with this channel's decoder and picture, so that
  // open and still capture can wait until a running decode has finished with them.
  // Also the claim of one decode thread on the channel: whoever sets it from 0 to 1 is the
  // only one to take, decode and draw the channel's frames until it clears it.
  std::atomic<uint32_t> decodeBusy{0};
  // A decode thread that found the queue empty and sleeps until a frame comes; the one that
  // queues the frame wakes it.
  std::atomic<WakeSignal*> frameAwaitedBy{nullptr};
  // A decode thread that found the channel held by another; the holder wakes it on letting go.
  std::atomic<WakeSignal*> releaseAwaitedBy{nullptr};
  // Frames taken since whoever fills the buffers was last told of room (decode loop only).
  std::atomic<uint32_t> takenSinceRoomTold{0};
  // A host call waiting for decodeBusy to clear (open, still): one at a time, as both hold
  // `control`.
  std::atomic<uint32_t> idleAwaited{0};
  WakeSignal idle;
  // Stills being taken (a count: two host threads may take one at once); while it is not 0
  // the decode loop leaves the picture alone.
  std::atomic<uint32_t> captureHold{0};
  // Held by every host call that changes the channel (open, start, stop, pause, rate, seek,
  // window, file-end message, stills) for the whole call, so that calls from several host
  // threads never interleave on one channel: the decoder is never freed while another call
  // lets the decode loop at it. The library's own threads never take it.
  platform::CriticalSection control;
};

}  // namespace strova::playback
