/*
 * Feeds hand-made video fragments to a frame assembler and checks what comes out: the outcome of a
 * fragment, the finished record and the credit, which is the number of requested frames still
 * awaited. Fragments cuts a generated frame into messages, FeedAll passes them on in order, and
 * ExpectRecord generates the frame again to compare it with the record. Credit has to be granted
 * with OnFramesRequested before a frame can be delivered. A delivered or broken frame uses up one
 * credit, however many of its fragments go wrong, while malformed messages use none. Times are
 * passed in as plain milliseconds, so nothing here waits.
 */
#include "dvr/frame_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "dvr/video_messages.h"

namespace strova::dvr {
namespace {

using Fragment = std::vector<uint8_t>;

// Describes one frame and how it is cut up. Piece must be above 0, or Fragments would not get past
// the first byte of a frame with data, and piece plus the 20 header bytes must fit the 16-bit
// length field.
struct FrameShape {
  uint8_t channel = 0;
  uint64_t frame_number = 1;
  uint32_t frame_length = 0;
  uint16_t marker = 0;
  size_t piece = 1000;  // data bytes per fragment
  uint8_t seed = 0;     // first data byte
};

std::vector<uint8_t> FrameData(const FrameShape& shape) {
  std::vector<uint8_t> data(shape.frame_length);
  // Bytes go up by 7 and wrap at 256. Pieces of 1000 bytes therefore begin with different values:
  // with seed 0 the second starts at 7000 mod 256 = 88, so a piece copied to the wrong place
  // shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(shape.seed + i * 7);
  return data;
}

std::vector<Fragment> Fragments(const FrameShape& shape) {
  const std::vector<uint8_t> data = FrameData(shape);
  std::vector<Fragment> fragments;
  size_t offset = 0;
  uint16_t number = 0;
  // The body runs before the test so that a frame of length 0 still yields one fragment, a bare
  // header. A frame of 2500 bytes with pieces of 1000 gives 1000, 1000 and 500, numbered 0, 1 and
  // 2.
  do {
    const size_t length = std::min(shape.piece, data.size() - offset);
    FragmentHeader header{static_cast<uint16_t>(kFragmentHeaderBytes + length),
                          shape.channel,
                          shape.frame_number,
                          shape.frame_length,
                          shape.marker,
                          number++};
    const auto bytes = BuildFragmentHeader(header);
    Fragment fragment(bytes.begin(), bytes.end());
    fragment.insert(fragment.end(), data.begin() + offset, data.begin() + offset + length);
    fragments.push_back(std::move(fragment));
    offset += length;
  } while (offset < data.size());
  return fragments;
}

class FrameAssemblerTest : public ::testing::Test {
 protected:
  // The area is exactly as large as the assembler asks, so that ASan sees any overrun.
  FrameAssemblerTest() : area_(kAssemblyAreaBytes, 0xAA), assembler_(area_, 1000) {}

  // Returns just the last result, so a test that cares about an earlier outcome has to call Feed
  // itself.
  FragmentResult FeedAll(const std::vector<Fragment>& fragments, uint32_t now = 2000) {
    FragmentResult last;
    for (const Fragment& fragment : fragments) last = assembler_.Feed(fragment, now);
    return last;
  }

  // An ASSERT that fails in here leaves this helper but not the test that called it, so the lines
  // after the call still run.
  void ExpectRecord(const FragmentResult& result, const FrameShape& shape) {
    ASSERT_EQ(result.outcome, FragmentOutcome::kComplete);
    EXPECT_EQ(result.channel, shape.channel);
    EXPECT_EQ(result.frame_number, shape.frame_number);
    ASSERT_EQ(result.record.size(), kFragmentHeaderBytes + shape.frame_length);
    // The record starts with the header of the first fragment, unchanged. Its length field thus
    // still gives the size of that fragment and not of the whole record: for 2500 bytes in pieces
    // of 1000 it says 1020.
    const auto header = ParseFragmentHeader(Fragments(shape).front());
    ASSERT_TRUE(header);
    const auto expected_header = BuildFragmentHeader(*header);
    EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), result.record.begin()));
    const std::vector<uint8_t> data = FrameData(shape);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), result.record.begin() + kFragmentHeaderBytes));
    // Looks past the end of the record on purpose: the assembler has to put kFramePaddingBytes
    // zeros behind the data. The area starts out filled with 0xAA, so zeros found here were
    // written and not left over.
    const uint8_t* padding = result.record.data() + result.record.size();
    EXPECT_TRUE(
        std::all_of(padding, padding + kFramePaddingBytes, [](uint8_t b) { return b == 0; }));
  }

  // Must stay declared before assembler_, because members are initialised in this order and the
  // assembler is constructed on this area.
  std::vector<uint8_t> area_;
  FrameAssembler assembler_;
};

