// The bit reader against a model that takes the data one bit at a time, zeros outside it.
#include "decoder/bit_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace strova::decoder::testing {
namespace {

struct BitModel {
  const std::vector<uint8_t>* data;
  int64_t offset;  // the reader's data starts here
  int64_t length;
  int64_t position = 0;

  uint32_t Bit(int64_t at) const {
    if (at < 0 || at >= length * 8) return 0;
    const uint8_t byte = (*data)[static_cast<size_t>(offset + at / 8)];
    return (byte >> (7 - at % 8)) & 1;
  }
  uint32_t Show(int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit(position + i);
    return v;
  }
};

// Lengths around the 8-byte loads' end test, start offsets of every alignment, and reads
// that run on past the end: every value, and the counts, must equal the model's.
TEST(BitReader, MatchesABitAtATimeModelInsideAndPastTheData) {
  std::mt19937 random(5);
  // Guard bytes on both sides hold ones, so a read outside the data would show.
  std::vector<uint8_t> buffer(96, 0xFF);
  for (int64_t length : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 40, 63}) {
    for (int64_t offset = 8; offset < 16; ++offset) {
      for (int64_t i = 0; i < length; ++i) buffer[offset + i] = static_cast<uint8_t>(random());
      BitReader reader;
      reader.Start(buffer.data() + offset, length);
      BitModel model{&buffer, offset, length};
      for (int step = 0; step < 200; ++step) {
        const int n = static_cast<int>(random() % 33);
        switch (random() % 4) {
          case 0:
            if (n > 0) {
              ASSERT_EQ(reader.Show(n), model.Show(n)) << length << " " << step;
            }
            break;
          case 1:
            ASSERT_EQ(reader.Read(n), n == 0 ? 0u : model.Show(n)) << length << " " << step;
            model.position += n;
            break;
          case 2:
            reader.Skip(n);
            model.position += n;
            break;
          default:
            reader.Align();
            model.position = (model.position + 7) / 8 * 8;
            break;
        }
        ASSERT_EQ(reader.BitsConsumed(), model.position);
        ASSERT_EQ(reader.BitsLeft(), length * 8 - model.position);
        ASSERT_EQ(reader.BytesConsumed(), model.position / 8);
      }
      for (int64_t i = 0; i < length; ++i) buffer[offset + i] = 0xFF;
    }
  }
}

// The branch-free form used by the block decoder: at least 32 valid bits before each
// Consume of up to 32, a refill after it.
TEST(BitReader, UnconditionalRefillKeepsThirtyTwoValidBits) {
  std::mt19937 random(9);
  std::vector<uint8_t> buffer(64);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
  for (int64_t length : {5, 12, 24, 64}) {
    BitReader reader;
    reader.Start(buffer.data(), length);
    BitModel model{&buffer, 0, length};
    for (int step = 0; step < 100; ++step) {
      ASSERT_EQ(static_cast<uint32_t>(reader.cache() >> 32), model.Show(32)) << step;
      const int n = 1 + static_cast<int>(random() % 32);
      reader.Consume(n);
      reader.Refill();
      model.position += n;
      ASSERT_EQ(reader.BitsConsumed(), model.position);
    }
  }
}

}  // namespace
}  // namespace strova::decoder::testing
