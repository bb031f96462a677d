// A ReliableLink driven as a session: received datagrams, sends, updates and time chosen by
// the input.
//
// Input: records of [op, ...]: op 0 receive [u16 length, bytes]; op 1 advance [u16 ms];
// op 2 send [u16 bytes, class, channel]; op 3 update.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/net_packet.h"
#include "transport/reliable_link.h"

namespace {

// Turns the input into calls on one link: each record feeds a datagram, moves a virtual clock,
// queues a message or runs an update, and messages then ready are drained before the next record.
// Outgoing datagrams end here, read byte by byte so that a memory checker notices a bad pointer or
// length.
class Discard final : public strova::transport::LinkOutput {
 public:
  void SendLinkDatagram(const uint8_t* data, uint32_t bytes) override {
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < bytes; ++i) sum = sum + data[i];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace strova::transport;
  ReliableLink link;
  uint64_t now = 7'000'000'000ull;
  link.Reset(now);
  link.set_split_progress_interval(2);
  Discard out;
  // Built once and reused across inputs; 70,000 bytes cover the largest send, 65,535.
  static std::vector<uint8_t> payload(70'000, 0x5A);
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++] & 3;
    if (op == 0) {
      if (at + 2 > size) break;
      const uint32_t length = data[at] | (static_cast<uint32_t>(data[at + 1]) << 8);
      at += 2;
      // A stated length of 300 with 10 bytes left yields a datagram of 10.
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(length, size - at));
      // An exact-size copy, so a read past the datagram leaves its heap block instead of landing
      // in the remaining input.
      std::vector<uint8_t> datagram(data + at, data + at + take);
      at += take;
      link.ReceiveDatagram(datagram.data(), take, now, nullptr, PeerAddress{});
    } else if (op == 1) {
      if (at + 2 > size) break;
      // Milliseconds become microseconds: bytes 10 27 (hex) are 10,000 ms and add 10,000,000.
      now += (data[at] | (static_cast<uint64_t>(data[at + 1]) << 8)) * 1000;
      at += 2;
    } else if (op == 2) {
      if (at + 4 > size) break;
      const uint32_t bytes = data[at] | (static_cast<uint32_t>(data[at + 1]) << 8);
      link.Send(payload.data(), bytes * 8, 1, data[at + 2], data[at + 3], false, 1200, now);
      at += 4;
    } else {
      now += 1000;
      link.Update(&out, 1200, now, 0, nullptr, PeerAddress{});
    }
    uint8_t* message = nullptr;
    uint32_t bits = 0;
    while (link.TakeMessage(&message, &bits)) {
      volatile uint8_t sum = 0;
      for (uint32_t i = 0; i < BitsToBytes(bits); ++i) sum = sum + message[i];
      // A taken message belongs to this loop, which must free it.
      FreeMessageData(message);
    }
  }
  return 0;
}
