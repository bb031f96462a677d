/*
 * Exercises the table that pairs replies with the requests waiting for them. A requester acquires
 * a slot for a message type and sub-code, awaits the reply and releases the slot, while Deliver,
 * usually called from a worker thread, hands a reply to the slot by index. The tests cover the
 * order in which slots are reused, the replies that are refused, and both sides running at once.
 * The fixture creates a fresh table for each test.
 */
#include "dvr/request_slots.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace strova::dvr {
namespace {

// On a little-endian machine the ip's bytes in memory are 7f 00 00 01, that is 127.0.0.1.
const WireAddress kDvr{0x0100007Fu, 9000};

// The length checks allow replies too short to hold a sub-code or slot. The length must be at
// least 1, because the type is written unconditionally.
std::vector<uint8_t> Reply(uint8_t type, uint8_t subCode, uint8_t slot, size_t length) {
  std::vector<uint8_t> m(length, 0xAB);
  m[0] = type;
  if (length > 1) m[1] = subCode;
  if (length > 2) m[2] = slot;
  return m;
}

class RequestSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(table_.Create()); }
  RequestSlotTable table_;
};

TEST_F(RequestSlotsTest, SlotsComeInOrderAndGoBackToTheEnd) {
  EXPECT_EQ(table_.FreeCount(), 32u);
  RequestSlot* first = table_.Acquire(189, 1);
  RequestSlot* second = table_.Acquire(189, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(second->index, 1u);
  table_.Release(first);
  // Slot 1 is still held, so 31 slots remain: 2 to 31 in order, then the returned slot 0.
  std::vector<uint32_t> order;
  while (RequestSlot* s = table_.Acquire(195, 7)) order.push_back(s->index);
  ASSERT_EQ(order.size(), 31u);
  EXPECT_EQ(order.front(), 2u);
  EXPECT_EQ(order.back(), 0u) << "the returned slot went to the end";
  EXPECT_EQ(table_.Acquire(195, 7), nullptr) << "all 32 in use";
}

TEST_F(RequestSlotsTest, ReplyIsDeliveredToItsSlotAndCopiedOut) {
  RequestSlot* slot = table_.Acquire(189, 1);
  const auto reply = Reply(189, 1, static_cast<uint8_t>(slot->index), 39);
  EXPECT_TRUE(table_.Deliver(slot->index, reply.data(), reply.size(), kDvr));
  ReceivedReply out;
  // The reply is already there, so a time-out of 0 is enough and the test does not wait.
  ASSERT_TRUE(table_.AwaitReply(slot, 0, &out));
  EXPECT_EQ(out.length, 39u);
  EXPECT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + out.length), reply);
  EXPECT_EQ(out.sender, kDvr);
  table_.Release(slot);
}

