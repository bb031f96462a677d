/*
 * Writes the bit layout of a connected datagram field by field, so that a test can choose numbers,
 * splits and acknowledgements freely.
 */
#pragma once
// Hand-made connected datagrams for feeding a ReliableLink directly.
#include <cstdint>
#include <utility>
#include <vector>

#include "transport/bit_packer.h"
#include "transport/internal_message.h"

namespace strova::transport::testing {

// The defaults make one reliable, unsplit message with the single byte 100. MakeDatagram writes
// channel and orderingIndex only for ordered classes, and the split fields only when split is set.
struct WireMessage {
  uint32_t number = 0;
  uint32_t reliability = kReliable;
  uint32_t channel = 0;
  uint32_t orderingIndex = 0;
  bool split = false;
  uint16_t splitId = 0;
  uint32_t splitIndex = 0;
  uint32_t splitCount = 0;
  std::vector<uint8_t> data = {100};
};

inline std::vector<uint8_t> MakeDatagram(const std::vector<WireMessage>& messages,
                                         const std::vector<std::pair<uint32_t, uint32_t>>& acks = {},
                                         uint32_t echoTime = 0, uint32_t sendTime = 1) {
  BitPacker out;
  out.WriteBit(!acks.empty());
  if (!acks.empty()) {
    out.WriteU32(echoTime);
    out.WriteCompressedU16(static_cast<uint16_t>(acks.size()));
    for (const auto& [low, high] : acks) {
      // A range of one number is a set bit and that number: {5, 5} writes 1, 5, while {5, 8}
      // writes 0, 5, 8.
      out.WriteBit(low == high);
      out.WriteU32(low);
      if (low != high) out.WriteU32(high);
    }
  }
  out.WriteBit(!messages.empty());
  if (!messages.empty()) {
    out.WriteU32(sendTime);
    for (const WireMessage& m : messages) {
      out.WriteU32(m.number);
      out.WriteBits(m.reliability, 3);
      if (IsOrderedClass(m.reliability)) {
        out.WriteBits(m.channel, 5);
        out.WriteU32(m.orderingIndex);
      }
      out.WriteBit(m.split);
      if (m.split) {
        out.WriteU16(m.splitId);
        out.WriteCompressedU32(m.splitIndex);
        out.WriteCompressedU32(m.splitCount);
      }
      // The length goes out in bits as a 16-bit value, so data may hold at most 8191 bytes (65528
      // bits).
      out.WriteCompressedU16(static_cast<uint16_t>(m.data.size() * 8));
      out.WriteBytes(m.data.data(), m.data.size());
    }
  }
  return std::vector<uint8_t>(out.Data(), out.Data() + out.ByteLength());
}

}  // namespace strova::transport::testing
