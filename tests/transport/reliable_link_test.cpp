// The reliability layer alone: hand-made datagrams, and two links through the simulator.
#include "transport/reliable_link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "link_wire.h"
#include "link_world.h"
#include "transport/message_ids.h"
#include "transport/net_packet.h"

namespace strova::transport {
namespace {

using testing::LinkWorld;
using testing::MakeDatagram;
using testing::WireMessage;

constexpr uint64_t kT0 = LinkWorld::kStartUs;
// In microseconds, one second past the first minute, in which unreliable classes are sent as
// reliable ones. Tests that need truly unreliable traffic advance the clock by this much first.
constexpr uint64_t kAfterUpgradeWindow = 61'000'000;

// A test's own copy of a delivered message. The bytes are rounded up to whole ones, so the exact
// length is kept beside them in bits.
struct Taken {
  std::vector<uint8_t> data;
  uint32_t bits;
};

// Drains the link. TakeMessage hands its buffer over to the caller, so each one is copied and then
// given back with FreeMessageData. A second call returns just what became deliverable since the
// first.
std::vector<Taken> TakeAll(ReliableLink& link) {
  std::vector<Taken> all;
  uint8_t* data = nullptr;
  uint32_t bits = 0;
  while (link.TakeMessage(&data, &bits)) {
    all.push_back({std::vector<uint8_t>(data, data + BitsToBytes(bits)), bits});
    FreeMessageData(data);
  }
  return all;
}

// Tests give their messages distinct first bytes, so this list shows both which messages came out
// and in what order. It reads data[0], so a message must hold at least one byte.
std::vector<uint8_t> FirstBytes(const std::vector<Taken>& taken) {
  std::vector<uint8_t> firsts;
  for (const Taken& t : taken) firsts.push_back(t.data[0]);
  return firsts;
}

// Passes a datagram in with no sinks and a blank sender address. The result is ReceiveDatagram's
// own: false when the datagram is rejected as a whole.
bool Feed(ReliableLink& link, const std::vector<uint8_t>& datagram, uint64_t now) {
  return link.ReceiveDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), now,
                              nullptr, PeerAddress{});
}

// Builds a message of one byte. The message number and the ordering index are set independently,
// so a test can make streams that a well-behaved sender would not produce.
WireMessage Msg(uint32_t number, uint32_t reliability, uint8_t first, uint32_t orderingIndex = 0,
                uint32_t channel = 0) {
  WireMessage m;
  m.number = number;
  m.reliability = reliability;
  m.orderingIndex = orderingIndex;
  m.channel = channel;
  m.data = {first};
  return m;
}

// Copies each InternalMessage at the moment it is sent, so that a test can still read its
// priority, class and split fields after the link has moved on.
class RecordingSink : public NetEventSink {
 public:
  void OnMessageSent(const InternalMessage* m, uint32_t, const PeerAddress&, uint32_t,
                     uint32_t) override {
    sent.push_back(*m);
  }
  void OnAcknowledged(uint32_t number, const PeerAddress&, uint32_t) override {
    acknowledged.push_back(number);
  }
  std::vector<InternalMessage> sent;
  std::vector<uint32_t> acknowledged;
};

// --- Receiving hand-made datagrams ---

TEST(ReliableLinkReceiveTest, NumbersZeroTwoOneAreAllAcceptedAndADuplicateIsAckedAgain) {
  ReliableLink link;
  link.Reset(kT0);
  ASSERT_TRUE(Feed(link, MakeDatagram({Msg(0, kReliable, 20)}), kT0 + 1));
  ASSERT_TRUE(Feed(link, MakeDatagram({Msg(2, kReliable, 22)}), kT0 + 2));
  ASSERT_TRUE(Feed(link, MakeDatagram({Msg(1, kReliable, 21)}), kT0 + 3));
  // Plain reliable messages are not held for order: they come out as they arrived, 2 before 1.
  EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{20, 22, 21}));
  EXPECT_EQ(link.AckRangesWaiting(), 1u);  // 0..2 merged into one range
  // Update sends out the waiting acknowledgements, which empties the ranges. Without this step the
  // duplicate below could not be seen to queue a new one.
  link.Update(nullptr, 1492, kT0 + 10, 0, nullptr, PeerAddress{});
  EXPECT_EQ(link.AckRangesWaiting(), 0u);
  // A repeated number may mean that the sender missed the first acknowledgement. It must be
  // acknowledged again, or the sender would keep resending, but it must not be delivered again.
  ASSERT_TRUE(Feed(link, MakeDatagram({Msg(1, kReliable, 21)}), kT0 + 20));
  EXPECT_TRUE(TakeAll(link).empty());
  EXPECT_EQ(link.AckRangesWaiting(), 1u);
  EXPECT_EQ(link.statistics().duplicatesReceived, 1u);
}