TEST_F(FrameAssemblerTest, AssemblesFragmentsInOrder) {
  const FrameShape shape{2, 41, 2500, 0, 1000, 3};
  assembler_.OnFramesRequested(1, 1500);
  const std::vector<Fragment> fragments = Fragments(shape);
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(assembler_.Feed(fragments[0], 1600).outcome, FragmentOutcome::kPending);
  EXPECT_EQ(assembler_.Feed(fragments[1], 1600).outcome, FragmentOutcome::kPending);
  const FragmentResult result = assembler_.Feed(fragments[2], 1700);
  ExpectRecord(result, shape);
  EXPECT_EQ(result.kind, FrameKind::kOrdinary);
  EXPECT_EQ(assembler_.credit(), 0);
  // The time comes from the latest fragment, 1700, and not from the request at 1500 or the start
  // of the frame at 1600.
  EXPECT_EQ(assembler_.last_video_time(), 1700u);
}

TEST_F(FrameAssemblerTest, CompleteFrameWithoutCreditIsUnrequested) {
  const FrameShape shape{0, 5, 10};
  const FragmentResult result = FeedAll(Fragments(shape));
  // All the data arrived, but nobody had asked for the frame, so it is reported without a record
  // and the credit stays at 0.
  EXPECT_EQ(result.outcome, FragmentOutcome::kUnrequested);
  EXPECT_TRUE(result.record.empty());
  EXPECT_EQ(assembler_.credit(), 0);
}

// Each row: the fragment numbers fed, of one frame of five fragments, with credit 3 before.
TEST_F(FrameAssemblerTest, BrokenFramesCountOnceAgainstTheCredit) {
  struct Case {
    const char* name;
    std::vector<int> order;
    FragmentOutcome last;
    int32_t credit_after;
  };
  // The fragment that reveals the damage gives kBroken and takes the credit from 3 to 2; later
  // ones of that frame give kDropped and cost nothing. A lost last fragment reveals nothing by
  // itself, so that frame stays pending at credit 3. Fragment 0 sent twice merely starts the frame
  // again, whereas any other repeat is out of order.
  const Case cases[] = {
      {"whole", {0, 1, 2, 3, 4}, FragmentOutcome::kComplete, 2},
      {"first lost", {1, 2, 3, 4}, FragmentOutcome::kDropped, 2},
      {"middle lost", {0, 1, 3, 4}, FragmentOutcome::kDropped, 2},
      {"last lost", {0, 1, 2, 3}, FragmentOutcome::kPending, 3},
      {"swapped", {0, 2, 1, 3, 4}, FragmentOutcome::kDropped, 2},
      {"repeated", {0, 1, 1, 2, 3, 4}, FragmentOutcome::kDropped, 2},
      {"first repeated", {0, 0, 1, 2, 3, 4}, FragmentOutcome::kComplete, 2},
      {"only the second", {1}, FragmentOutcome::kBroken, 2},
  };
  for (const Case& c : cases) {
    // Each row gets its own assembler. The rows reuse frame 77 of channel 1, so a frame remembered
    // as broken in one row would otherwise affect the next.
    std::vector<uint8_t> area(kAssemblyAreaBytes);
    FrameAssembler assembler(area, 0);
    assembler.OnFramesRequested(3, 0);
    const FrameShape shape{1, 77, 4500, 0, 1000};
    const std::vector<Fragment> fragments = Fragments(shape);
    ASSERT_EQ(fragments.size(), 5u);
    FragmentResult result;
    for (int n : c.order) result = assembler.Feed(fragments[n], 10);
    EXPECT_EQ(result.outcome, c.last) << c.name;
    EXPECT_EQ(assembler.credit(), c.credit_after) << c.name;
  }
}

