#include "playback/channel_buffers.h"

#include <cstring>

namespace strova::playback {

ChannelBuffers::ChannelBuffers(uint8_t* region) {
  platform::InitializeCriticalSectionAndSpinCount(&lock_, 4000);
  for (int k = 0; k < kBuffersPerChannel; ++k) {
    buffers_[k].bytes = region + static_cast<size_t>(k) * kFrameBufferBytes;
    pool_.PushBack(&buffers_[k]);
  }
}

ChannelBuffers::~ChannelBuffers() {
  ready_.Clear();
  pool_.Clear();
  platform::DeleteCriticalSection(&lock_);
}

bool ChannelBuffers::QueueFrame(const uint8_t* header, const uint8_t* data, size_t length) {
  if (length > kMaxFrameDataBytes) return false;
  platform::CriticalSectionLock guard(&lock_);
  FrameBuffer* buffer = pool_.PopFront();
  if (buffer == nullptr) return false;
  std::memcpy(buffer->bytes, header, kFragmentHeaderBytes);
  if (length > 0) std::memcpy(buffer->bytes + kFragmentHeaderBytes, data, length);
  // The length that the decode loop copies is the one this buffer really holds.
  const uint32_t stored = static_cast<uint32_t>(length);
  uint8_t* field = buffer->bytes + kFrameDataLengthOffset;
  field[0] = static_cast<uint8_t>(stored);
  field[1] = static_cast<uint8_t>(stored >> 8);
  field[2] = static_cast<uint8_t>(stored >> 16);
  field[3] = static_cast<uint8_t>(stored >> 24);
  ready_.PushBack(buffer);
  return true;
}

void ChannelBuffers::Flush() {
  platform::CriticalSectionLock guard(&lock_);
  while (FrameBuffer* buffer = ready_.PopFront()) pool_.PushBack(buffer);
}

bool ChannelBuffers::TakeFrame(uint8_t* working, size_t capacity, size_t* length,
                               uint64_t* frameNumber) {
  *length = 0;
  platform::CriticalSectionLock guard(&lock_);
  FrameBuffer* buffer = ready_.PopFront();
  if (buffer == nullptr) return false;
  pool_.PushBack(buffer);
  const uint8_t* field = buffer->bytes + kFrameDataLengthOffset;
  size_t dataLength = static_cast<size_t>(field[0]) | (static_cast<size_t>(field[1]) << 8) |
                      (static_cast<size_t>(field[2]) << 16) |
                      (static_cast<size_t>(field[3]) << 24);
  if (dataLength > kMaxFrameDataBytes) dataLength = kMaxFrameDataBytes;
  if (frameNumber != nullptr) {
    uint64_t number = 0;
    for (int i = 7; i >= 0; --i) number = (number << 8) | buffer->bytes[kFrameNumberOffset + i];
    *frameNumber = number;
  }
  if (capacity < kDecoderPaddingBytes) return true;
  if (dataLength > capacity - kDecoderPaddingBytes) dataLength = capacity - kDecoderPaddingBytes;
  std::memcpy(working, buffer->bytes + kFragmentHeaderBytes, dataLength);
  std::memset(working + dataLength, 0, kDecoderPaddingBytes);
  *length = dataLength;
  return true;
}

int ChannelBuffers::QueuedCount() {
  platform::CriticalSectionLock guard(&lock_);
  return ready_.Size();
}

int ChannelBuffers::FreeCount() {
  platform::CriticalSectionLock guard(&lock_);
  return pool_.Size();
}

void ChannelBuffers::Snapshot(uint8_t* pool[kBuffersPerChannel], int* poolCount,
                              uint8_t* queue[kBuffersPerChannel], int* queueCount) {
  platform::CriticalSectionLock guard(&lock_);
  *poolCount = 0;
  for (FrameBuffer* b = pool_.Front(); b != nullptr; b = b->next) pool[(*poolCount)++] = b->bytes;
  *queueCount = 0;
  for (FrameBuffer* b = ready_.Front(); b != nullptr; b = b->next) queue[(*queueCount)++] = b->bytes;
}

}  // namespace strova::playback