TEST(ReliableLinkReceiveTest, OrderedMessagesWaitForTheirTurn) {
  ReliableLink link;
  link.Reset(kT0);
  Feed(link, MakeDatagram({Msg(0, kReliableOrdered, 31, 1), Msg(1, kReliableOrdered, 32, 2)}),
       kT0 + 1);
  EXPECT_TRUE(TakeAll(link).empty());
  // Ordering index 0 travels under message number 2. The index decides the turn, so its arrival
  // releases the held indices 1 and 2 behind it.
  Feed(link, MakeDatagram({Msg(2, kReliableOrdered, 30, 0)}), kT0 + 2);
  EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{30, 31, 32}));
}

TEST(ReliableLinkReceiveTest, StaleOrderedMessageIsDroppedNotKept) {
  ReliableLink link;
  link.Reset(kT0);
  Feed(link, MakeDatagram({Msg(0, kReliableOrdered, 30, 0), Msg(1, kReliableOrdered, 31, 1)}),
       kT0 + 1);
  EXPECT_EQ(TakeAll(link).size(), 2u);
  // A new number carrying an old ordering index (a peer that breaks the rules).
  Feed(link, MakeDatagram({Msg(2, kReliableOrdered, 99, 0)}), kT0 + 2);
  Feed(link, MakeDatagram({Msg(3, kReliableOrdered, 32, 2)}), kT0 + 3);
  EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{32}));
  // Nothing was ever held back: index 0 was behind the expected one and was dropped, and index 2
  // was exactly the one expected.
  EXPECT_EQ(link.statistics().outOfOrderReceived, 0u);
}

TEST(ReliableLinkReceiveTest, SequencedKeepsOnlyNewerIndices) {
  for (uint32_t reliability : {kUnreliableSequenced, kReliableSequenced}) {
    ReliableLink link;
    link.Reset(kT0);
    // A sequenced channel does not wait for indices 0 to 4. It takes 5 at once, after which 3 is
    // stale and 6 is newer.
    Feed(link, MakeDatagram({Msg(0, reliability, 5, 5)}), kT0 + 1);
    Feed(link, MakeDatagram({Msg(1, reliability, 3, 3)}), kT0 + 2);
    Feed(link, MakeDatagram({Msg(2, reliability, 6, 6)}), kT0 + 3);
    EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{5, 6})) << reliability;
  }
}

TEST(ReliableLinkReceiveTest, NumberFarAheadIsDroppedWithoutOpeningHoles) {
  ReliableLink link;
  link.Reset(kT0);
  // The next expected number is 0, so 1,000,001 lies one past the window of 1,000,000. Dropping it
  // must leave the expected number alone, which the delivery of 0 and 1 below confirms.
  Feed(link, MakeDatagram({Msg(1'000'001, kReliable, 50)}), kT0 + 1);
  EXPECT_TRUE(TakeAll(link).empty());
  Feed(link, MakeDatagram({Msg(0, kReliable, 51)}), kT0 + 2);
  Feed(link, MakeDatagram({Msg(1, kReliable, 52)}), kT0 + 3);
  EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{51, 52}));
  // 1,000,000 ahead is still inside the window.
  Feed(link, MakeDatagram({Msg(2 + 1'000'000, kReliable, 53)}), kT0 + 4);
  EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{53}));
}

