#include "transport/net_packet.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "transport/recycling_allocator.h"

namespace strova::transport {
namespace {

// Message buffers and packet records are handed back and forth for every datagram and frame;
// they come from the transport's free lists. The header keeps the size, which the callers
// of FreeMessageData do not pass.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t bytes = 0;
};

void* AllocateBlock(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* raw = TakeRecycledBlock(sizeof(BlockHeader) + bytes);
  if (raw == nullptr) return nullptr;
  return new (raw) BlockHeader{bytes} + 1;
}

void FreeBlock(void* data) {
  if (data == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(data) - 1;
  const std::size_t total = sizeof(BlockHeader) + header->bytes;
  header->~BlockHeader();
  GiveBackRecycledBlock(header, total);
}

}  // namespace

uint8_t* AllocateMessageData(uint32_t bytes) { return static_cast<uint8_t*>(AllocateBlock(bytes)); }

void FreeMessageData(uint8_t* data) { FreeBlock(data); }

NetPacket* AllocatePacket(uint32_t length) {
  const std::size_t bytes = sizeof(NetPacket) + std::size_t{length == 0 ? 1u : length};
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
