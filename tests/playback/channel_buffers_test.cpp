#include "playback/channel_buffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "playback/decode_pacing.h"

namespace strova::playback {
namespace {

class ChannelBuffersTest : public ::testing::Test {
 protected:
  ChannelBuffersTest() : region_(kBuffersPerChannel * kFrameBufferBytes), buffers_(region_.data()) {}

  uint8_t* Piece(int k) { return region_.data() + static_cast<size_t>(k) * kFrameBufferBytes; }

  // A frame whose bytes all carry its tag, so order and content can be checked.
  bool Queue(uint8_t tag, size_t length) {
    uint8_t header[kFragmentHeaderBytes] = {};
    header[0] = tag;
    std::vector<uint8_t> data(length, tag);
    return buffers_.QueueFrame(header, data.data(), data.size());
  }

  std::vector<uint8_t> region_;
  ChannelBuffers buffers_;
  std::vector<uint8_t> working_ = std::vector<uint8_t>(kWorkingBufferBytes, 0xEE);
};

TEST_F(ChannelBuffersTest, PoolStartsWithFivePiecesInAddressOrder) {
  uint8_t* pool[kBuffersPerChannel];
  uint8_t* queue[kBuffersPerChannel];
  int poolCount = 0, queueCount = 0;
  buffers_.Snapshot(pool, &poolCount, queue, &queueCount);
  ASSERT_EQ(poolCount, 5);
  EXPECT_EQ(queueCount, 0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(pool[k], Piece(k));
}

TEST_F(ChannelBuffersTest, SixthFrameIsDroppedAndTheFirstFiveStayInOrder) {
  for (uint8_t tag = 1; tag <= 5; ++tag) EXPECT_TRUE(Queue(tag, 100 + tag));
  EXPECT_FALSE(Queue(6, 50));
  EXPECT_EQ(buffers_.QueuedCount(), 5);
  EXPECT_EQ(buffers_.FreeCount(), 0);
  for (uint8_t tag = 1; tag <= 5; ++tag) {
    size_t length = 0;
    ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
    EXPECT_EQ(length, 100u + tag);
    EXPECT_EQ(working_[0], tag);
    EXPECT_EQ(working_[length - 1], tag);
  }
  size_t length = 99;
  EXPECT_FALSE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(ChannelBuffersTest, TakenFrameGivesTheFrameNumberOfItsHeader) {
  uint8_t header[kFragmentHeaderBytes] = {};
  const uint64_t number = 0x0102030405060708u;  // little-endian at bytes 4 to 11
  for (int i = 0; i < 8; ++i) header[kFrameNumberOffset + i] = static_cast<uint8_t>(number >> (8 * i));
  header[12] = 0xFF;  // the length field that follows is rewritten, not read as part of it
  const uint8_t data[4] = {9, 9, 9, 9};
  ASSERT_TRUE(buffers_.QueueFrame(header, data, sizeof data));
  size_t length = 0;
  uint64_t taken = 0;
  ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &length, &taken));
  EXPECT_EQ(taken, number);
  EXPECT_EQ(length, 4u);
}

TEST_F(ChannelBuffersTest, TakenFrameIsFollowedByTwelveZeroBytesAndItsBufferIsFreeAgain) {
  ASSERT_TRUE(Queue(7, 1000));
  size_t length = 0;
  ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
  ASSERT_EQ(length, 1000u);
  for (size_t i = 0; i < kDecoderPaddingBytes; ++i) EXPECT_EQ(working_[1000 + i], 0) << i;
  EXPECT_EQ(working_[1000 + kDecoderPaddingBytes], 0xEE) << "nothing written past the padding";
  EXPECT_EQ(buffers_.FreeCount(), 5);
  // The buffer went to the end of the pool: the next frame uses the second piece.
  uint8_t* pool[5];
  uint8_t* queue[5];
  int pc = 0, qc = 0;
  buffers_.Snapshot(pool, &pc, queue, &qc);
  EXPECT_EQ(pool[0], Piece(1));
  EXPECT_EQ(pool[4], Piece(0));
}

TEST_F(ChannelBuffersTest, LargestFrameFitsAndLargerIsRefused) {
  EXPECT_TRUE(Queue(1, kMaxFrameDataBytes));
  EXPECT_FALSE(Queue(2, kMaxFrameDataBytes + 1));
  size_t length = 0;
  ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
  EXPECT_EQ(length, kMaxFrameDataBytes);
}

TEST_F(ChannelBuffersTest, EmptyFrameIsQueuedAndTakenWithLengthZero) {
  ASSERT_TRUE(Queue(3, 0));
  size_t length = 5;
  ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(ChannelBuffersTest, FlushReturnsQueuedBuffersFrontFirstToThePoolsEnd) {
  ASSERT_TRUE(Queue(1, 10));
  ASSERT_TRUE(Queue(2, 10));
  ASSERT_TRUE(Queue(3, 10));
  buffers_.Flush();
  uint8_t* pool[5];
  uint8_t* queue[5];
  int pc = 0, qc = 0;
  buffers_.Snapshot(pool, &pc, queue, &qc);
  ASSERT_EQ(pc, 5);
  EXPECT_EQ(qc, 0);
  const uint8_t* expected[5] = {Piece(3), Piece(4), Piece(0), Piece(1), Piece(2)};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(pool[k], expected[k]) << k;
}

TEST_F(ChannelBuffersTest, WorkerAndDecoderThreadsNeverLoseABuffer) {
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread decoder([&] {
    std::vector<uint8_t> working(kWorkingBufferBytes);
    size_t length = 0;
    while (!done.load() || buffers_.QueuedCount() > 0) {
      if (buffers_.TakeFrame(working.data(), working.size(), &length)) {
        if (length != 64 || working[0] != working[63]) ADD_FAILURE() << "torn frame";
        ++taken;
      }
    }
  });
  int queued = 0;
  for (int i = 0; i < 20000; ++i) queued += Queue(static_cast<uint8_t>(i), 64) ? 1 : 0;
  done = true;
  decoder.join();
  EXPECT_EQ(taken.load(), queued);
  EXPECT_EQ(buffers_.FreeCount(), 5);
}

TEST(DecodePacing, DueAfterIntervalMinusOneAndAcrossTheWrap) {
  struct Case {
    uint32_t now, last, interval;
    bool due;
  };
  const Case cases[] = {
      {1000, 1000, 0, true},  // interval 0: every pass
      {1000, 1000, 1, true},
      {1038, 1000, 40, false},
      {1039, 1000, 40, true},  // (interval - 1) ms have passed
      {1040, 1000, 40, true},
      {5, 0xFFFFFFF0u, 40, false},  // 21 ms across the wrap
      {30, 0xFFFFFFF0u, 40, true},  // 46 ms across the wrap
      {1000, 1000, 2000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsChannelDue(c.now, c.last, c.interval), c.due)
        << c.now << " " << c.last << " " << c.interval;
  }
}

}  // namespace
}  // namespace strova::playback