TEST(ReliableLinkReceiveTest, BrokenAcknowledgementPartRejectsTheDatagram) {
  ReliableLink link;
  link.Reset(kT0);
  // The range runs from 5 down to 4, which is impossible. The whole datagram is refused, so the
  // valid message 0 that follows the range is not delivered either.
  EXPECT_FALSE(Feed(link, MakeDatagram({Msg(0, kReliable, 1)}, {{5, 4}}), kT0 + 1));
  EXPECT_TRUE(TakeAll(link).empty());
  std::vector<uint8_t> truncated = MakeDatagram({}, {{1, 9}});
  // In the layout written out below, the leading bit and the 32-bit field already take 33 bits.
  // Four bytes hold 32, so the data ends before the range count.
  truncated.resize(4);
  EXPECT_FALSE(Feed(link, truncated, kT0 + 2));
  // Acknowledgements only, ending right after the ranges (no hasTime bit at all).
  BitPacker ackOnly;
  ackOnly.WriteBit(true);
  ackOnly.WriteU32(0);
  // One range follows. It is written as a set flag and a single 32-bit number, in place of two
  // separate ends.
  ackOnly.WriteCompressedU16(1);
  ackOnly.WriteBit(true);
  ackOnly.WriteU32(0x01020304);  // 1 + 32 + 5 + 1 + 32 = 71 bits
  ackOnly.WriteBits(0, 1);       // pad to 72 bits: the reader sees a 0 hasTime bit
  EXPECT_TRUE(link.ReceiveDatagram(ackOnly.Data(), 9, kT0 + 3, nullptr, PeerAddress{}));
}

TEST(ReliableLinkReceiveTest, ClassFiveToSevenEndsTheMessagesButKeepsEarlierOnes) {
  ReliableLink link;
  link.Reset(kT0);
  WireMessage bad = Msg(1, 0, 99);
  bad.reliability = 6;
  WireMessage after = Msg(2, kReliable, 42);
  // The call still returns true, because the acknowledgement part was sound. Reading stops at the
  // unknown class 6, so message 41 before it is kept and message 42 after it is lost.
  EXPECT_TRUE(Feed(link, MakeDatagram({Msg(0, kReliable, 41), bad, after}), kT0 + 1));
  EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{41}));
}

TEST(ReliableLinkReceiveTest, HugeAcknowledgementRangeCostsOnlyTheWaitingMessages) {
  LinkWorld world;
  RecordingSink sink;
  world.a().sinks.push_back(&sink);
  const uint8_t data[4] = {60, 1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    world.linkA().Send(data, 32, 1, kReliable, 0, false, 1492, world.now());
  }
  // One Update sends all three small messages, which moves them to the list that waits for
  // acknowledgement.
  world.linkA().Update(nullptr, 1492, world.now() + 1, 0, &world.a().sinks, PeerAddress{});
  ASSERT_EQ(world.linkA().UnackedCount(), 3u);
  // This range names every 32-bit number, about 4.3 billion of them. The link has to walk its
  // three waiting messages and test them against the range; walking the range itself would take
  // far too long.
  const std::vector<uint8_t> ack = MakeDatagram({}, {{0, 0xFFFFFFFFu}});
  EXPECT_TRUE(world.linkA().ReceiveDatagram(ack.data(), static_cast<uint32_t>(ack.size()),
                                            world.now() + 2, &world.a().sinks, PeerAddress{}));
  EXPECT_EQ(world.linkA().UnackedCount(), 0u);
  // Each waiting message is reported once, in number order, and numbers that were never sent are
  // not reported.
  EXPECT_EQ(sink.acknowledged, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(world.linkA().OutgoingDataWaiting());
}

// --- Hardening of reassembly and ordering ---

WireMessage Chunk(uint32_t number, uint16_t id, uint32_t index, uint32_t count,
                  std::vector<uint8_t> data, uint32_t reliability = kReliable) {
  // Each chunk takes a message number of its own, while all chunks of one message share the split
  // id. The first byte 0 given here is replaced by the chunk's data below.
  WireMessage m = Msg(number, reliability, 0);
  m.split = true;
  m.splitId = id;
  m.splitIndex = index;
  m.splitCount = count;
  m.data = std::move(data);
  return m;
}

TEST(ReliableLinkHardeningTest, ChunksOutOfRangeOrDisagreeingAreIgnored) {
  ReliableLink link;
  link.Reset(kT0);
  uint32_t n = 0;
  Feed(link, MakeDatagram({Chunk(n++, 1, 0, 0, {1})}), kT0 + 1);             // count 0
  Feed(link, MakeDatagram({Chunk(n++, 2, 5, 5, {1})}), kT0 + 2);             // index = count
  Feed(link, MakeDatagram({Chunk(n++, 3, 0, 0xFFFFFFFF, {1})}), kT0 + 3);    // absurd count
  // This first chunk fixes the count of split 4 at 2. The next one claims 3 and is ignored without
  // spoiling the split, so chunk 1 of 2 still completes it as 7, 7, 9.
  Feed(link, MakeDatagram({Chunk(n++, 4, 0, 2, {7, 7})}), kT0 + 4);
  Feed(link, MakeDatagram({Chunk(n++, 4, 1, 3, {8})}), kT0 + 5);  // count disagrees
  EXPECT_TRUE(TakeAll(link).empty());
  Feed(link, MakeDatagram({Chunk(n++, 4, 1, 2, {9})}), kT0 + 6);
  const std::vector<Taken> taken = TakeAll(link);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].data, (std::vector<uint8_t>{7, 7, 9}));
  // The four are the zero count, the index equal to its count, the absurd count and the
  // disagreeing count.
  EXPECT_GE(link.statistics().droppedByLimits, 4u);
}