TEST_F(FrameAssemblerTest, TheFrameAfterABrokenOneStillCompletes) {
  assembler_.OnFramesRequested(2, 1000);
  std::vector<Fragment> first = Fragments({4, 10, 3000});
  // Fragment 2 now follows fragment 0. The gap costs one of the two credits and leaves one for the
  // frame after it.
  first.erase(first.begin() + 1);
  FeedAll(first);
  EXPECT_EQ(assembler_.credit(), 1);
  const FrameShape second{4, 11, 3000, 0, 1000, 9};
  ExpectRecord(FeedAll(Fragments(second)), second);
  EXPECT_EQ(assembler_.credit(), 0);
}

// Two channels send a frame of the same number: their fragments are never spliced.
TEST_F(FrameAssemblerTest, InterleavedChannelsAreNotSpliced) {
  assembler_.OnFramesRequested(2, 1000);
  // Number and length are the same in both frames, so the channel is what tells their fragments
  // apart. The different seeds make a byte from the wrong frame visible.
  const FrameShape a{0, 100, 3000, 0, 1000, 1};
  const FrameShape b{1, 100, 3000, 0, 1000, 2};
  const std::vector<Fragment> fa = Fragments(a);
  const std::vector<Fragment> fb = Fragments(b);
  std::vector<FragmentResult> results;
  // Results alternate: even indexes belong to a, odd ones to b. Index 2 is a's second fragment,
  // index 5 is b's last.
  for (size_t i = 0; i < fa.size(); ++i) {
    results.push_back(assembler_.Feed(fa[i], 1100));
    results.push_back(assembler_.Feed(fb[i], 1100));
  }
  // b's first fragment takes over the area; a's next fragment finds a gone and counts it
  // broken once, a's last one changes nothing; b completes.
  EXPECT_EQ(results[1].outcome, FragmentOutcome::kPending);
  EXPECT_EQ(results[2].outcome, FragmentOutcome::kBroken);
  EXPECT_EQ(results[4].outcome, FragmentOutcome::kDropped);
  ExpectRecord(results[5], b);
  EXPECT_EQ(assembler_.credit(), 0);

  // Then one after the other, both arrive whole.
  assembler_.OnFramesRequested(2, 1200);
  // Frame a was counted as broken above, yet the same number is accepted when its first fragment
  // comes again.
  ExpectRecord(FeedAll(fa), a);
  ExpectRecord(FeedAll(fb), b);
}

// A first fragment of another frame in the middle of one does not count the old one yet:
// with one frame asked for, the frame that does arrive whole is the one delivered.
TEST_F(FrameAssemblerTest, AFrameStartedOverAnotherTakesItsPlace) {
  assembler_.OnFramesRequested(1, 1000);
  const FrameShape stray{0, 50, 3000};
  const FrameShape wanted{0, 51, 3000, 0, 1000, 4};
  EXPECT_EQ(assembler_.Feed(Fragments(stray)[0], 1000).outcome, FragmentOutcome::kPending);
  ExpectRecord(FeedAll(Fragments(wanted)), wanted);
  EXPECT_EQ(assembler_.credit(), 0);
}

TEST_F(FrameAssemblerTest, SameNumberOtherFrameLengthIsAnotherFrame) {
  assembler_.OnFramesRequested(1, 1000);
  const std::vector<Fragment> longer = Fragments({3, 8, 3000});
  const std::vector<Fragment> shorter = Fragments({3, 8, 2000});
  assembler_.Feed(longer[0], 1000);
  // Channel, frame number and even the fragment number fit the frame in progress; the frame length
  // alone gives it away. Copying it would mix two frames, so it counts as broken.
  EXPECT_EQ(assembler_.Feed(shorter[1], 1000).outcome, FragmentOutcome::kBroken);
  EXPECT_EQ(assembler_.credit(), 0);
}

TEST_F(FrameAssemblerTest, MalformedFragmentsAreDroppedWithoutCountingAndStillTouchTheClock) {
  assembler_.OnFramesRequested(1, 1000);
  Fragment fragment = Fragments({0, 1, 10}).front();
  // The length field says 30 and the message has 31 bytes. A header that contradicts its message
  // cannot be trusted to name a frame, so no credit is taken, though the arrival still counts as a
  // sign of life.
  Fragment one_off = fragment;
  one_off.push_back(0);  // the length field is now one short
  EXPECT_EQ(assembler_.Feed(one_off, 5000).outcome, FragmentOutcome::kDropped);
  EXPECT_EQ(assembler_.last_video_time(), 5000u);
  EXPECT_EQ(assembler_.Feed(std::span(fragment).first(19), 5001).outcome,
            FragmentOutcome::kDropped);
  EXPECT_EQ(assembler_.credit(), 1);
}

