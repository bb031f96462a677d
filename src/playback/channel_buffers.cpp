/*
 * Keeps a channel's frames in a ring, with one lock around the ring and the size figures. Queuing
 * a frame also updates the largest size seen, from which the reserve per frame follows; FrameRoom
 * divides the free bytes by that reserve. Flush drops the frames but keeps the sizes, which
 * ForgetFrameSizes clears.
 */
#include "playback/channel_buffers.h"

#include <algorithm>
#include <cstring>

namespace strova::playback {

ChannelBuffers::ChannelBuffers(uint8_t* region) : ring_(region, kChannelRegionBytes) {
  platform::InitializeCriticalSectionAndSpinCount(&lock_, 4000);
}

ChannelBuffers::~ChannelBuffers() { platform::DeleteCriticalSection(&lock_); }

bool ChannelBuffers::QueueFrame(const uint8_t* header, const uint8_t* data, size_t length) {
  platform::CriticalSectionLock guard(&lock_);
  return PushLocked(header, data, length);
}

bool ChannelBuffers::PushLocked(const uint8_t* header, const uint8_t* data, size_t length) {
  if (!ring_.Push(header, data, length)) return false;
  sized_ = true;
  largest_ = std::max(largest_, length);
  return true;
}

bool ChannelBuffers::QueueFrameOfRestart(const uint8_t* header, const uint8_t* data,
                                         size_t length, const std::atomic<uint32_t>& restarts,
                                         uint32_t seen) {
  platform::CriticalSectionLock guard(&lock_);
  // This works only if a restart raises the count before it calls Flush: a frame queued earlier is
  // then flushed, and a later one sees the new count.
  return restarts.load() == seen && PushLocked(header, data, length);
}

void ChannelBuffers::Flush() {
  platform::CriticalSectionLock guard(&lock_);
  ring_.Clear();
}

void ChannelBuffers::ForgetFrameSizes() {
  platform::CriticalSectionLock guard(&lock_);
  sized_ = false;
  largest_ = 0;
}

bool ChannelBuffers::TakeFrame(uint8_t* working, size_t capacity, size_t* length,
                               uint64_t* frameNumber) {
  *length = 0;
  uint8_t header[kFragmentHeaderBytes];
  // The zero padding needs its own place behind the data, so the ring may fill only the rest.
  const size_t room = capacity < kDecoderPaddingBytes ? 0 : capacity - kDecoderPaddingBytes;
  size_t held = 0;
  {
    platform::CriticalSectionLock guard(&lock_);
    if (!ring_.Pop(header, working, room, &held)) return false;
  }
  if (frameNumber != nullptr) {
    uint64_t number = 0;
    // The number is stored lowest byte first: bytes 1, 2 and then zeros give 2 * 256 + 1 = 513.
    for (int i = 7; i >= 0; --i) number = (number << 8) | header[kFrameNumberOffset + i];
    *frameNumber = number;
  }
  if (capacity < kDecoderPaddingBytes) return true;
  const size_t dataLength = std::min(held, room);
  std::memset(working + dataLength, 0, kDecoderPaddingBytes);
  *length = dataLength;
  return true;
}

int ChannelBuffers::QueuedCount() {
  platform::CriticalSectionLock guard(&lock_);
  return ring_.Count();
}

size_t ChannelBuffers::ReserveLocked() const {
  if (!sized_) return kFrameBufferBytes;
  // A largest frame of 10,000 bytes asks for little over 20,000, which is raised to 65,536.
  return std::clamp(2 * largest_ + kFragmentHeaderBytes, kMinFrameReserveBytes, kFrameBufferBytes);
}

size_t ChannelBuffers::FrameReserve() {
  platform::CriticalSectionLock guard(&lock_);
  return ReserveLocked();
}

int ChannelBuffers::FrameRoom() {
  int32_t queued = 0;
  return FrameRoom(&queued);
}

int ChannelBuffers::FrameRoom(int32_t* queued) {
  platform::CriticalSectionLock guard(&lock_);
  *queued = ring_.Count();
  // With 300,000 bytes free and a reserve of 65,536, four frames fit by bytes; fewer free records
  // lower that.
  const size_t byBytes = ring_.FreeBytes() / ReserveLocked();
  return static_cast<int>(std::min<size_t>(byBytes, static_cast<size_t>(ring_.FreeRecords())));
}

}  // namespace strova::playback