TEST(ReliableLinkHardeningTest, DataOverTheHoldLimitsIsRefusedUnacknowledgedAndTakenLater) {
  ReliableLink link;
  link.Reset(kT0);
  uint64_t t = kT0;
  // Ordered messages 1..5000 with 0 missing: only the limit is kept, the rest is refused.
  for (uint32_t index = 1; index <= 5000; ++index) {
    // The message numbers run from 0 to 4999 without a gap; just ordering index 0 is missing. So
    // it is the ordering hold that fills up here, not the window of message numbers.
    Feed(link, MakeDatagram({Msg(index - 1, kReliableOrdered, 1, index)}), ++t);
  }
  EXPECT_EQ(link.statistics().outOfOrderReceived, LinkLimits::kMaxOutOfOrderPerChannel);
  EXPECT_EQ(link.statistics().droppedByLimits, 5000u - LinkLimits::kMaxOutOfOrderPerChannel);
  // The expected index is always taken, and releases what was kept, in order.
  Feed(link, MakeDatagram({Msg(5000, kReliableOrdered, 1, 0)}), ++t);
  EXPECT_EQ(TakeAll(link).size(), 1u + LinkLimits::kMaxOutOfOrderPerChannel);
  // The refused ones were neither acknowledged nor marked as received: their resends arrive.
  for (uint32_t index = LinkLimits::kMaxOutOfOrderPerChannel + 1; index <= 5000; ++index) {
    // The resends carry first byte 2 where the first sending carried 1, so the last check can tell
    // that the delivered data came from them.
    Feed(link, MakeDatagram({Msg(index - 1, kReliableOrdered, 2, index)}), ++t);
  }
  const std::vector<Taken> late = TakeAll(link);
  // By now the expected index is one past the hold limit, so each resend is the one whose turn it
  // is and is delivered without being held.
  ASSERT_EQ(late.size(), 5000u - LinkLimits::kMaxOutOfOrderPerChannel);
  EXPECT_EQ(late.back().data[0], 2);
}

TEST(ReliableLinkHardeningTest, OpenSplitMessagesAreBounded) {
  ReliableLink link;
  link.Reset(kT0);
  uint32_t n = 0;
  uint64_t t = kT0;
  // Opens 44 more split messages than the limit allows, each with one chunk of 100. The surplus is
  // refused, and the splits already open stay as they are.
  for (uint32_t id = 0; id < LinkLimits::kMaxOpenSplits + 44; ++id) {
    Feed(link, MakeDatagram({Chunk(n++, static_cast<uint16_t>(id), 0, 100, {1, 2})}), ++t);
  }
  EXPECT_EQ(link.statistics().droppedByLimits, 44u);
  // Chunks of an admitted message always fit: the first one completes.
  for (uint32_t index = 1; index < 100; ++index) {
    Feed(link, MakeDatagram({Chunk(n++, 0, index, 100, {3})}), ++t);
  }
  const std::vector<Taken> taken = TakeAll(link);
  ASSERT_EQ(taken.size(), 1u);
  // Two bytes from chunk 0 and one from each of the 99 others.
  EXPECT_EQ(taken[0].data.size(), 2u + 99u);
}

TEST(ReliableLinkHardeningTest, ChannelFourOrMoreIsDropped) {
  ReliableLink link;
  link.Reset(kT0);
  // Channels 0 to 3 exist. The first two messages name channels 4 and 31 and are dropped one by
  // one; unlike an unknown class, they do not stop the reading, so the message on channel 3 gets
  // through.
  Feed(link, MakeDatagram({Msg(0, kReliableOrdered, 1, 0, 4), Msg(1, kReliableSequenced, 2, 0, 31),
                           Msg(2, kReliableOrdered, 3, 0, 3)}),
       kT0 + 1);
  EXPECT_EQ(FirstBytes(TakeAll(link)), (std::vector<uint8_t>{3}));
}

