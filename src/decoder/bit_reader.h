#pragma once
// Big-endian bit reader over one frame of stream data. It keeps a 64-bit window in two
// 32-bit words and refills one word per 32 bits consumed. Bytes outside the data read as
// zero, so no damaged frame can make it touch memory before or after the data; every
// variable-length lookup of the decoder sees zeros there and ends its loop.
#include <cstdint>
#include <cstring>

namespace strova::decoder {

class BitReader {
 public:
  void Start(const uint8_t* data, int64_t length) {
    data_ = data;
    length_ = length < 0 ? 0 : length;
    misalignment_ = static_cast<int32_t>(reinterpret_cast<uintptr_t>(data) & 3);
    initial_position_ = 8 * static_cast<uint32_t>(misalignment_);
    position_ = initial_position_;
    tail_word_ = 0;
    word_a_ = LoadWord(0);
    word_b_ = LoadWord(1);
  }

  // The next n bits (1..32), most significant first, without consuming them.
  uint32_t Show(int n) const {
    const uint64_t window = (uint64_t{word_a_} << 32) | word_b_;
    return static_cast<uint32_t>((window << position_) >> (64 - n));
  }

  // Consumes n bits (0..32).
  void Skip(int n) {
    position_ += static_cast<uint32_t>(n);
    if (position_ >= 32) {
      word_a_ = word_b_;
      word_b_ = LoadWord(tail_word_ + 2);
      ++tail_word_;
      position_ -= 32;
    }
  }

  uint32_t Read(int n) {
    if (n == 0) return 0;
    const uint32_t value = Show(n);
    Skip(n);
    return value;
  }

  void Align() {
    if ((position_ & 7) != 0) Skip(8 - static_cast<int>(position_ & 7));
  }

  int64_t BitsConsumed() const {
    return tail_word_ * 32 - int64_t{initial_position_} + int64_t{position_};
  }
  int64_t BytesConsumed() const { return BitsConsumed() / 8; }
  int64_t RemainingBytes() const { return length_ - BytesConsumed(); }
  // Negative once the reader has gone past the end of the data.
  int64_t BitsLeft() const { return length_ * 8 - BitsConsumed(); }
  int64_t length() const { return length_; }

 private:
  // Word k of the stream counted from the data address rounded down to a multiple of 4.
  uint32_t LoadWord(int64_t k) const {
    const int64_t offset = k * 4 - misalignment_;
    if (offset >= 0 && offset + 4 <= length_) {
      uint8_t bytes[4];
      std::memcpy(bytes, data_ + offset, 4);
      return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
             bytes[3];
    }
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      const int64_t at = offset + i;
      const uint32_t byte = (at >= 0 && at < length_) ? data_[at] : 0;
      word = (word << 8) | byte;
    }
    return word;
  }

  uint32_t word_a_ = 0;
  uint32_t word_b_ = 0;
  uint32_t position_ = 0;
  int64_t tail_word_ = 0;  // word A's index from the rounded-down data address
  const uint8_t* data_ = nullptr;
  int64_t length_ = 0;
  uint32_t initial_position_ = 0;
  int32_t misalignment_ = 0;
};

}  // namespace strova::decoder