TEST_F(FrameAssemblerTest, DataBeyondTheFrameLengthBreaksTheFrame) {
  assembler_.OnFramesRequested(3, 1000);
  // The first fragment alone carries more than the frame length.
  std::vector<Fragment> liar = Fragments({0, 1, 30, 0, 30});
  // Byte 12 is the low byte of the frame length. The frame now claims 10 bytes while the fragment
  // carries 30, and its own length field still matches, so the header parses and the check on the
  // data has to catch it.
  liar[0][12] = 10;
  EXPECT_EQ(assembler_.Feed(liar[0], 1000).outcome, FragmentOutcome::kBroken);
  EXPECT_EQ(assembler_.credit(), 2);
  // A later fragment would run past the frame length.
  std::vector<Fragment> fragments = Fragments({0, 2, 1500, 0, 1000});
  std::vector<Fragment> bigger = Fragments({0, 2, 2500, 0, 1000});
  Fragment overrun = bigger[1];  // 1000 bytes of data where only 500 remain
  // Gives the fragment the frame length 1500 in place of 2500, so that it passes as part of the
  // frame in progress. Two bytes are enough, since the upper two are 0 for both lengths.
  overrun[12] = fragments[1][12];
  overrun[13] = fragments[1][13];
  EXPECT_EQ(assembler_.Feed(fragments[0], 1000).outcome, FragmentOutcome::kPending);
  EXPECT_EQ(assembler_.Feed(overrun, 1000).outcome, FragmentOutcome::kBroken);
  EXPECT_EQ(assembler_.credit(), 1);
  // The proper second fragment comes too late: its frame has already been given up and counted.
  EXPECT_EQ(assembler_.Feed(fragments[1], 1000).outcome, FragmentOutcome::kDropped);
}

TEST_F(FrameAssemblerTest, LongestFrameFitsOneMoreByteDoesNot) {
  // Pieces of 65000 bytes keep the number of fragments small and still fit the 16-bit length
  // field, 65020 with the header.
  const FrameShape longest{6, 9, kMaxFrameLength, 0, 65000, 5};
  assembler_.OnFramesRequested(2, 1000);
  ExpectRecord(FeedAll(Fragments(longest)), longest);
  EXPECT_EQ(area_.size(), kFrameRecordBytes + kFramePaddingBytes);

  const std::vector<Fragment> too_long = Fragments({6, 10, kMaxFrameLength + 1, 0, 65000});
  // The announced length is enough to refuse the frame at its first fragment, long before the data
  // would overrun the area.
  EXPECT_EQ(assembler_.Feed(too_long[0], 1000).outcome, FragmentOutcome::kBroken);
  EXPECT_EQ(assembler_.credit(), 0);
  for (size_t i = 1; i < too_long.size(); ++i) {
    EXPECT_EQ(assembler_.Feed(too_long[i], 1000).outcome, FragmentOutcome::kDropped);
  }
  // A frame length near 2^32 cannot wrap the checks.
  Fragment huge = Fragments({6, 11, 10}).front();
  // All four bytes of the frame length become 0xff. Adding the 20 header bytes in 32 bits would
  // give 19, which looks small enough to fit.
  huge[12] = huge[13] = huge[14] = huge[15] = 0xff;
  assembler_.OnFramesRequested(1, 1000);
  EXPECT_EQ(assembler_.Feed(huge, 1000).outcome, FragmentOutcome::kBroken);
}

TEST_F(FrameAssemblerTest, MarkersClassifyTheFrame) {
  struct Case {
    uint32_t frame_length;
    uint16_t marker;
    FrameKind kind;
  };
  const Case cases[] = {
      {0, kMarkerEndOfRecording, FrameKind::kEndOfRecording},
      {20, kMarkerEndOfRecording, FrameKind::kOrdinary},  // only frame length 0 ends it
      {0, kMarkerCountedNotShown, FrameKind::kCountedNotShown},
      {500, kMarkerCountedNotShown, FrameKind::kCountedNotShown},
      {0, 0, FrameKind::kOrdinary},
      {100, 0x8003, FrameKind::kOrdinary},
  };
  uint64_t number = 1;
  for (const Case& c : cases) {
    // One credit for each row, as each row delivers one frame. Frames of length 0 and frames not
    // to be shown use up credit like others, and their record holds at least the header.
    assembler_.OnFramesRequested(1, 1000);
    const FrameShape shape{7, number++, c.frame_length, c.marker};
    const FragmentResult result = FeedAll(Fragments(shape));
    ExpectRecord(result, shape);
    EXPECT_EQ(result.kind, c.kind) << c.frame_length << ' ' << c.marker;
  }
}