// --- Sending ---

TEST(ReliableLinkSendTest, SendNormalisesArguments) {
  LinkWorld world;
  RecordingSink sink;
  world.a().sinks.push_back(&sink);
  const uint8_t data[2] = {70, 71};
  // A message of zero bits is refused and leaves nothing in the queue, which is why two messages
  // are sent below and not three.
  EXPECT_FALSE(world.linkA().Send(data, 0, 0, kReliable, 0, false, 1492, world.now()));
  // Here priority 9 becomes 1 and channel 7 becomes 0. In the next call the unknown class 42
  // becomes kReliable.
  ASSERT_TRUE(world.linkA().Send(data, 16, 9, kReliableOrdered, 7, false, 1492, world.now()));
  ASSERT_TRUE(world.linkA().Send(data, 16, 0, 42, 0, false, 1492, world.now()));
  world.Step();
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0].priority, 0u);  // priority 0 goes first
  EXPECT_EQ(sink.sent[0].reliability, kReliable);
  EXPECT_EQ(sink.sent[1].priority, 1u);
  EXPECT_EQ(sink.sent[1].orderingChannel, 0u);
  EXPECT_EQ(sink.sent[1].reliability, kReliableOrdered);
}

TEST(ReliableLinkSendTest, UnreliableClassesTravelReliablyInTheFirstMinute) {
  LinkWorld world;
  RecordingSink sink;
  world.a().sinks.push_back(&sink);
  const uint8_t data[1] = {80};
  world.linkA().Send(data, 8, 1, kUnreliable, 0, false, 1492, world.now());
  world.linkA().Send(data, 8, 1, kUnreliableSequenced, 0, false, 1492, world.now());
  // The first two messages were handed in during the first minute and the third comes after it, so
  // just the third keeps its unreliable class.
  world.Advance(kAfterUpgradeWindow);
  world.linkA().Send(data, 8, 1, kUnreliable, 0, false, 1492, world.now());
  world.Step();
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[0].reliability, kReliable);
  EXPECT_EQ(sink.sent[1].reliability, kReliableOrdered);
  EXPECT_EQ(sink.sent[2].reliability, kUnreliable);
}

TEST(ReliableLinkSendTest, ThreeThousandBytesSplitInto1442_1442_116AndArriveInPlace) {
  LinkWorld world;
  RecordingSink sink;
  world.a().sinks.push_back(&sink);
  std::vector<uint8_t> big(3000);
  // The pattern repeats every 256 bytes. A chunk of 1442 bytes is not a multiple of that, so
  // chunks joined in the wrong order would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  big[0] = 90;
  const uint8_t before[1] = {89}, after[1] = {91};
  world.linkA().Send(before, 8, 1, kReliableOrdered, 0, false, 1492, world.now());
  world.linkA().Send(big.data(), 24000, 1, kReliableOrdered, 0, false, 1492, world.now());
  world.linkA().Send(after, 8, 1, kReliableOrdered, 0, false, 1492, world.now());
  world.RunForUs(5'000'000);
  std::vector<uint32_t> chunkBits;
  std::set<uint16_t> splitIds;
  for (const InternalMessage& m : sink.sent) {
    if (m.splitCount == 0) continue;
    EXPECT_EQ(m.splitCount, 3u);
    chunkBits.push_back(m.bitLength);
    splitIds.insert(m.splitId);
  }
  // A 1492-byte datagram leaves 1442 bytes for an ordered chunk, and 3000 - 2 * 1442 = 116 remain
  // for the last.
  EXPECT_EQ(chunkBits, (std::vector<uint32_t>{1442 * 8, 1442 * 8, 116 * 8}));
  EXPECT_EQ(splitIds.size(), 1u);
  const std::vector<Taken> taken = TakeAll(world.linkB());
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].data[0], 89);
  EXPECT_EQ(taken[1].data, big);
  EXPECT_EQ(taken[1].bits, 24000u);
  EXPECT_EQ(taken[2].data[0], 91);
  // A plain reliable chunk gives up 45 bytes of the datagram and an ordered one 50: 1492 - 45 =
  // 1447 and 1200 - 50 = 1150.
  EXPECT_EQ(ReliableLink::ChunkBytes(1492, kReliable), 1447u);
  EXPECT_EQ(ReliableLink::ChunkBytes(1200, kReliableOrdered), 1150u);
}

