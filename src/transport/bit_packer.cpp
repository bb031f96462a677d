/*
 * Packs and unpacks integers, byte blocks, addresses and GUIDs as a stream of bits with no padding
 * unless alignment is asked for. Writers append at bitLength_ after Reserve has made storage_
 * large enough, while readers advance readPosition_ through data_, so one buffer can be written
 * and then read. data_ points either at storage_ or, when viewOnly_ is set, at the caller's bytes,
 * which the first write copies. Multi-part readers check the remaining bits first or rewind, so a
 * short buffer makes them fail without consuming half a value.
 */
#include "transport/bit_packer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace strova::transport {

// The bit count must fit 32 bits: 0x20000000 bytes times 8 would wrap to 0, so larger inputs are
// cut to 0xFFFFFFF8 bits, the highest multiple of 8.
BitPacker::BitPacker(const uint8_t* data, uint32_t bytes)
    : BitPacker(data, bytes, bytes > 0x1FFFFFFFu ? 0xFFFFFFF8u : bytes * 8u) {}

// The length is the smaller of the bits asked for and those the bytes hold, so 20 bits over 2
// bytes become 16. A null pointer gives an empty view.
BitPacker::BitPacker(const uint8_t* data, uint32_t bytes, uint32_t bits)
    : data_(data), viewOnly_(true) {
  const uint64_t available = static_cast<uint64_t>(bytes) * 8u;
  bitLength_ = static_cast<uint32_t>(bits < available ? bits : available);
  if (data == nullptr) bitLength_ = 0;
}

// Assigning here works because the in-class initialisers have already made this an empty packer.
BitPacker::BitPacker(const BitPacker& other) { *this = other; }

BitPacker::BitPacker(BitPacker&& other) noexcept { *this = std::move(other); }

BitPacker& BitPacker::operator=(const BitPacker& other) {
  if (this == &other) return *this;
  viewOnly_ = other.viewOnly_;
  if (viewOnly_) {
    data_ = other.data_;
  } else {
    // An owning packer gets its own bytes, and data_ must then point at them: copying the pointer
    // would leave it tied to the other packer's storage. Copies of a view share the caller's
    // bytes.
    storage_.assign(other.data_, other.data_ + other.ByteLength());
    data_ = storage_.data();
  }
  bitLength_ = other.bitLength_;
  readPosition_ = other.readPosition_;
  return *this;
}

BitPacker& BitPacker::operator=(BitPacker&& other) noexcept {
  if (this == &other) return *this;
  viewOnly_ = other.viewOnly_;
  storage_ = std::move(other.storage_);
  // Taken after the vector has moved, so that it names the block now held here.
  data_ = viewOnly_ ? other.data_ : storage_.data();
  bitLength_ = other.bitLength_;
  readPosition_ = other.readPosition_;
  other.storage_.clear();
  // The source becomes an empty writable packer and can be used again.
  other.data_ = nullptr;
  other.bitLength_ = other.readPosition_ = 0;
  other.viewOnly_ = false;
  return *this;
}

void BitPacker::Reset() {
  // The storage is kept for the next use: a reused packer allocates nothing.
  data_ = storage_.data();
  bitLength_ = 0;
  readPosition_ = 0;
  viewOnly_ = false;
}

// Turns a view into an owner by copying its bytes, a partly used last byte included. Length and
// read position stay as they were.
void BitPacker::MakeWritable() {
  if (!viewOnly_) return;
  storage_.assign(data_, data_ + ByteLength());
  data_ = storage_.data();
  viewOnly_ = false;
}

void BitPacker::Reserve(uint32_t moreBits) {
  MakeWritable();
  // Widened before adding, then rounded up to whole bytes. storage_.size() is the room available,
  // not the amount written; ByteLength() tells that.
  const size_t needed = (static_cast<size_t>(bitLength_) + moreBits + 7) / 8;
  if (needed > storage_.size()) {
    // Bytes are zeroed as writing reaches them, so growing need not clear anything twice.
    storage_.resize(std::max<size_t>({needed, storage_.size() * 2, 64}));
  }
  // resize may have moved the block, so a pointer into storage_ must be fetched after this call.
  data_ = storage_.data();
}

void BitPacker::WriteBit(bool bit) { WriteBits(bit ? 1u : 0u, 1); }