TEST_F(RequestSlotsTest, DeliveriesOutsideTheRulesAreDropped) {
  RequestSlot* slot = table_.Acquire(195, 11);
  const uint32_t i = slot->index;
  struct Case {
    uint32_t index;
    std::vector<uint8_t> message;
    const char* why;
  };
  // Each case spoils one thing in an otherwise acceptable delivery. Valid indices are 0 to 31, so
  // 32 is the first one outside.
  const Case cases[] = {
      {32, Reply(195, 11, 32, 11), "index 32"},
      {i, Reply(195, 11, 0, 513), "longer than the reply area"},
      {i, Reply(195, 7, 0, 11), "another sub-code"},
      {i, Reply(189, 11, 0, 11), "another type"},
      {i, Reply(195, 11, 0, 1), "no sub-code at all"},
      {5, Reply(195, 11, 5, 11), "a slot nobody waits on"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(table_.Deliver(c.index, c.message.data(), c.message.size(), kDvr)) << c.why;
  }
  ReceivedReply out;
  // The slot must still be without a reply; a time-out of 0 just looks.
  EXPECT_FALSE(table_.AwaitReply(slot, 0, &out)) << "nothing reached the requester";
  table_.Release(slot);
}

TEST_F(RequestSlotsTest, OnlyTheFirstReplyIsTakenAndALateReplyNeverReachesTheNextRequest) {
  // A logout times out; its slot is reused by a login; the logout's reply arrives late.
  RequestSlot* logout = table_.Acquire(189, 3);
  const uint32_t index = logout->index;
  ReceivedReply out;
  EXPECT_FALSE(table_.AwaitReply(logout, 1, &out));
  table_.Release(logout);
  const auto lateLogout = Reply(189, 3, static_cast<uint8_t>(index), 39);
  // The slot is free at this point, so the reply is refused because nobody waits on it.
  EXPECT_FALSE(table_.Deliver(index, lateLogout.data(), lateLogout.size(), kDvr));
  // Take every slot so that the login gets the same one again.
  std::vector<RequestSlot*> held;
  RequestSlot* login = nullptr;
  // Released slots go to the end of the queue, so the same index comes back only after the other
  // 31 have been taken.
  while (RequestSlot* s = table_.Acquire(189, 1)) {
    if (s->index == index) login = s;
    held.push_back(s);
  }
  ASSERT_NE(login, nullptr);
  // Now the slot is in use again and index and type both match. Only the sub-code, 3 against the
  // expected 1, keeps the logout's reply from the login.
  EXPECT_FALSE(table_.Deliver(index, lateLogout.data(), lateLogout.size(), kDvr));
  const auto loginReply = Reply(189, 1, static_cast<uint8_t>(index), 39);
  EXPECT_TRUE(table_.Deliver(index, loginReply.data(), loginReply.size(), kDvr));
  EXPECT_FALSE(table_.Deliver(index, loginReply.data(), loginReply.size(), kDvr)) << "second copy";
  ASSERT_TRUE(table_.AwaitReply(login, 0, &out));
  EXPECT_EQ(out.bytes[1], 1);
  for (RequestSlot* s : held) table_.Release(s);
}

TEST_F(RequestSlotsTest, ReplyFromTheWorkerThreadWakesTheWaiter) {
  // In a type 160 reply byte 1 holds the slot number and not a sub-code, so there is nothing to
  // compare it with.
  RequestSlot* slot = table_.Acquire(160, kAnySubCode);
  const auto reply = Reply(160, 0, 0, 155);
  // The delivery may come before or after the wait begins; both must work. The thread uses slot
  // and reply by reference, so it is joined before the slot is released.
  std::thread worker([&] { table_.Deliver(slot->index, reply.data(), reply.size(), kDvr); });
  ReceivedReply out;
  EXPECT_TRUE(table_.AwaitReply(slot, 10'000, &out));
  worker.join();
  EXPECT_EQ(out.length, 155u);
  table_.Release(slot);
}

TEST_F(RequestSlotsTest, ManyRequestersAndOneWorkerPairEveryReplyWithItsRequest) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    // Answers every armed slot with its own index in byte 3.
    while (!stop.load()) {
      for (uint32_t i = 0; i < kRequestSlotCount; ++i) {
        auto m = Reply(195, 11, static_cast<uint8_t>(i), 11);
        m[3] = static_cast<uint8_t>(i);
        table_.Deliver(i, m.data(), m.size(), kDvr);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> requesters;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    requesters.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        RequestSlot* s = table_.Acquire(195, 11);
        // Eight threads hold at most one slot each, so 32 slots should suffice. A skipped round
        // would show in the final count.
        if (s == nullptr) continue;
        ReceivedReply out;
        if (table_.AwaitReply(s, 10'000, &out) && out.bytes[3] == s->index) ++good;
        table_.Release(s);
      }
    });
  }
  // The worker must keep answering until every requester is done, so stop is set only after these
  // joins.
  for (auto& r : requesters) r.join();
  stop = true;
  worker.join();
  // 8 threads × 200 rounds, each of which got a reply carrying its own slot index.
  EXPECT_EQ(good.load(), 1600);
  EXPECT_EQ(table_.FreeCount(), 32u);
}

TEST(RequestSlotTableLifecycle, UnusedTableRefusesEverything) {
  RequestSlotTable table;
  EXPECT_EQ(table.Acquire(189, 1), nullptr);
  const uint8_t m[3] = {189, 1, 0};
  EXPECT_FALSE(table.Deliver(0, m, 3, kDvr));
  // Before Create the table holds no slots, so it reports 0 free ones and refuses calls without
  // failing.
  EXPECT_EQ(table.FreeCount(), 0u);
  ASSERT_TRUE(table.Create());
  table.Destroy();
  ASSERT_TRUE(table.Create()) << "a second start after a stop";
  EXPECT_EQ(table.FreeCount(), 32u);
}

}  // namespace
}  // namespace strova::dvr
