#include "transport/net_packet.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace strova::transport {

uint8_t* AllocateMessageData(uint32_t bytes) {
  return static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
}

void FreeMessageData(uint8_t* data) { std::free(data); }

NetPacket* AllocatePacket(uint32_t length) {
  void* block = std::calloc(1, sizeof(NetPacket) + (length == 0 ? 1 : length));
  if (block == nullptr) return nullptr;
  auto* packet = new (block) NetPacket;
  packet->length = length;
  packet->bitLength = length * 8u;
  packet->data = static_cast<uint8_t*>(block) + sizeof(NetPacket);
  return packet;
}

NetPacket* WrapPacketData(uint8_t* data, uint32_t bitLength) {
  void* block = std::calloc(1, sizeof(NetPacket));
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
  std::free(packet);
}

}  // namespace strova::transport