// Splits the value at byte borders, top bits first. Five bits 10110 written at position 6 put 10
// into the last two bits of byte 0, then 110 into the top of byte 1, making it 0xC0.
void BitPacker::WriteBits(uint32_t value, int count) {
  if (count <= 0) return;
  Reserve(static_cast<uint32_t>(count));
  uint8_t* out = storage_.data();
  while (count > 0) {
    const int used = static_cast<int>(bitLength_ & 7u);
    const int free = 8 - used;
    const int take = count < free ? count : free;
    const uint32_t chunk = (value >> (count - take)) & ((1u << take) - 1u);
    uint8_t& byte = out[bitLength_ >> 3];
    // A byte reached for the first time may hold leftovers from before a Reset, and the OR below
    // would mix them in.
    if (used == 0) byte = 0;
    byte = static_cast<uint8_t>(byte | (chunk << (free - take)));
    bitLength_ += static_cast<uint32_t>(take);
    count -= take;
  }
}

void BitPacker::WriteU16(uint16_t value) {
  WriteBits(value & 0xFFu, 8);
  WriteBits(value >> 8, 8);
}

// On a byte border the four bytes are stored directly; otherwise they go through WriteBits. Both
// give the same layout: 0x11223344 becomes 44 33 22 11.
void BitPacker::WriteU32(uint32_t value) {
  if ((bitLength_ & 7u) == 0) {
    Reserve(32);
    uint8_t* out = storage_.data() + (bitLength_ >> 3);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    bitLength_ += 32;
    return;
  }
  for (int i = 0; i < 4; ++i) WriteBits((value >> (8 * i)) & 0xFFu, 8);
}

void BitPacker::AlignWrite() {
  const uint32_t rest = bitLength_ & 7u;
  if (rest != 0) WriteBits(0, static_cast<int>(8 - rest));
}

void BitPacker::WriteBytes(const uint8_t* data, size_t bytes) {
  // memcpy can only start on a byte border. The alignment happens even when there are no bytes to
  // copy.
  AlignWrite();
  if (bytes == 0) return;
  Reserve(static_cast<uint32_t>(bytes * 8));
  std::memcpy(storage_.data() + (bitLength_ >> 3), data, bytes);
  bitLength_ += static_cast<uint32_t>(bytes * 8);
}

void BitPacker::WriteBitsFrom(const uint8_t* data, uint32_t bits) {
  if ((bitLength_ & 7u) == 0) {
    const uint32_t whole = bits / 8;
    WriteBytes(data, whole);
    // The leftover bits sit at the top of the last source byte and are shifted down because
    // WriteBits takes the low ones. For 12 bits, that is data[1] >> 4 with a count of 4.
    if ((bits & 7u) != 0) WriteBits(data[whole] >> (8 - (bits & 7u)), static_cast<int>(bits & 7u));
    return;
  }
  uint32_t i = 0;
  for (; i + 8 <= bits; i += 8) WriteBits(data[i / 8], 8);
  if (i < bits) WriteBits(data[i / 8] >> (8 - (bits - i)), static_cast<int>(bits - i));
}

// Each zero byte from the top costs one 1 bit. The first non-zero byte costs a 0 bit, and then it
// and all lower bytes follow, lowest first. If just the lowest byte is left, a flag chooses 4 or 8
// bits for it. As 32-bit values, 5 takes 8 bits and 0x50 takes 12, while a value with a non-zero
// top byte takes 33.
void BitPacker::WriteCompressed(uint32_t value, int bytes) {
  for (int i = bytes - 1; i > 0; --i) {
    const uint32_t byte = (value >> (8 * i)) & 0xFFu;
    if (byte == 0) {
      WriteBit(true);
      continue;
    }
    WriteBit(false);
    for (int j = 0; j <= i; ++j) WriteBits((value >> (8 * j)) & 0xFFu, 8);
    return;
  }
  const uint32_t low = value & 0xFFu;
  if ((low & 0xF0u) == 0) {
    WriteBit(true);
    WriteBits(low, 4);
  } else {
    WriteBit(false);
    WriteBits(low, 8);
  }
}

void BitPacker::WriteAddress(const PeerAddress& address) {
  // The IP goes out with its bits inverted and ReadAddress inverts it back; the port is sent as it
  // is.
  WriteU32(~address.ip);
  WriteU16(address.port);
}

void BitPacker::WriteGuid(const PeerGuid& guid) {
  for (uint32_t word : guid.words) WriteU32(word);
}

bool BitPacker::ReadBits(int count, uint32_t* value) {
  if (count < 0 || count > 32) return false;
  // The whole count is checked before the position moves, so a failed read consumes nothing.
  if (static_cast<uint32_t>(count) > BitsLeft()) return false;
  uint32_t result = 0;
  int left = count;
  while (left > 0) {
    const int used = static_cast<int>(readPosition_ & 7u);
    const int available = 8 - used;
    const int take = left < available ? left : available;
    const uint32_t byte = data_[readPosition_ >> 3];
    const uint32_t chunk = (byte >> (available - take)) & ((1u << take) - 1u);
    result = (take == 32 ? 0 : (result << take)) | chunk;
    readPosition_ += static_cast<uint32_t>(take);
    left -= take;
  }
  *value = result;
  return true;
}