TEST(ReliableLinkSendTest, SplitProgressIsReportedEveryNChunks) {
  LinkWorld world;
  world.linkB().set_split_progress_interval(2);
  std::vector<uint8_t> big(1442 * 4 + 10, 0x33);
  big[0] = 95;
  world.linkA().Send(big.data(), static_cast<uint32_t>(big.size() * 8), 1, kReliableOrdered, 0,
                     false, 1492, world.now());
  world.RunForUs(10'000'000);
  const std::vector<Taken> taken = TakeAll(world.linkB());
  // 5 chunks: progress at 2 and 4 chunks held, then the message.
  ASSERT_EQ(taken.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t>& p = taken[i].data;
    // A progress message is one identifier byte, three 32-bit numbers (12 bytes) and then the
    // contents of the first chunk, so those contents start at offset 13.
    ASSERT_EQ(p.size(), 13u + 1442u);
    EXPECT_EQ(p[0], MSG_SPLIT_PROGRESS);
    BitPacker reader(p.data() + 1, 12);
    uint32_t held = 0, count = 0, firstBytes = 0;
    reader.ReadU32(&held);
    reader.ReadU32(&count);
    reader.ReadU32(&firstBytes);
    EXPECT_EQ(held, 2u * (i + 1));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(firstBytes, 1442u);
    EXPECT_EQ(p[13], 95);
  }
  EXPECT_EQ(taken[2].data, big);
}

// --- Pacing ---

