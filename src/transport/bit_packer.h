#pragma once
// The bit-packed buffer in which every transport datagram is written and read. Bits fill
// each byte from the most significant bit down; integers are their little-endian bytes at the
// current bit position; byte blocks are aligned first.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/peer_address.h"
#include "transport/peer_guid.h"

namespace strova::transport {

class BitPacker {
 public:
  // An empty buffer for writing.
  BitPacker() = default;
  // Reads `bytes` bytes at `data` without copying; they must outlive the packer. Writing
  // to such a packer first copies them.
  BitPacker(const uint8_t* data, uint32_t bytes);
  // Reads only the first `bits` bits.
  BitPacker(const uint8_t* data, uint32_t bytes, uint32_t bits);
  BitPacker(const BitPacker& other);
  BitPacker(BitPacker&& other) noexcept;
  BitPacker& operator=(const BitPacker& other);
  BitPacker& operator=(BitPacker&& other) noexcept;

  // Writing.
  void WriteBit(bool bit);
  // The low `count` (0..32) bits of `value`, most significant of them first.
  void WriteBits(uint32_t value, int count);
  void WriteU8(uint8_t value) { WriteBits(value, 8); }
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void AlignWrite();
  // Aligns, then copies.
  void WriteBytes(const uint8_t* data, size_t bytes);
  // Copies `bits` bits of `data` at the current position, unaligned.
  void WriteBitsFrom(const uint8_t* data, uint32_t bits);
  void WriteCompressedU16(uint16_t value) { WriteCompressed(value, 2); }
  void WriteCompressedU32(uint32_t value) { WriteCompressed(value, 4); }
  void WriteAddress(const PeerAddress& address);
  void WriteGuid(const PeerGuid& guid);

  // Reading: each returns false, leaving the output untouched, when the bits are missing.
  bool ReadBit(bool* bit);
  bool ReadBits(int count, uint32_t* value);
  bool ReadU8(uint8_t* value);
  bool ReadU16(uint16_t* value);
  bool ReadU32(uint32_t* value);
  void AlignRead();
  bool ReadBytes(uint8_t* out, size_t bytes);
  // Aligns and returns a pointer to the next `bytes` bytes inside the buffer, or null.
  const uint8_t* ReadAlignedView(size_t bytes);
  bool ReadCompressedU16(uint16_t* value);
  bool ReadCompressedU32(uint32_t* value);
  bool ReadAddress(PeerAddress* address);
  bool ReadGuid(PeerGuid* guid);
  bool SkipBits(uint32_t bits);

  const uint8_t* Data() const { return data_; }
  uint32_t BitLength() const { return bitLength_; }
  uint32_t ByteLength() const { return (bitLength_ + 7) / 8; }
  uint32_t ReadPosition() const { return readPosition_; }
  uint32_t BitsLeft() const { return bitLength_ - readPosition_; }
  void Reset();

 private:
  void WriteCompressed(uint32_t value, int bytes);
  bool ReadCompressed(int bytes, uint32_t* value);
  void MakeWritable();
  void Reserve(uint32_t moreBits);

  std::vector<uint8_t> storage_;
  const uint8_t* data_ = nullptr;
  uint32_t bitLength_ = 0;
  uint32_t readPosition_ = 0;
  bool viewOnly_ = false;
};

}  // namespace strova::transport
