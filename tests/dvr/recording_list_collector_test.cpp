/*
 * Feeds list blocks to the collector and checks where their entries land in the caller's buffer
 * and when the list counts as complete. Begin opens a request for one slot, Feed stores, completes
 * or drops a block, and Cancel ends the request. Block makes well-formed messages through the real
 * builder, and the fixture fills the shared buffer with 0xEE so that untouched entries can be told
 * apart.
 */
#include "dvr/recording_list_collector.h"

#include <gtest/gtest.h>

#include "dvr/message_types.h"
#include "dvr/query_messages.h"

namespace strova::dvr {
namespace {

// Entry e of the list is 13 bytes of (e & 0xff), so misplaced entries show.
std::vector<uint8_t> Block(uint8_t slot, uint32_t total, uint16_t block, uint16_t count,
                           uint32_t result = 0) {
  // The entry number runs across the whole list: the first entry of block 2 is 75 × 2 + 0 = 150,
  // so its 13 bytes are all 150. Values above 255 wrap.
  std::vector<uint8_t> entries;
  for (uint32_t e = 0; e < count; ++e) {
    entries.insert(entries.end(), kRecordingEntryBytes,
                   static_cast<uint8_t>(kEntriesPerListBlock * block + e));
  }
  std::vector<uint8_t> message(kListBlockHeaderBytes + entries.size());
  // The builder must fill the message exactly, or the tests below would feed something other than
  // a well-formed block.
  EXPECT_EQ(BuildListBlock({slot, result, total, block, 0}, entries, message), message.size());
  return message;
}

class RecordingListCollectorTest : public ::testing::Test {
 protected:
  // One buffer of about 2 MB serves the whole suite. GoogleTest runs this before it constructs the
  // first fixture, which matters because collector_ is initialised from *buffer_.
  static void SetUpTestSuite() { buffer_ = new std::vector<uint8_t>(kRecordingListBufferBytes); }
  static void TearDownTestSuite() { delete buffer_; }
  // The buffer outlives each test, so it is refilled here to keep one test's entries out of the
  // next.
  void SetUp() override { std::fill(buffer_->begin(), buffer_->end(), 0xEE); }

  // Reads only the first of an entry's 13 bytes, which is enough to tell whose entry lies there.
  uint8_t EntryByte(uint32_t entry) const { return (*buffer_)[kRecordingEntryBytes * entry]; }

