#pragma once
// The record of one channel: playback state, its decoder and picture, and its five frame
// buffers. Values that one thread writes and another polls are atomics; the lock inside
// `buffers` guards only the ready queue and the free pool.
#include <atomic>
#include <cstdint>
#include <memory>

#include "decoder/decoder_state.h"
#include "decoder/picture.h"
#include "platform/display/win_types.h"
#include "playback/channel_buffers.h"

namespace strova::playback {

struct ChannelContext {
  ChannelContext(uint8_t number, uint8_t* bufferRegion)
      : channelNumber(number), buffers(bufferRegion) {}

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
  uint32_t lastDecodeTime = 0;                      // the decode loop's own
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
  std::atomic<uint32_t> decodeBusy{0};
  // Stills being taken (a count: two host threads may take one at once); while it is not 0
  // the decode loop leaves the picture alone.
  std::atomic<uint32_t> captureHold{0};
};

}  // namespace strova::playback