TEST_F(FrameAssemblerTest, CreditExpiresAfterThirtySecondsWithoutVideo) {
  const uint32_t start = 0xFFFF0000u;  // the clock wraps during the test
  assembler_.OnFramesRequested(2, start);
  // Exactly kFrameCreditTimeoutMs after the request the credit still stands; it takes one
  // millisecond more to lose it.
  assembler_.ExpireCredit(start + kFrameCreditTimeoutMs);
  EXPECT_EQ(assembler_.credit(), 2);
  // A fragment, even a malformed one, counts as video.
  Fragment malformed = Fragments({0, 1, 10}).back();
  malformed.pop_back();
  EXPECT_EQ(assembler_.Feed(malformed, start + 20000).outcome, FragmentOutcome::kDropped);
  // The wait is now counted from the malformed fragment at start + 20000. Counted from the
  // request, the credit would have run out by this time.
  assembler_.ExpireCredit(start + 20000 + kFrameCreditTimeoutMs);
  EXPECT_EQ(assembler_.credit(), 2);
  // Expiry clears the whole credit at once and does not count it down frame by frame.
  assembler_.ExpireCredit(start + 20000 + kFrameCreditTimeoutMs + 1);
  EXPECT_EQ(assembler_.credit(), 0);

  // With the credit back at 0 a new batch is asked for and arrives.
  assembler_.OnFramesRequested(1, start + 60000);
  const FrameShape shape{0, 2, 10};
  ExpectRecord(FeedAll(Fragments(shape), start + 60001), shape);
}

TEST_F(FrameAssemblerTest, CreditBookkeeping) {
  assembler_.OnFramesRequested(0, 4000);  // an empty batch still stamps the time
  EXPECT_EQ(assembler_.last_video_time(), 4000u);
  assembler_.OnFramesRequested(3, 4001);
  EXPECT_EQ(assembler_.credit(), 3);
  assembler_.ClearCredit();
  EXPECT_EQ(assembler_.credit(), 0);
  EXPECT_EQ(FeedAll(Fragments({0, 1, 10})).outcome, FragmentOutcome::kUnrequested);
  EXPECT_EQ(FeedAll(Fragments({0, 2, 10, 0, 5})).outcome, FragmentOutcome::kUnrequested);
  // The second of two fragments arrives alone, so its frame is broken. There is no credit left to
  // take, and going below 0 would swallow part of the next batch.
  EXPECT_EQ(assembler_.Feed(Fragments({0, 3, 10, 0, 5}).back(), 1).outcome,
            FragmentOutcome::kBroken);
  EXPECT_EQ(assembler_.credit(), 0);  // never below 0
}

TEST(FrameAssembler, SmallAreaLowersTheLongestFrame) {
  std::vector<uint8_t> area(100);
  FrameAssembler assembler(area, 0);
  // 68 of 100 bytes leaves 32 for what surrounds the data: the 20-byte header and the padding
  // behind the frame.
  EXPECT_EQ(assembler.max_frame_length(), 68u);
  assembler.OnFramesRequested(2, 0);
  EXPECT_EQ(assembler.Feed(Fragments({0, 1, 68}).front(), 0).outcome, FragmentOutcome::kComplete);
  EXPECT_EQ(assembler.Feed(Fragments({0, 2, 69}).front(), 0).outcome, FragmentOutcome::kBroken);

  // Ten bytes cannot hold even a header, so a frame without any data is dropped as well.
  // Constructing the assembler on such an area is allowed; it just delivers nothing.
  std::vector<uint8_t> tiny(10);
  FrameAssembler unusable(tiny, 0);
  unusable.OnFramesRequested(1, 0);
  EXPECT_EQ(unusable.Feed(Fragments({0, 1, 0}).front(), 0).outcome, FragmentOutcome::kDropped);
}

}  // namespace
}  // namespace strova::dvr
