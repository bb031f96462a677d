/*
 * Keeps whole records in a byte ring, with a second ring for their offsets and sizes. Push appends
 * behind the newest record and Pop frees the oldest, so used_ and count_ must change together.
 * They also tell a full ring from an empty one, since the write offset equals start_ in both.
 */
#include "playback/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace strova::playback {

// offset must be below capacity_. In a 1,966,050-byte region, 20 bytes at offset 1,966,040 split
// into 10 at the end and 10 at the start.
void FrameRing::CopyIn(size_t offset, const uint8_t* from, size_t bytes) {
  if (bytes == 0) return;
  const size_t first = std::min(bytes, capacity_ - offset);
  std::memcpy(region_ + offset, from, first);
  if (first < bytes) std::memcpy(region_, from + first, bytes - first);
}

void FrameRing::CopyOut(size_t offset, uint8_t* to, size_t bytes) const {
  if (bytes == 0) return;
  const size_t first = std::min(bytes, capacity_ - offset);
  std::memcpy(to, region_ + offset, first);
  if (first < bytes) std::memcpy(to + first, region_, bytes - first);
}

bool FrameRing::Push(const uint8_t* header, const uint8_t* data, size_t length) {
  if (length > kMaxFrameDataBytes || count_ == kMaxQueuedFrames) return false;
  const size_t bytes = kFragmentHeaderBytes + length;
  if (bytes > FreeBytes()) return false;
  uint8_t stamped[kFragmentHeaderBytes];
  std::memcpy(stamped, header, kFragmentHeaderBytes);
  // The length that is read back is the one this record really holds.
  const auto stored = static_cast<uint32_t>(length);
  // Low byte first, in a local copy: 300 becomes 2C 01 00 00 and the caller's header stays
  // unchanged.
  for (int i = 0; i < 4; ++i) stamped[kFrameDataLengthOffset + i] = static_cast<uint8_t>(stored >> (8 * i));
  const size_t offset = write_offset();
  CopyIn(offset, stamped, kFragmentHeaderBytes);
  CopyIn((offset + kFragmentHeaderBytes) % capacity_, data, length);
  records_[static_cast<size_t>((first_ + count_) % kMaxQueuedFrames)] = Record{offset, bytes};
  ++count_;
  used_ += bytes;
  return true;
}

bool FrameRing::Pop(uint8_t* header, uint8_t* data, size_t capacity, size_t* length) {
  *length = 0;
  if (count_ == 0) return false;
  const Record record = records_[static_cast<size_t>(first_)];
  CopyOut(record.offset, header, kFragmentHeaderBytes);
  const size_t held = record.bytes - kFragmentHeaderBytes;
  // A frame longer than capacity is cut, yet *length gives its full size and the whole record is
  // removed.
  CopyOut((record.offset + kFragmentHeaderBytes) % capacity_, data, std::min(held, capacity));
  *length = held;
  first_ = (first_ + 1) % kMaxQueuedFrames;
  --count_;
  used_ -= record.bytes;
  start_ = (record.offset + record.bytes) % capacity_;
  return true;
}

void FrameRing::Clear() {
  first_ = count_ = 0;
  start_ = used_ = 0;
}

}  // namespace strova::playback
