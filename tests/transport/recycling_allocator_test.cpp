// The size classes of the transport's free lists: a block given back is handed out again
// for any size of its class and for no other. Single-threaded: the lists are the process's.
#include "transport/recycling_allocator.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace strova::transport {
namespace {

constexpr int kClassCount = 17;  // 16 bytes to 1 MiB

std::size_t ClassTop(int sizeClass) { return std::size_t{16} << sizeClass; }

TEST(RecyclingAllocatorTest, ABlockComesBackForEverySizeOfItsClassOnly) {
  for (int c = 0; c < kClassCount; ++c) {
    const std::size_t lowest = c == 0 ? 1 : ClassTop(c - 1) + 1;
    const std::size_t highest = ClassTop(c);
    void* block = TakeRecycledBlock(lowest);
    ASSERT_NE(block, nullptr);
    GiveBackRecycledBlock(block, lowest);
    // The neighbouring classes have lists of their own: the kept block is not theirs.
    void* below = c == 0 ? nullptr : TakeRecycledBlock(lowest - 1);
    void* above = TakeRecycledBlock(highest + 1);
    EXPECT_NE(below, block) << "class " << c;
    EXPECT_NE(above, block) << "class " << c;
    void* again = TakeRecycledBlock(highest);
    EXPECT_EQ(again, block) << "class " << c;
    GiveBackRecycledBlock(again, highest);
    if (below != nullptr) GiveBackRecycledBlock(below, lowest - 1);
    GiveBackRecycledBlock(above, highest + 1);
  }
}

TEST(RecyclingAllocatorTest, EmptyAndOversizedRequestsStillGetMemory) {
  void* empty = TakeRecycledBlock(0);
  ASSERT_NE(empty, nullptr);
  GiveBackRecycledBlock(empty, 0);
  EXPECT_EQ(TakeRecycledBlock(16), empty);  // 0 bytes counts as the smallest class
  GiveBackRecycledBlock(empty, 16);
  const std::size_t oversized = ClassTop(kClassCount - 1) + 1;
  void* large = TakeRecycledBlock(oversized);
  ASSERT_NE(large, nullptr);
  static_cast<unsigned char*>(large)[oversized - 1] = 1;  // all of it is usable
  GiveBackRecycledBlock(large, oversized);
}

}  // namespace
}  // namespace strova::transport
