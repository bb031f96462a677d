#pragma once
// A channel's waiting frames, oldest first, laid end to end in the channel's region and
// wrapping at its end: a recording's small frames take only the room they need, so many of
// them fit where five buffers of the largest frame would. Fixed memory, no allocation, no
// lock (ChannelBuffers holds one around it).
#include <array>
#include <cstddef>
#include <cstdint>

#include "playback/frame_buffer.h"

namespace strova::playback {

class FrameRing {
 public:
  FrameRing(uint8_t* region, size_t bytes) : region_(region), capacity_(bytes) {}

  // Appends the 20-byte header and `length` data bytes as one record, the header's length
  // field set to `length`. False when the record does not fit (bytes or records).
  bool Push(const uint8_t* header, const uint8_t* data, size_t length);

  // Removes the oldest record: its header goes to `header` (20 bytes), at most `capacity`
  // of its data to `data`; *length is the data length it held. False when empty.
  bool Pop(uint8_t* header, uint8_t* data, size_t capacity, size_t* length);

  void Clear();
  int Count() const { return count_; }
  int FreeRecords() const { return kMaxQueuedFrames - count_; }
  size_t FreeBytes() const { return capacity_ - used_; }
  size_t capacity() const { return capacity_; }
  const uint8_t* region() const { return region_; }
  // Where the next record starts (tests).
  size_t write_offset() const { return (start_ + used_) % capacity_; }

 private:
  struct Record {
    size_t offset = 0;
    size_t bytes = 0;  // header + data
  };
  void CopyIn(size_t offset, const uint8_t* from, size_t bytes);
  void CopyOut(size_t offset, uint8_t* to, size_t bytes) const;

  uint8_t* region_;
  size_t capacity_;
  size_t start_ = 0;  // offset of the oldest record
  size_t used_ = 0;
  std::array<Record, kMaxQueuedFrames> records_{};
  int first_ = 0;
  int count_ = 0;
};

}  // namespace strova::playback
