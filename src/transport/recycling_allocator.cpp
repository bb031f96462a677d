#include "transport/recycling_allocator.h"

#include <bit>
#include <cstdint>
#include <mutex>

#include "transport/kept_block_poisoning.h"

namespace strova::transport {
namespace {

// Classes from 16 bytes (map nodes) to 1 MiB (the largest frames with their headers).
constexpr std::size_t kSmallestBytes = 16;
constexpr int kSmallestBytesBits = 4;  // 16 is 1 << 4
static_assert(std::size_t{1} << kSmallestBytesBits == kSmallestBytes);
constexpr int kClassCount = 17;
constexpr uint32_t kMaxKeptPerClass = 1024;
constexpr std::size_t kMaxKeptBytesPerClass = 4u << 20;
constexpr std::size_t kMaxKeptBytes = 16u << 20;

struct alignas(kSmallestBytes) FreeBlock {
  FreeBlock* next;
};
constexpr std::size_t kLinkBytes = sizeof(FreeBlock);

struct FreeList {
  FreeBlock* head = nullptr;
  uint32_t count = 0;
};

// Constant-initialised where the library allows it (not MinGW's).
std::mutex gLock;
constinit FreeList gLists[kClassCount] = {};
constinit std::size_t gKeptBytes = 0;

std::size_t ClassBytes(int sizeClass) { return kSmallestBytes << sizeClass; }

// The smallest class that holds `bytes` (1 or more): taken for every packet and message,
// so counted from the highest bit rather than searched.
int ClassOf(std::size_t bytes) {
  if (bytes <= kSmallestBytes) return 0;
  const int sizeClass = static_cast<int>(std::bit_width(bytes - 1)) - kSmallestBytesBits;
  return sizeClass < kClassCount ? sizeClass : -1;
}

}  // namespace

void* TakeRecycledBlock(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  const int sizeClass = ClassOf(bytes);
  if (sizeClass < 0) return ::operator new(bytes, std::nothrow);
  {
    std::lock_guard<std::mutex> hold(gLock);
    FreeList& list = gLists[sizeClass];
    if (list.head != nullptr) {
      FreeBlock* block = list.head;
      STROVA_UNPOISON(block + 1, ClassBytes(sizeClass) - kLinkBytes);
      list.head = block->next;
      --list.count;
      gKeptBytes -= ClassBytes(sizeClass);
      return block;
    }
  }
  return ::operator new(ClassBytes(sizeClass), std::nothrow);
}

void GiveBackRecycledBlock(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  const int sizeClass = ClassOf(bytes);
  if (sizeClass >= 0) {
    std::lock_guard<std::mutex> hold(gLock);
    FreeList& list = gLists[sizeClass];
    const std::size_t classBytes = ClassBytes(sizeClass);
    if (list.count < kMaxKeptPerClass &&
        (list.count + 1) * classBytes <= kMaxKeptBytesPerClass &&
        gKeptBytes + classBytes <= kMaxKeptBytes) {
      auto* free = static_cast<FreeBlock*>(block);
      free->next = list.head;
      list.head = free;
      ++list.count;
      gKeptBytes += classBytes;
      // A use after release still shows up under the address sanitizer; the link stays
      // readable so the leak checker can follow the list.
      STROVA_POISON(free + 1, classBytes - kLinkBytes);
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace strova::transport