bool BitPacker::ReadBit(bool* bit) {
  uint32_t value = 0;
  if (!ReadBits(1, &value)) return false;
  *bit = value != 0;
  return true;
}

bool BitPacker::ReadU8(uint8_t* value) {
  uint32_t v = 0;
  if (!ReadBits(8, &v)) return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

bool BitPacker::ReadU16(uint16_t* value) {
  // With both bytes known to be there, the two reads below need no checks.
  if (BitsLeft() < 16) return false;
  uint32_t low = 0, high = 0;
  ReadBits(8, &low);
  ReadBits(8, &high);
  *value = static_cast<uint16_t>(low | (high << 8));
  return true;
}

bool BitPacker::ReadU32(uint32_t* value) {
  if (BitsLeft() < 32) return false;
  if ((readPosition_ & 7u) == 0) {
    const uint8_t* in = data_ + (readPosition_ >> 3);
    *value = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
             (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
    readPosition_ += 32;
    return true;
  }
  uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t byte = 0;
    ReadBits(8, &byte);
    result |= byte << (8 * i);
  }
  *value = result;
  return true;
}

void BitPacker::AlignRead() {
  const uint32_t aligned = (readPosition_ + 7u) & ~7u;
  // The length may end inside a byte: at position 9 of 12 bits the border would be 16, so the
  // position stops at 12 and BitsLeft cannot wrap.
  readPosition_ = aligned < bitLength_ ? aligned : bitLength_;
}

const uint8_t* BitPacker::ReadAlignedView(size_t bytes) {
  const uint32_t aligned = (readPosition_ + 7u) & ~7u;
  // The first test keeps the subtraction from wrapping. Dividing the remaining bits avoids
  // multiplying a large byte count by 8 before it is known to fit.
  if (aligned > bitLength_ || bytes > (bitLength_ - aligned) / 8) return nullptr;
  readPosition_ = aligned + static_cast<uint32_t>(bytes * 8);
  return data_ + aligned / 8;
}

bool BitPacker::ReadBytes(uint8_t* out, size_t bytes) {
  const uint32_t start = readPosition_;
  const uint8_t* view = ReadAlignedView(bytes);
  if (view == nullptr) {
    readPosition_ = start;
    return false;
  }
  if (bytes != 0) std::memcpy(out, view, bytes);
  return true;
}

// Mirrors WriteCompressed and rewinds to the start on failure, so the caller can treat the value
// as unread.
bool BitPacker::ReadCompressed(int bytes, uint32_t* value) {
  const uint32_t start = readPosition_;
  for (int i = bytes - 1; i > 0; --i) {
    bool zero = false;
    if (!ReadBit(&zero)) break;
    if (zero) continue;
    uint32_t result = 0;
    for (int j = 0; j <= i; ++j) {
      uint32_t byte = 0;
      if (!ReadBits(8, &byte)) {
        readPosition_ = start;
        return false;
      }
      result |= byte << (8 * j);
    }
    *value = result;
    return true;
  }
  // True only if all the leading flags were read as 1; a loop that broke off for lack of bits
  // stops short of this position.
  if (readPosition_ == start + static_cast<uint32_t>(bytes - 1)) {
    bool nibble = false;
    uint32_t low = 0;
    if (ReadBit(&nibble) && ReadBits(nibble ? 4 : 8, &low)) {
      *value = low;
      return true;
    }
  }
  readPosition_ = start;
  return false;
}

bool BitPacker::ReadCompressedU16(uint16_t* value) {
  uint32_t v = 0;
  if (!ReadCompressed(2, &v)) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

bool BitPacker::ReadCompressedU32(uint32_t* value) { return ReadCompressed(4, value); }

bool BitPacker::ReadAddress(PeerAddress* address) {
  // An address is 32 + 16 bits; checking them together keeps a truncated one from being half
  // consumed.
  if (BitsLeft() < 48) return false;
  uint32_t complemented = 0;
  uint16_t port = 0;
  ReadU32(&complemented);
  ReadU16(&port);
  address->ip = ~complemented;
  address->port = port;
  return true;
}

bool BitPacker::ReadGuid(PeerGuid* guid) {
  if (BitsLeft() < 128) return false;
  for (uint32_t& word : guid->words) ReadU32(&word);
  return true;
}

bool BitPacker::SkipBits(uint32_t bits) {
  if (bits > BitsLeft()) return false;
  readPosition_ += bits;
  return true;
}

}  // namespace strova::transport