  static std::vector<uint8_t>* buffer_;
  RecordingListCollector collector_{*buffer_};
};

std::vector<uint8_t>* RecordingListCollectorTest::buffer_ = nullptr;

TEST_F(RecordingListCollectorTest, BlocksInOrderCompleteTheList) {
  collector_.Begin(3);
  EXPECT_EQ(EntryByte(0), 0);  // Begin clears the first four bytes
  EXPECT_EQ(collector_.Feed(Block(3, 160, 0, 75)).outcome, ListBlockOutcome::kStored);
  EXPECT_EQ(collector_.Feed(Block(3, 160, 1, 75)).outcome, ListBlockOutcome::kStored);
  const std::vector<uint8_t> last = Block(3, 160, 2, 10);
  const ListBlockResult result = collector_.Feed(last);
  ASSERT_EQ(result.outcome, ListBlockOutcome::kCompleted);
  EXPECT_EQ(result.slot, 3);
  ASSERT_EQ(result.completion.size(), 15u);
  EXPECT_TRUE(std::equal(result.completion.begin(), result.completion.end(), last.begin()));
  const auto header = ParseListCompletion(result.completion);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->total_entries, 160u);
  // The entries checked are the first and last of each block, where a wrong block offset would
  // show.
  for (uint32_t e : {0u, 74u, 75u, 149u, 150u, 159u}) EXPECT_EQ(EntryByte(e), e & 0xff) << e;
  EXPECT_EQ(EntryByte(160), 0xEE);
  EXPECT_FALSE(collector_.running());
}

TEST_F(RecordingListCollectorTest, LastBlockFirstCompletesEarly) {
  collector_.Begin(1);
  // Only the block's own numbers decide: 75 × 2 + 10 = 160 equals the total, although blocks 0 and
  // 1 have not arrived.
  EXPECT_EQ(collector_.Feed(Block(1, 160, 2, 10)).outcome, ListBlockOutcome::kCompleted);
  EXPECT_EQ(EntryByte(150), 150);
  EXPECT_EQ(EntryByte(75), 0xEE);  // not there yet
  // Blocks after completion are dropped: the requester may be copying the entries.
  EXPECT_EQ(collector_.Feed(Block(1, 160, 1, 75)).outcome, ListBlockOutcome::kDropped);
  EXPECT_EQ(EntryByte(75), 0xEE);
}

TEST_F(RecordingListCollectorTest, CompletionNeedsSeventyFiveBPlusKToEqualTheTotal) {
  collector_.Begin(0);
  // 75 × 2 + 10 is 160, one short of 161, so the block is stored and the request stays open.
  EXPECT_EQ(collector_.Feed(Block(0, 161, 2, 10)).outcome, ListBlockOutcome::kStored);
  EXPECT_EQ(collector_.Feed(Block(0, 0, 0, 0)).outcome, ListBlockOutcome::kCompleted);  // empty
}

TEST_F(RecordingListCollectorTest, DropsBlocksOfOtherRequestsAndMalformedOnes) {
  EXPECT_EQ(collector_.Feed(Block(2, 10, 0, 10)).outcome,
            ListBlockOutcome::kDropped);  // none running
  collector_.Begin(2);
  EXPECT_EQ(collector_.Feed(Block(5, 10, 0, 10)).outcome, ListBlockOutcome::kDropped);
  std::vector<uint8_t> short_block = Block(2, 10, 0, 10);
  // The header still announces 10 entries, 130 bytes, so a message one byte shorter or longer
  // contradicts it and is refused.
  short_block.pop_back();
  EXPECT_EQ(collector_.Feed(short_block).outcome, ListBlockOutcome::kDropped);
  std::vector<uint8_t> long_block = Block(2, 10, 0, 10);
  long_block.push_back(0);
  EXPECT_EQ(collector_.Feed(long_block).outcome, ListBlockOutcome::kDropped);
  // Entry 1 starts at byte 13, beyond the four bytes that Begin clears, so 0xEE proves that no
  // dropped block was written.
  EXPECT_EQ(EntryByte(1), 0xEE);
  collector_.Cancel();
  EXPECT_EQ(collector_.Feed(Block(2, 10, 0, 10)).outcome, ListBlockOutcome::kDropped);
  collector_.Begin(2);
  EXPECT_EQ(collector_.Feed(Block(2, 10, 0, 10)).outcome, ListBlockOutcome::kCompleted);
}

TEST_F(RecordingListCollectorTest, NothingPastTheBuffer) {
  collector_.Begin(4);
  // Block 2150 holds room for 69 entries: 975 × 2150 + 13 × 69 = 2,097,147 bytes.
  const uint32_t total = 2150 * 75 + 69;
  const ListBlockResult fits = collector_.Feed(Block(4, total, 2150, 69));
  EXPECT_EQ(fits.outcome, ListBlockOutcome::kCompleted);
  // The block before completed the request, so a new Begin is needed; otherwise the next block
  // would be dropped for that reason and not for its size.
  collector_.Begin(4);
  // The count matches the total here, so only the end of the buffer can refuse it: 975 × 2150 + 13
  // × 70 = 2,097,160 bytes.
  EXPECT_EQ(collector_.Feed(Block(4, total + 1, 2150, 70)).outcome, ListBlockOutcome::kDropped);
  // An empty block beyond the buffer cannot complete either.
  EXPECT_EQ(collector_.Feed(Block(4, 2152 * 75, 2152, 0)).outcome, ListBlockOutcome::kDropped);
  // The highest block number that fits 16 bits: its entries would start at byte 975 × 65535 =
  // 63,896,625.
  EXPECT_EQ(collector_.Feed(Block(4, 65535u * 75 + 75, 65535, 75)).outcome,
            ListBlockOutcome::kDropped);
  // A dropped block does not end the request; it goes on waiting for a valid one.
  EXPECT_TRUE(collector_.running());
}

TEST(RecordingListCollector, ABlockCarriesTheDvrsResultCode) {
  std::vector<uint8_t> buffer(64);
  // An empty list stores no entries, so 64 bytes are enough. The list completes even with a
  // non-zero result code, which is left for the requester to read.
  RecordingListCollector collector(buffer);
  collector.Begin(7);
  const std::vector<uint8_t> block = Block(7, 0, 0, 0, 5);
  const ListBlockResult result = collector.Feed(block);
  ASSERT_EQ(result.outcome, ListBlockOutcome::kCompleted);
  EXPECT_EQ(ParseListCompletion(result.completion)->result_code, 5u);
}

}  // namespace
}  // namespace strova::dvr
