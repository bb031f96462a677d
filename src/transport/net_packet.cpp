#include "transport/net_packet.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "transport/kept_block_poisoning.h"

namespace strova::transport {
namespace {

// Message buffers and packet records are handed back and forth for every datagram and frame,
// by the event thread and the callers alike; freed blocks are kept by size class and handed
// out again, so a steady stream allocates nothing once the lists are warm.
constexpr uint32_t kSmallestClassBytes = 64;
constexpr uint32_t kClassCount = 15;  // 64 bytes .. 1 MiB
constexpr uint32_t kUnpooled = 0xFFFFFFFFu;
constexpr uint32_t kMaxKeptPerClass = 1024;
constexpr uint64_t kMaxKeptBytesPerClass = 4u << 20;
constexpr uint64_t kMaxKeptBytes = 16u << 20;

struct alignas(std::max_align_t) BlockHeader {
  uint32_t sizeClass = kUnpooled;
  BlockHeader* next = nullptr;
};

struct FreeList {
  BlockHeader* head = nullptr;
  uint32_t count = 0;
};

// Constant-initialised where the library allows it (not MinGW's).
std::mutex gPoolLock;
constinit FreeList gFreeLists[kClassCount] = {};
constinit uint64_t gKeptBytes = 0;

uint32_t ClassBytes(uint32_t sizeClass) { return kSmallestClassBytes << sizeClass; }

uint32_t ClassOf(uint64_t bytes) {
  uint32_t sizeClass = 0;
  while (sizeClass < kClassCount && ClassBytes(sizeClass) < bytes) ++sizeClass;
  return sizeClass < kClassCount ? sizeClass : kUnpooled;
}

uint8_t* DataOf(BlockHeader* header) { return reinterpret_cast<uint8_t*>(header + 1); }
BlockHeader* HeaderOf(void* data) { return static_cast<BlockHeader*>(data) - 1; }

void* AllocateBlock(uint64_t bytes) {
  if (bytes == 0) bytes = 1;
  const uint32_t sizeClass = ClassOf(bytes);
  if (sizeClass != kUnpooled) {
    std::lock_guard<std::mutex> hold(gPoolLock);
    FreeList& list = gFreeLists[sizeClass];
    if (list.head != nullptr) {
      BlockHeader* header = list.head;
      list.head = header->next;
      --list.count;
      gKeptBytes -= ClassBytes(sizeClass);
      header->next = nullptr;
      STROVA_UNPOISON(DataOf(header), ClassBytes(sizeClass));
      return DataOf(header);
    }
  }
  const uint64_t capacity = sizeClass != kUnpooled ? ClassBytes(sizeClass) : bytes;
  void* raw = ::operator new(sizeof(BlockHeader) + capacity, std::nothrow);
  if (raw == nullptr) return nullptr;
  auto* header = new (raw) BlockHeader;
  header->sizeClass = sizeClass;
  return DataOf(header);
}

void FreeBlock(void* data) {
  if (data == nullptr) return;
  BlockHeader* header = HeaderOf(data);
  const uint32_t sizeClass = header->sizeClass;
  if (sizeClass != kUnpooled) {
    std::lock_guard<std::mutex> hold(gPoolLock);
    FreeList& list = gFreeLists[sizeClass];
    const uint32_t bytes = ClassBytes(sizeClass);
    if (list.count < kMaxKeptPerClass &&
        uint64_t{list.count + 1} * bytes <= kMaxKeptBytesPerClass &&
        gKeptBytes + bytes <= kMaxKeptBytes) {
      // A use after release still shows up under the address sanitizer.
      STROVA_POISON(data, bytes);
      header->next = list.head;
      list.head = header;
      ++list.count;
      gKeptBytes += bytes;
      return;
    }
  }
  header->~BlockHeader();
  ::operator delete(header);
}

}  // namespace

uint8_t* AllocateMessageData(uint32_t bytes) { return static_cast<uint8_t*>(AllocateBlock(bytes)); }

void FreeMessageData(uint8_t* data) { FreeBlock(data); }

NetPacket* AllocatePacket(uint32_t length) {
  const uint64_t bytes = sizeof(NetPacket) + uint64_t{length == 0 ? 1u : length};
  void* block = AllocateBlock(bytes);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  auto* packet = new (block) NetPacket;
  packet->length = length;
  packet->bitLength = length * 8u;
  packet->data = static_cast<uint8_t*>(block) + sizeof(NetPacket);
  return packet;
}

NetPacket* WrapPacketData(uint8_t* data, uint32_t bitLength) {
  void* block = AllocateBlock(sizeof(NetPacket));
  if (block == nullptr) {
    FreeMessageData(data);
    return nullptr;
  }
  auto* packet = new (block) NetPacket;
  packet->length = BitsToBytes(bitLength);
  packet->bitLength = bitLength;
  packet->data = data;
  packet->ownsSeparateData = 1;
  return packet;
}

void FreePacket(NetPacket* packet) {
  if (packet == nullptr) return;
  if (packet->ownsSeparateData != 0) FreeMessageData(packet->data);
  packet->~NetPacket();
  FreeBlock(packet);
}

}  // namespace strova::transport
