// 100,000 reliable-ordered messages of 1 byte to 64 KiB through a network that loses 20 %
// of the datagrams each way, duplicates and reorders them: each arrives once, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "link_world.h"
#include "transport/net_packet.h"

namespace strova::transport {
namespace {

using testing::LinkWorld;

// Message i is a window of one random block, starting at an offset that depends on i, with
// i itself in its first bytes: made and checked with memcpy and memcmp.
class Contents {
 public:
  explicit Contents(LinkWorld& world) : block_(65536 + 4096) {
    for (uint8_t& b : block_) b = static_cast<uint8_t>(world.network().RandomBelow(256));
  }
  void Fill(uint32_t message, uint8_t* out, uint32_t size) const {
    std::memcpy(out, Start(message), size);
    std::memcpy(out, &message, std::min<uint32_t>(size, 4));
  }
  bool Matches(uint32_t message, const uint8_t* data, uint32_t size) const {
    const uint32_t head = std::min<uint32_t>(size, 4);
    return std::memcmp(data, &message, head) == 0 &&
           std::memcmp(data + head, Start(message) + head, size - head) == 0;
  }

 private:
  const uint8_t* Start(uint32_t message) const { return block_.data() + (message * 977u) % 4096; }
  std::vector<uint8_t> block_;
};

TEST(OrderedDeliveryTest, HundredThousandMessagesUnderLossDuplicationAndReordering) {
  constexpr uint32_t kMessages = 100'000;
  constexpr uint32_t kWindow = 128;  // messages handed in but not yet delivered
  LinkWorld world(2024);
  PathConditions bad;
  bad.loss = 0.2;
  bad.duplicate = 0.05;
  bad.reorder = 0.1;
  bad.reorderDelayUs = 15'000;
  bad.delayUs = 20'000;
  bad.jitterUs = 5'000;
  world.SetBothPaths(bad);

  // Sizes from 1 B to 64 KiB, uniform in their logarithm so that both ends of the range
  // are well represented (about 590 MB in all).
  std::vector<uint32_t> sizes(kMessages);
  for (uint32_t& size : sizes) {
    size = static_cast<uint32_t>(std::exp(world.network().Random() * std::log(65536.0)));
    size = std::clamp<uint32_t>(size, 1, 65536);
  }
  sizes[1] = 65536;
  sizes[2] = 1;

  const Contents contents(world);
  std::vector<uint8_t> buffer(65536);
  uint32_t handed = 0, delivered = 0;
  uint64_t bytesDelivered = 0;
  const uint64_t deadline = LinkWorld::kStartUs + 100'000'000'000ull;
  while (delivered < kMessages && world.now() < deadline) {
    while (handed < kMessages && handed - delivered < kWindow) {
      const uint32_t size = sizes[handed];
      contents.Fill(handed, buffer.data(), size);
      ASSERT_TRUE(world.linkA().Send(buffer.data(), size * 8, 1, kReliableOrdered, 0, false,
                                     world.mtu(), world.now()));
      ++handed;
    }
    world.Step();
    uint8_t* data = nullptr;
    uint32_t bits = 0;
    while (world.linkB().TakeMessage(&data, &bits)) {
      ASSERT_LT(delivered, kMessages);
      const uint32_t size = sizes[delivered];
      ASSERT_EQ(bits, size * 8) << "message " << delivered;
      const bool same = contents.Matches(delivered, data, size);
      FreeMessageData(data);
      ASSERT_TRUE(same) << "message " << delivered << " differs";
      bytesDelivered += size;
      ++delivered;
    }
    ASSERT_FALSE(world.linkA().dead());
  }
  EXPECT_EQ(delivered, kMessages);
  // Nothing more comes out: no message was delivered twice.
  world.RunForUs(5'000'000);
  uint8_t* extra = nullptr;
  uint32_t bits = 0;
  EXPECT_FALSE(world.linkB().TakeMessage(&extra, &bits));
  EXPECT_GT(world.linkB().statistics().duplicatesReceived, 0u);
  EXPECT_GT(world.linkA().statistics().messagesResent, 0u);
  EXPECT_EQ(world.linkB().statistics().droppedByLimits, 0u);
  EXPECT_GT(world.network().lost(), world.network().sent() / 6);
  RecordProperty("bytes", std::to_string(bytesDelivered));
  RecordProperty("virtual_seconds", std::to_string((world.now() - LinkWorld::kStartUs) / 1000000));
}

}  // namespace
}  // namespace strova::transport
