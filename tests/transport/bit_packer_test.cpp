/*
 * Pins down the bit layout that BitPacker writes and checks that reading gives the values back.
 * Bits fill a byte from its top, while integers of several bytes go lowest byte first, and the
 * tests compare against literal bit strings or bytes so that a matching mistake in writer and
 * reader cannot hide. Readers are built over a writer's data with an explicit length, which lets a
 * test cut the input short. A read that fails must leave the reader usable.
 */
#include "transport/bit_packer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strova::transport {
namespace {

// Bit i is in byte i / 8 at position 7 - i % 8: bit 9 is in byte 1 at position 6. Only BitLength()
// bits are shown, so unused bits of the last byte stay out.
std::string Bits(const BitPacker& packer) {
  std::string text;
  for (uint32_t i = 0; i < packer.BitLength(); ++i) {
    text += ((packer.Data()[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  }
  return text;
}

std::string BitsOfBytes(std::initializer_list<uint8_t> bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    for (int i = 7; i >= 0; --i) text += ((b >> i) & 1) ? '1' : '0';
  }
  return text;
}

TEST(BitPackerTest, BitsFillEachByteFromTheTop) {
  BitPacker packer;
  packer.WriteBit(true);
  packer.WriteBits(0x5, 3);  // 101
  packer.WriteU8(0xC3);      // unaligned: 11000011
  EXPECT_EQ(Bits(packer), "1101" "11000011");
  EXPECT_EQ(packer.Data()[0], 0xDC);
  // Twelve bits were written, so only the upper half of the second byte is defined by the test;
  // the mask leaves out the rest.
  EXPECT_EQ(packer.Data()[1] & 0xF0, 0x30);
}

TEST(BitPackerTest, IntegersAreLittleEndianBytes) {
  BitPacker packer;
  packer.WriteU16(0x1234);
  packer.WriteU32(0xA1B2C3D4);
  const std::vector<uint8_t> bytes(packer.Data(), packer.Data() + packer.ByteLength());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
}

// Each zero byte from the top costs a single 1 bit, and a 0 ends the run. The value 5 takes 8
// bits, 0x1234 takes 3 + 16 = 19 and 0x00010000 takes 2 + 24 = 26, since zero bytes below the
// first non-zero one are written out.
TEST(BitPackerTest, CompressedU32GoldenPatterns) {
  // Three zero high bytes, then the nibble.
  {
    BitPacker p;
    p.WriteCompressedU32(5);
    EXPECT_EQ(Bits(p), "111" "1" "0101");
  }
  // Two zero high bytes, then 0 and the bytes 34 12.
  {
    BitPacker p;
    p.WriteCompressedU32(0x1234);
    EXPECT_EQ(Bits(p), "110" + BitsOfBytes({0x34, 0x12}));
  }
  // One zero high byte, then 0 and the bytes 00 00 01.
  {
    BitPacker p;
    p.WriteCompressedU32(0x00010000);
    EXPECT_EQ(Bits(p), "10" + BitsOfBytes({0x00, 0x00, 0x01}));
  }
}

TEST(BitPackerTest, CompressedRoundTripsAtEveryBitOffset) {
  const uint32_t values[] = {0,          1,          0x0F,       0x10,       0xFF,
                             0x100,      0xFFFF,     0x10000,    0xFFFFFF,   0x1000000,
                             0x7FFFFFFF, 0xFFFFFFFF, 0x00F00000, 0x12000034};
  for (int offset = 0; offset < 8; ++offset) {
    for (uint32_t value : values) {
      BitPacker p;
      p.WriteBits(0, offset);
      p.WriteCompressedU32(value);
      p.WriteCompressedU16(static_cast<uint16_t>(value));
      // The bit length is passed as well because the last byte may be partly filled; BitsLeft()
      // can then show that the reads took exactly what was written.
      BitPacker r(p.Data(), p.ByteLength(), p.BitLength());
      uint32_t skipped = 0, read32 = 0;
      uint16_t read16 = 0;
      ASSERT_TRUE(r.ReadBits(offset, &skipped));
      ASSERT_TRUE(r.ReadCompressedU32(&read32));
      ASSERT_TRUE(r.ReadCompressedU16(&read16));
      EXPECT_EQ(read32, value) << offset;
      EXPECT_EQ(read16, static_cast<uint16_t>(value)) << offset;
      EXPECT_EQ(r.BitsLeft(), 0u);
    }
  }
}

TEST(BitPackerTest, TruncatedCompressedReadFailsWithoutMoving) {
  BitPacker p;
  p.WriteCompressedU32(0x1234);  // 19 bits
  for (uint32_t bits = 0; bits < p.BitLength(); ++bits) {
    BitPacker r(p.Data(), p.ByteLength(), bits);
    uint32_t value = 77;
    EXPECT_FALSE(r.ReadCompressedU32(&value)) << bits;
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(r.ReadPosition(), 0u);
  }
}

// The IP bytes are inverted, 192 (0xC0) becoming 0x3F, but the port is not: 5191 is 0x1447 and
// goes out as 47 14.
TEST(BitPackerTest, AddressIsComplementedIpThenPort) {
  BitPacker p;
  p.WriteAddress(PeerAddress{IpFromOctets(192, 168, 1, 10), 5191});
  const std::vector<uint8_t> bytes(p.Data(), p.Data() + p.ByteLength());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x3F, 0x57, 0xFE, 0xF5, 0x47, 0x14}));
  BitPacker r(p.Data(), p.ByteLength());
  PeerAddress read;
  ASSERT_TRUE(r.ReadAddress(&read));
  EXPECT_EQ(read, (PeerAddress{IpFromOctets(192, 168, 1, 10), 5191}));
}

