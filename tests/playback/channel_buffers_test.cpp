#include "playback/channel_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "playback/decode_pacing.h"

namespace strova::playback {
namespace {

class ChannelBuffersTest : public ::testing::Test {
 protected:
  ChannelBuffersTest() : region_(kChannelRegionBytes), buffers_(region_.data()) {}

  // A frame whose bytes all carry its tag, so order and content can be checked.
  bool Queue(uint8_t tag, size_t length) {
    uint8_t header[kFragmentHeaderBytes] = {};
    header[0] = tag;
    std::vector<uint8_t> data(length, tag);
    return buffers_.QueueFrame(header, data.data(), data.size());
  }

  // Takes the next frame and checks that it is whole: `tag` in every byte, `length` long.
  void ExpectTaken(uint8_t tag, size_t length) {
    size_t taken = 0;
    ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &taken));
    ASSERT_EQ(taken, length) << "tag " << int(tag);
    for (size_t i = 0; i < length; ++i) {
      if (working_[i] != tag) FAIL() << "tag " << int(tag) << " byte " << i;
    }
  }

  std::vector<uint8_t> region_;
  ChannelBuffers buffers_;
  std::vector<uint8_t> working_ = std::vector<uint8_t>(kWorkingBufferBytes, 0xEE);
};

TEST_F(ChannelBuffersTest, FiveOfTheLargestFramesFitAndASixthIsDroppedLeavingTheFiveInOrder) {
  EXPECT_EQ(buffers_.region(), region_.data());
  EXPECT_EQ(buffers_.FrameRoom(), 5) << "before any frame: room for five of the largest";
  for (uint8_t tag = 1; tag <= 5; ++tag) EXPECT_TRUE(Queue(tag, kMaxFrameDataBytes));
  EXPECT_FALSE(Queue(6, 0));
  EXPECT_EQ(buffers_.QueuedCount(), 5);
  EXPECT_EQ(buffers_.FrameRoom(), 0);
  for (uint8_t tag = 1; tag <= 5; ++tag) ExpectTaken(tag, kMaxFrameDataBytes);
  size_t length = 99;
  EXPECT_FALSE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(ChannelBuffersTest, SmallFramesFillTheRecordsAndWrapAroundTheRegionWhole) {
  // As many as there are records, then one more is dropped.
  for (int k = 0; k < kMaxQueuedFrames; ++k) ASSERT_TRUE(Queue(static_cast<uint8_t>(k), 100)) << k;
  EXPECT_FALSE(Queue(0xAA, 100));
  EXPECT_EQ(buffers_.FrameRoom(), 0);
  for (int k = 0; k < kMaxQueuedFrames; ++k) ExpectTaken(static_cast<uint8_t>(k), 100);
  // Frames of sizes that do not divide the region, queued and taken in step, cross its
  // end many times; each comes out whole and in turn.
  const size_t sizes[] = {70'001, 123'457, 1, 393'190, 0, 31'337};
  int queued = 0, taken = 0;
  for (int round = 0; round < 60; ++round) {
    const size_t size = sizes[round % 6];
    if (Queue(static_cast<uint8_t>(round), size)) ++queued;
    if (round % 3 == 2) {
      while (taken < queued) {
        ExpectTaken(static_cast<uint8_t>(taken), sizes[taken % 6]);
        ++taken;
      }
    }
  }
  EXPECT_EQ(queued, 60) << "the region never held more than three of these at once";
  EXPECT_EQ(buffers_.QueuedCount(), 0);
}

TEST_F(ChannelBuffersTest, RoomIsReservedForTwiceTheLargestFrameOfTheRecording) {
  struct Case {
    size_t largest;
    size_t reserve;
  };
  const Case cases[] = {
      {0, kMinFrameReserveBytes},                  // only empty frames so far
      {5'000, kMinFrameReserveBytes},              // small frames: the floor
      {40'000, 2 * 40'000 + kFragmentHeaderBytes},  // a D1 key frame
      {kMaxFrameDataBytes, kFrameBufferBytes},     // never beyond the largest there can be
  };
  for (const Case& c : cases) {
    buffers_.Flush();
    buffers_.ForgetFrameSizes();
    EXPECT_EQ(buffers_.FrameReserve(), kFrameBufferBytes) << "nothing known of the recording";
    ASSERT_TRUE(Queue(1, c.largest));
    ASSERT_TRUE(Queue(2, c.largest / 2));
    EXPECT_EQ(buffers_.FrameReserve(), c.reserve) << c.largest;
    const size_t free = kChannelRegionBytes - 2 * kFragmentHeaderBytes - c.largest - c.largest / 2;
    EXPECT_EQ(buffers_.FrameRoom(),
              static_cast<int>(std::min<size_t>(free / c.reserve, kMaxQueuedFrames - 2)))
        << c.largest;
  }
  // Every frame asked for within the room fits, even were each as large as the reserve.
  buffers_.Flush();
  const int room = buffers_.FrameRoom();
  const size_t each = buffers_.FrameReserve() - kFragmentHeaderBytes;
  for (int k = 0; k < room; ++k) EXPECT_TRUE(Queue(static_cast<uint8_t>(k), each)) << k;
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

TEST_F(ChannelBuffersTest, TakenFrameIsFollowedByTwelveZeroBytesAndItsRoomIsFreeAgain) {
  ASSERT_TRUE(Queue(7, 1000));
  const int roomWithOne = buffers_.FrameRoom();
  size_t length = 0;
  ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
  ASSERT_EQ(length, 1000u);
  for (size_t i = 0; i < kDecoderPaddingBytes; ++i) EXPECT_EQ(working_[1000 + i], 0) << i;
  EXPECT_EQ(working_[1000 + kDecoderPaddingBytes], 0xEE) << "nothing written past the padding";
  EXPECT_GE(buffers_.FrameRoom(), roomWithOne);
  EXPECT_EQ(buffers_.FrameRoom(),
            std::min<int>(kMaxQueuedFrames, kChannelRegionBytes / kMinFrameReserveBytes))
      << "the whole region free again";
  // A working buffer too small for the frame gets what fits, and still its padding.
  ASSERT_TRUE(Queue(8, 1000));
  std::vector<uint8_t> small(500 + kDecoderPaddingBytes, 0xEE);
  ASSERT_TRUE(buffers_.TakeFrame(small.data(), small.size(), &length));
  EXPECT_EQ(length, 500u);
  EXPECT_EQ(small[499], 8);
  EXPECT_EQ(small[500], 0);
}

TEST_F(ChannelBuffersTest, LargestFrameFitsAndLargerIsRefused) {
  EXPECT_TRUE(Queue(1, kMaxFrameDataBytes));
  EXPECT_FALSE(Queue(2, kMaxFrameDataBytes + 1));
  ExpectTaken(1, kMaxFrameDataBytes);
}

TEST_F(ChannelBuffersTest, EmptyFrameIsQueuedAndTakenWithLengthZero) {
  ASSERT_TRUE(Queue(3, 0));
  size_t length = 5;
  ASSERT_TRUE(buffers_.TakeFrame(working_.data(), working_.size(), &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(ChannelBuffersTest, FlushDropsEveryQueuedFrameAndFreesTheirRoom) {
  ASSERT_TRUE(Queue(1, 10));
  ASSERT_TRUE(Queue(2, 300'000));
  ASSERT_TRUE(Queue(3, 10));
  buffers_.Flush();
  EXPECT_EQ(buffers_.QueuedCount(), 0);
  // The recording's frame sizes are still known: room for five of its largest.
  EXPECT_EQ(buffers_.FrameReserve(), kFrameBufferBytes);
  EXPECT_EQ(buffers_.FrameRoom(), 5);
  ASSERT_TRUE(Queue(4, 20));
  ExpectTaken(4, 20);
}

TEST_F(ChannelBuffersTest, WorkerAndDecoderThreadsNeverLoseOrTearAFrame) {
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread decoder([&] {
    std::vector<uint8_t> working(kWorkingBufferBytes);
    size_t length = 0;
    uint8_t expected = 0;
    while (!done.load() || buffers_.QueuedCount() > 0) {
      if (buffers_.TakeFrame(working.data(), working.size(), &length)) {
        // Lengths vary so that frames straddle the region's end.
        if (length != 64 + working[0] * 97u || working[0] != working[length - 1]) {
          ADD_FAILURE() << "torn frame";
        }
        if (working[0] != expected) ADD_FAILURE() << "out of turn";
        expected = static_cast<uint8_t>(working[0] + 1);
        ++taken;
      }
    }
  });
  int queued = 0;
  uint8_t tag = 0;
  for (int i = 0; i < 20000; ++i) {
    if (Queue(tag, 64 + tag * 97u)) {
      ++queued;
      ++tag;
    }
  }
  done = true;
  decoder.join();
  EXPECT_EQ(taken.load(), queued);
  EXPECT_EQ(buffers_.QueuedCount(), 0);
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
