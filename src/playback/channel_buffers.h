#pragma once
// A channel's five frame buffers: the ready queue that the network worker fills and the free
// pool that the decode loop returns buffers to. Every list change happens under the lock,
// which is held only for list operations and the copy of one frame.
#include <cstddef>
#include <cstdint>

#include "platform/critical_section.h"
#include "playback/frame_buffer.h"

namespace strova::playback {

class ChannelBuffers {
 public:
  // `region` is the channel's kBuffersPerChannel x kFrameBufferBytes of the block; the pool
  // holds the five pieces in address order.
  explicit ChannelBuffers(uint8_t* region);
  ~ChannelBuffers();
  ChannelBuffers(const ChannelBuffers&) = delete;
  ChannelBuffers& operator=(const ChannelBuffers&) = delete;

  // Copies the 20-byte header and `length` data bytes into the pool's first buffer and
  // appends it to the queue. False (the frame dropped) when the pool is empty or the data
  // does not fit a buffer.
  bool QueueFrame(const uint8_t* header, const uint8_t* data, size_t length);

  // Moves every queued buffer back to the end of the pool, front first.
  void Flush();

  // Takes the oldest queued frame: its buffer goes back to the pool at once, its data is
  // copied to `working` (capacity bytes) and followed by 12 zero bytes, so a damaged frame
  // decodes the same way every time. Returns false when nothing is queued; *length is the
  // data length (0 for an end marker queued as a frame); *frameNumber, when asked for, the
  // number from the frame's header.
  bool TakeFrame(uint8_t* working, size_t capacity, size_t* length,
                 uint64_t* frameNumber = nullptr);

  int QueuedCount();
  int FreeCount();
  bool HasFreeBuffer() { return FreeCount() > 0; }
  // The buffer addresses of the pool and the queue in list order (tests).
  void Snapshot(uint8_t* pool[kBuffersPerChannel], int* poolCount,
                uint8_t* queue[kBuffersPerChannel], int* queueCount);

 private:
  platform::CriticalSection lock_;
  FrameBuffer buffers_[kBuffersPerChannel];
  FrameBufferList ready_;
  FrameBufferList pool_;
};

}  // namespace strova::playback