TEST(BitPackerTest, ByteBlocksAreAlignedAndReadsNeverPassTheEnd) {
  BitPacker p;
  p.WriteBit(true);
  const uint8_t block[3] = {1, 2, 3};
  p.WriteBytes(block, 3);
  EXPECT_EQ(p.BitLength(), 32u);
  EXPECT_EQ(p.Data()[1], 1);
  BitPacker r(p.Data(), p.ByteLength());
  bool bit = false;
  uint8_t out[4] = {};
  ASSERT_TRUE(r.ReadBit(&bit));
  // After the single bit the read aligns to byte 1, which leaves 3 bytes. Asking for 4 must fail
  // without using them up, as the next read of 3 needs them.
  EXPECT_FALSE(r.ReadBytes(out, 4));
  ASSERT_TRUE(r.ReadBytes(out, 3));
  EXPECT_EQ(out[2], 3);
  uint32_t value = 0;
  EXPECT_FALSE(r.ReadBits(1, &value));
  EXPECT_FALSE(r.ReadU32(&value));
  PeerGuid guid;
  EXPECT_FALSE(r.ReadGuid(&guid));
}

TEST(BitPackerTest, GuidIsFourWordsWordZeroFirst) {
  PeerGuid guid;
  guid.words[0] = 0x04030201;
  guid.words[1] = 0x08070605;
  guid.words[2] = 0x0C0B0A09;
  guid.words[3] = 0x100F0E0D;
  BitPacker p;
  p.WriteGuid(guid);
  ASSERT_EQ(p.ByteLength(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.Data()[i], i + 1);
}

}  // namespace
}  // namespace strova::transport

namespace strova::transport {
namespace {

// The copy must keep the bytes EF BE AD DE after the original is reset and written again.
TEST(BitPackerTest, CopiesOwnTheirBytesAndReuseKeepsNoStaleBits) {
  BitPacker original;
  original.WriteU32(0xDEADBEEF);
  BitPacker copy = original;
  original.Reset();
  original.WriteBits(0x1, 1);
  EXPECT_EQ(copy.ByteLength(), 4u);
  EXPECT_EQ(copy.Data()[0], 0xEF);
  EXPECT_EQ(original.Data()[0], 0x80);  // the reused byte was cleared before writing
  BitPacker moved = std::move(copy);
  EXPECT_EQ(moved.Data()[3], 0xDE);
}

}  // namespace
}  // namespace strova::transport
