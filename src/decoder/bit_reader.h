#pragma once
// Big-endian bit reader over one frame of stream data. It keeps up to 63 bits in a 64-bit
// cache, top-aligned, and refills whole bytes with one 8-byte load while those bytes lie
// inside the data; near the end it builds the bytes one by one, and bytes outside the
// data read as zero, so no damaged frame can make it touch memory before or after the
// data. Every variable-length lookup of the decoder sees zeros there and ends its loop.
#include <cstdint>
#include <cstring>

namespace strova::decoder {

class BitReader {
 public:
  void Start(const uint8_t* data, int64_t length) {
    data_ = data;
    length_ = length < 0 ? 0 : length;
    load_offsets_ = static_cast<uint64_t>(length_ >= 8 ? length_ - 7 : 0);
    cache_ = 0;
    cached_bits_ = 0;
    next_byte_ = 0;
    Refill();
  }

  // The next n bits (1..32), most significant first, without consuming them.
  uint32_t Show(int n) const { return static_cast<uint32_t>(cache_ >> (64 - n)); }

  // Consumes n bits (0..32).
  void Skip(int n) {
    cache_ <<= n;
    cached_bits_ -= n;
    if (cached_bits_ < 32) Refill();
  }

  uint32_t Read(int n) {
    if (n == 0) return 0;
    const uint32_t value = Show(n);
    Skip(n);
    return value;
  }

  void Align() {
    const int64_t misaligned = BitsConsumed() & 7;
    if (misaligned != 0) Skip(static_cast<int>(8 - misaligned));
  }

  int64_t BitsConsumed() const { return next_byte_ * 8 - cached_bits_; }
  int64_t BytesConsumed() const { return BitsConsumed() / 8; }
  int64_t RemainingBytes() const { return length_ - BytesConsumed(); }
  // Negative once the reader has gone past the end of the data.
  int64_t BitsLeft() const { return length_ * 8 - BitsConsumed(); }
  int64_t length() const { return length_; }

  // For the block decoder's loop, which wants no branch on the fill: the cache as it is
  // (its top 32 bits are stream bits after any Skip or Refill), Consume without a refill
  // (the caller never takes more bits than are cached), and Refill, which needs no test.
  // The caller keeps the reader in a local copy so that all of it stays in registers.
  uint64_t cache() const { return cache_; }
  void Consume(int n) {
    cache_ <<= n;
    cached_bits_ -= n;
  }
  // Any fill of 0..63 bits; at least 56 afterwards.
  void Refill() {
    const int64_t bytes = (63 - cached_bits_) >> 3;
    cache_ |= LoadBytes(next_byte_) >> cached_bits_;
    next_byte_ += bytes;
    cached_bits_ |= 56;
  }

 private:
  // Eight stream bytes from `offset` on, the first one in the top byte.
  uint64_t LoadBytes(int64_t offset) const {
    // One unsigned test for both ends: a negative offset compares as a huge one.
    if (__builtin_expect(static_cast<uint64_t>(offset) < load_offsets_, 1)) {
      uint64_t word;
      std::memcpy(&word, data_ + offset, 8);
      return __builtin_bswap64(word);
    }
    return LoadTailBytes(data_, length_, offset);
  }

  // Static and by value, so that a reader copied into a loop's locals never has its
  // address taken and stays in registers.
  __attribute__((noinline)) static uint64_t LoadTailBytes(const uint8_t* data, int64_t length,
                                                          int64_t offset) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
      const int64_t at = offset + i;
      const uint64_t byte = (at >= 0 && at < length) ? data[at] : 0;
      word = (word << 8) | byte;
    }
    return word;
  }

  uint64_t cache_ = 0;  // bits from BitsConsumed() on, top-aligned
  // Leading bits of the cache that are known stream bits; the bits below them are later
  // stream bits or zero, so OR-ing the same bytes in again is harmless.
  int64_t cached_bits_ = 0;
  int64_t next_byte_ = 0;    // first byte not yet wholly in the cache
  const uint8_t* data_ = nullptr;
  int64_t length_ = 0;
  uint64_t load_offsets_ = 0;  // offsets 0 .. this - 1 have 8 bytes of data from them on
};

}  // namespace strova::decoder
