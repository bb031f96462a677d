#pragma once
// A channel's received frames on their way from the network worker to the decode loop: the
// worker queues, the decode loop takes, oldest first. Every change happens under the lock,
// which is held only for the copy of one frame.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/critical_section.h"
#include "playback/frame_buffer.h"
#include "playback/frame_ring.h"

namespace strova::playback {

// Room kept for each frame still to come: twice the largest frame of the recording so far,
// never less than this, never more than the largest frame there can be.
constexpr size_t kMinFrameReserveBytes = 65'536;

class ChannelBuffers {
 public:
  // `region` is the channel's kChannelRegionBytes of the frame-buffer block.
  explicit ChannelBuffers(uint8_t* region);
  ~ChannelBuffers();
  ChannelBuffers(const ChannelBuffers&) = delete;
  ChannelBuffers& operator=(const ChannelBuffers&) = delete;

  // Copies the 20-byte header and `length` data bytes behind the queued frames. False (the
  // frame dropped) when it does not fit.
  bool QueueFrame(const uint8_t* header, const uint8_t* data, size_t length);
  // The same, only while `restarts` still reads `seen`: checked under the lock that a flush
  // takes, so a frame of before a seek is either flushed or never queued.
  bool QueueFrameOfRestart(const uint8_t* header, const uint8_t* data, size_t length,
                           const std::atomic<uint32_t>& restarts, uint32_t seen);

  // Drops every queued frame.
  void Flush();
  // A new recording: frame sizes seen so far say nothing about it.
  void ForgetFrameSizes();

  // Takes the oldest queued frame: its room is free again at once, its data is copied to
  // `working` (capacity bytes) and followed by 12 zero bytes, so a damaged frame decodes
  // the same way every time. Returns false when nothing is queued; *length is the data
  // length (0 for an end marker queued as a frame); *frameNumber, when asked for, the
  // number from the frame's header.
  bool TakeFrame(uint8_t* working, size_t capacity, size_t* length,
                 uint64_t* frameNumber = nullptr);

  int QueuedCount();
  // How many more frames may be asked for: each is sure of a place when it comes, as long
  // as it is no larger than the reserve. Until the first frame, a reserve of the largest
  // frame there can be, so five.
  int FrameRoom();
  // The same, and the frames queued, read together.
  int FrameRoom(int32_t* queued);
  bool HasRoom() { return FrameRoom() > 0; }
  size_t FrameReserve();
  const uint8_t* region() const { return ring_.region(); }

 private:
  size_t ReserveLocked() const;
  bool PushLocked(const uint8_t* header, const uint8_t* data, size_t length);

  platform::CriticalSection lock_;
  FrameRing ring_;
  bool sized_ = false;  // a frame of the recording was queued
  size_t largest_ = 0;
};

}  // namespace strova::playback
