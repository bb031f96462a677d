#pragma once
// One of a channel's five fixed frame buffers, linked into either the ready queue or the
// free pool. The links live in the record, so moving a buffer never allocates and never fails.
#include <cstddef>
#include <cstdint>

namespace strova::playback {

constexpr size_t kFrameBufferBytes = 393'210;
constexpr int kBuffersPerChannel = 5;
constexpr int kChannelRecords = 32;
constexpr size_t kFrameBlockBytes = kFrameBufferBytes * kBuffersPerChannel * kChannelRecords;
constexpr size_t kFragmentHeaderBytes = 20;
constexpr size_t kMaxFrameDataBytes = kFrameBufferBytes - kFragmentHeaderBytes;  // 393,190
constexpr size_t kFrameNumberOffset = 4;       // u64 inside the header
constexpr size_t kFrameDataLengthOffset = 12;  // u32 inside the header
// The decode loop's private copy: a whole frame plus the decoder's 12 readable bytes.
constexpr size_t kWorkingBufferBytes = 393'216;
constexpr size_t kDecoderPaddingBytes = 12;

struct FrameBuffer {
  uint8_t* bytes = nullptr;  // kFrameBufferBytes inside the frame-buffer block
  FrameBuffer* previous = nullptr;
  FrameBuffer* next = nullptr;
};

// A doubly linked list of buffers, oldest first. Not thread-safe: the channel lock guards it.
class FrameBufferList {
 public:
  bool Empty() const { return head_ == nullptr; }
  int Size() const { return size_; }
  FrameBuffer* Front() const { return head_; }

  void PushBack(FrameBuffer* buffer) {
    buffer->next = nullptr;
    buffer->previous = tail_;
    if (tail_ != nullptr) {
      tail_->next = buffer;
    } else {
      head_ = buffer;
    }
    tail_ = buffer;
    ++size_;
  }

  FrameBuffer* PopFront() {
    FrameBuffer* buffer = head_;
    if (buffer == nullptr) return nullptr;
    head_ = buffer->next;
    if (head_ != nullptr) {
      head_->previous = nullptr;
    } else {
      tail_ = nullptr;
    }
    buffer->next = buffer->previous = nullptr;
    --size_;
    return buffer;
  }

  void Clear() {
    while (PopFront() != nullptr) {
    }
  }

 private:
  FrameBuffer* head_ = nullptr;
  FrameBuffer* tail_ = nullptr;
  int size_ = 0;
};

}  // namespace strova::playback