TEST(ReliableLinkPacingTest, StartsAtHalfASecondPerFullDatagram) {
  LinkWorld world;
  PathConditions slow;
  slow.delayUs = 2'000'000;  // no acknowledgement comes back during the test
  world.SetBothPaths(slow);
  EXPECT_EQ(world.linkA().sendInterval(), 500'000u);
  // Two blocks of 1400 bytes do not fit into one datagram of 1492, so each message needs a sending
  // slot of its own.
  std::vector<uint8_t> full(1400, 1);
  for (int i = 0; i < 3; ++i) {
    world.linkA().Send(full.data(), 1400 * 8, 1, kReliable, 0, false, 1492, world.now());
  }
  // Slots fall at about 0, 0.5 and 1.0 s. Stopping at 1.4 s keeps the one at 1.5 s out of the
  // count.
  world.RunForUs(1'400'000);
  // The third slot goes to the first resend (due after 1 s without a delay sample).
  ASSERT_EQ(world.a().sendTimes.size(), 3u);
  // The grid is anchored at the reset time; the first datagram left 1 us after it.
  EXPECT_NEAR(double(world.a().sendTimes[1] - world.a().sendTimes[0]), 500'000, 1);
  EXPECT_EQ(world.a().sendTimes[2] - world.a().sendTimes[1], 500'000u);
}

// All three values are in microseconds. The interval is checked against a range because the
// measured delay may come out slightly longer than the path's own.
struct FirstAckCase {
  uint64_t roundTripUs;
  uint64_t minInterval;
  uint64_t maxInterval;
};

TEST(ReliableLinkPacingTest, FirstAcknowledgementDelaySetsTheInterval) {
  // A delay of 5 ms is raised to the 10 ms floor, 800 ms is cut to the 500 ms ceiling, and 40 ms
  // is taken as it is, with 1 ms of slack for the measurement.
  const FirstAckCase cases[] = {
      {5'000, 10'000, 10'000},
      {800'000, 500'000, 500'000},
      {40'000, 40'000, 41'000},
  };
  for (const FirstAckCase& c : cases) {
    LinkWorld world;
    PathConditions path;
    path.delayUs = c.roundTripUs / 2;
    world.SetBothPaths(path);
    const uint8_t data[1] = {1};
    world.linkA().Send(data, 8, 1, kReliable, 0, false, 1492, world.now());
    world.RunForUs(c.roundTripUs + 10'000);
    EXPECT_EQ(world.linkA().UnackedCount(), 0u);
    EXPECT_GE(world.linkA().sendInterval(), c.minInterval) << c.roundTripUs;
    EXPECT_LE(world.linkA().sendInterval(), c.maxInterval) << c.roundTripUs;
    // The measured delay itself is not clamped: in the 800 ms case it stays above the 500 ms
    // interval derived from it.
    EXPECT_GE(world.linkA().lastRtt(), c.roundTripUs);
  }
}

TEST(ReliableLinkPacingTest, BandwidthLimitSpreadsDatagrams) {
  LinkWorld world;
  world.set_bandwidth_limit(1'000'000);  // 1 Mbit/s
  world.Advance(1);
  // A first acknowledgement of 10 ms makes pacing fast; the limit must then hold.
  PathConditions path;
  path.delayUs = 5'000;
  world.SetBothPaths(path);
  std::vector<uint8_t> block(1400, 2);
  // 200 blocks make 280,000 bytes, more than the limit lets through in the two seconds, so the
  // queue cannot run dry and hide the limit.
  for (int i = 0; i < 200; ++i) {
    world.linkA().Send(block.data(), 1400 * 8, 1, kReliable, 0, false, 1492, world.now());
  }
  const uint64_t start = world.now();
  world.RunForUs(2'000'000);
  // 2 s at 1 Mbit/s is about 250,000 bytes: about 180 datagrams of 1,400 bytes, not all 200.
  const uint64_t sent = world.a().datagrams;
  EXPECT_LT(sent, 200u);
  EXPECT_GT(sent, 100u);
  (void)start;
}

// --- Through the simulator under loss ---

TEST(ReliableLinkSimulationTest, ReliableUnorderedArrivesExactlyOnce) {
  LinkWorld world(7);
  PathConditions bad;
  bad.loss = 0.2;
  bad.duplicate = 0.1;
  bad.reorder = 0.2;
  bad.reorderDelayUs = 30'000;
  bad.delayUs = 10'000;
  bad.jitterUs = 8'000;
  world.SetBothPaths(bad);
  constexpr uint32_t kCount = 3000;
  uint32_t handed = 0;
  std::vector<int> seen(kCount, 0);
  uint32_t received = 0;
  while (received < kCount && world.now() < LinkWorld::kStartUs + 600'000'000) {
    // At most 64 messages are under way at a time, so the test feeds the link as deliveries free
    // places and does not queue all 3000 at once.
    while (handed < kCount && handed - received < 64) {
      std::vector<uint8_t> data(1 + (handed * 37) % 3000);
      std::memcpy(data.data(), &handed, std::min<size_t>(4, data.size()));
      // The length formula can give 1 to 3 bytes, too few for the index that identifies the
      // message on arrival, so short ones are padded to 4. Lengths above one chunk also exercise
      // splitting.
      if (data.size() < 4) data.resize(4);
      std::memcpy(data.data(), &handed, 4);
      world.linkA().Send(data.data(), static_cast<uint32_t>(data.size() * 8), 1, kReliable, 0,
                         false, 1492, world.now());
      ++handed;
    }
    world.Step();
    for (const Taken& t : TakeAll(world.linkB())) {
      uint32_t index = 0;
      std::memcpy(&index, t.data.data(), 4);
      ASSERT_LT(index, kCount);
      ++seen[index];
      ++received;
    }
  }
  // The loop counts arrivals, so a duplicate would bring it to kCount early. Some other index
  // would then still be at 0, and this check finds both.
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_GT(world.network().lost(), 0u);
  EXPECT_GT(world.linkB().statistics().duplicatesReceived, 0u);
}

TEST(ReliableLinkSimulationTest, SequencedDropsOnlyStaleMessages) {
  for (uint32_t reliability : {kUnreliableSequenced, kReliableSequenced}) {
    LinkWorld world(11);
    // Inside the first minute the unreliable sequenced class would travel as reliable ordered, and
    // no message would be dropped as stale.
    world.Advance(kAfterUpgradeWindow);
    PathConditions reorder;
    reorder.delayUs = 10'000;
    reorder.jitterUs = 5'000;
    reorder.reorder = 0.3;
    reorder.reorderDelayUs = 100'000;
    // The unreliable class gets no loss because the last message has to arrive for the check on
    // delivered.back(), and nothing would resend it.
    reorder.loss = reliability == kReliableSequenced ? 0.2 : 0.0;
    world.SetBothPaths(reorder);
    constexpr uint32_t kCount = 400;
    std::vector<uint32_t> delivered;
    for (uint32_t i = 0; i < kCount; ++i) {
      uint8_t data[4];
      std::memcpy(data, &i, 4);
      world.linkA().Send(data, 32, 1, reliability, 2, false, 1492, world.now());
      world.RunForUs(2'000);
      for (const Taken& t : TakeAll(world.linkB())) {
        uint32_t index = 0;
        std::memcpy(&index, t.data.data(), 4);
        delivered.push_back(index);
      }
    }
    world.RunForUs(5'000'000);
    for (const Taken& t : TakeAll(world.linkB())) {
      uint32_t index = 0;
      std::memcpy(&index, t.data.data(), 4);
      delivered.push_back(index);
    }
    ASSERT_FALSE(delivered.empty());
    for (size_t i = 1; i < delivered.size(); ++i) {
      // Gaps are allowed, since stale messages are dropped. The strict comparison rules out
      // repeats as well as steps backwards.
      ASSERT_LT(delivered[i - 1], delivered[i]) << "reliability " << reliability;
    }
    // The last message is never stale: it always arrives (when reliable, despite loss).
    EXPECT_EQ(delivered.back(), kCount - 1);
    EXPECT_LT(delivered.size(), kCount);  // the jitter did make some stale
    EXPECT_GT(delivered.size(), kCount / 4);
  }
}

TEST(ReliableLinkSimulationTest, UnreliableMessagesAreNeverResent) {
  LinkWorld world(13);
  world.Advance(kAfterUpgradeWindow);
  PathConditions lossy;
  lossy.loss = 0.5;
  lossy.delayUs = 5'000;
  world.SetBothPaths(lossy);
  constexpr uint32_t kCount = 500;
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint8_t data[2] = {120, static_cast<uint8_t>(i)};
    world.linkA().Send(data, 16, 1, kUnreliable, 0, false, 1492, world.now());
    // 600 ms is longer than the 500 ms starting interval, so each message leaves in a datagram of
    // its own and the datagram count below can equal kCount exactly.
    world.RunForUs(600'000);  // one datagram per pacing interval
  }
  world.RunForUs(5'000'000);
  const size_t delivered = TakeAll(world.linkB()).size();
  EXPECT_EQ(world.linkA().statistics().messagesResent, 0u);
  EXPECT_EQ(world.linkA().statistics().messagesSent, kCount);
  EXPECT_EQ(world.a().datagrams, kCount);
  // Unreliable messages do not wait for acknowledgement once they are sent, even though about half
  // were lost.
  EXPECT_EQ(world.linkA().UnackedCount(), 0u);
  // With half the datagrams lost, about 250 of 500 arrive. The bounds of 125 and 375 leave wide
  // room for chance.
  EXPECT_GT(delivered, kCount / 4);
  EXPECT_LT(delivered, kCount * 3 / 4);
}

TEST(ReliableLinkSimulationTest, UnreliableLifetimeDropsStaleUnsentMessages) {
  LinkWorld world(14);
  world.Advance(kAfterUpgradeWindow);
  world.linkA().set_unreliable_timeout_us(100'000);
  world.RunForUs(1'000);  // an idle pass: no pacing credit left from the long pause
  PathConditions slow;
  slow.delayUs = 1'000'000;
  world.SetBothPaths(slow);
  std::vector<uint8_t> full(1400, 3);
  for (int i = 0; i < 4; ++i) {
    world.linkA().Send(full.data(), 1400 * 8, 1, kUnreliable, 0, false, 1492, world.now());
  }
  world.RunForUs(3'000'000);
  // The first goes at once; the others wait 500 ms for pacing and are too old by then.
  EXPECT_EQ(world.linkA().statistics().messagesSent, 1u);
  // The expired messages have left the queue, so they no longer count as data waiting to go out.
  EXPECT_FALSE(world.linkA().OutgoingDataWaiting());
}

TEST(ReliableLinkSimulationTest, SilentPeerMakesTheLinkDeadAfterTheTimeout) {
  LinkWorld world;
  PathConditions gone;
  gone.loss = 1.0;
  world.SetBothPaths(gone);
  world.linkA().set_timeout_ms(3'000);
  const uint8_t data[1] = {1};
  // The time-out needs something to wait for: a reliable message whose acknowledgement cannot
  // come, as both directions lose everything.
  world.linkA().Send(data, 8, 1, kReliable, 0, false, 1492, world.now());
  const uint64_t start = world.now();
  while (!world.linkA().dead() && world.now() < start + 10'000'000) world.Step();
  EXPECT_TRUE(world.linkA().dead());
  EXPECT_GE(world.now() - start, 3'000'000u);
  // The 100 ms of slack allows for the clock moving in steps. The loop's own limit of 10 s ends
  // the test if the link never gives up.
  EXPECT_LE(world.now() - start, 3'100'000u);
}

}  // namespace
}  // namespace strova::transport
