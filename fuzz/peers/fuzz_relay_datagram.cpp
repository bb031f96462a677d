// Feeds the relay's pair table datagrams chosen by the input: to the ports of two open pairs
// (and to ports no pair owns), from the sides' own addresses, from their IPs at other ports
// or from strangers, with time moving on, new pairs opening and Tick running. A record may
// ask for a well-formed probe of a pair's side, so learning, the hold and passing are reached.
// Records: op, then by op (see below). Checks what passes: only between the learned sides,
// unchanged, leaving from the other side's port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dvr/punch_messages.h"
#include "fuzz_script.h"
#include "peers/relay_core.h"
#include "transport/offline_datagram.h"

namespace {

using namespace strova::peers;

constexpr uint16_t kPorts[] = {43000, 43001, 43002, 43003, 43004, 43005};
constexpr uint32_t kSides = 4;  // pair 0 and pair 1, requester and target each

WireAddress SideAddress(uint32_t side) {
  return WireAddress{0x0A000000u + side + 1, static_cast<uint16_t>(50000 + side)};
}
WireGuid SideGuid(uint32_t side) { return WireGuid{{side, 0x11, 0x22, 0x33}}; }

struct Opened {
  RelayPairPorts ports;
  uint32_t attempt = 0;
  uint32_t requester_ip = 0;
  uint32_t target_ip = 0;
};

class CheckingOutput : public RelayOutput {
 public:
  explicit CheckingOutput(const std::vector<Opened>* opened) : opened_(opened) {}
  void SendFrom(uint16_t from_port, const WireAddress& to,
                std::span<const uint8_t> bytes) override {
    // Only to the side whose port it leaves from. A port is reused only once free, so the
    // pair opened last that holds it owns it.
    const Opened* owner = nullptr;
    for (auto it = opened_->rbegin(); it != opened_->rend() && owner == nullptr; ++it) {
      if (it->ports.requester_port == from_port || it->ports.target_port == from_port) {
        owner = &*it;
      }
    }
    if (owner == nullptr) std::abort();
    const uint32_t receiver_ip =
        owner->ports.target_port == from_port ? owner->target_ip : owner->requester_ip;
    if (to.ip != receiver_ip) std::abort();
    // Unchanged: the datagram just fed, or a probe held until the hold's end.
    const bool same = bytes.size() == last_length &&
                      (last_length == 0 || std::memcmp(bytes.data(), last, last_length) == 0);
    if (!same && !HeldProbe(bytes)) std::abort();
  }
  void Log(std::string_view line) override {
    if (line.empty()) std::abort();
  }
  static bool HeldProbe(std::span<const uint8_t> bytes) {
    return bytes.size() > strova::transport::kOfflineMessageHeaderBytes && bytes.size() <= 64 &&
           bytes[0] == 13 && bytes[1] == 13;
  }
  const uint8_t* last = nullptr;
  size_t last_length = 0;

 private:
  const std::vector<Opened>* opened_;
};

std::vector<uint8_t> ProbeOf(uint32_t side, uint32_t attempt, uint8_t kind) {
  const auto probe = strova::dvr::BuildPunchProbe({static_cast<uint8_t>(kind & 1), attempt, 0});
  const auto data = probe->OfflineData();
  strova::transport::PeerGuid guid;
  const WireGuid wire = SideGuid(side);
  for (int i = 0; i < 4; ++i) guid.words[i] = wire.words[i];
  const auto packet = strova::transport::BuildOfflineMessage(probe->bytes[0], guid, data.data(),
                                                             static_cast<uint32_t>(data.size()));
  return {packet.Data(), packet.Data() + packet.ByteLength()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strova::fuzzing::Script script(data, size);
  std::vector<Opened> opened;
  Opened pairs[2];  // what the records aim at: the last pair opened for each slot
  CheckingOutput output(&opened);
  RelayLimits limits;
  limits.max_pairs = 1 + script.Byte() % 3;
  limits.max_pairs_per_ip = 1 + script.Byte() % 3;
  limits.hold_ms = script.Byte() * 8u;
  limits.unlearned_timeout_ms = 500 + script.Byte() * 40u;
  limits.idle_timeout_ms = 500 + script.Byte() * 40u;
  limits.lifetime_ms = 1000 + script.U16();
  limits.bytes_per_second = 1000 + script.U16() * 64u;
  limits.burst_bytes = 64 + script.U16();
  RelayCore core(limits, kPorts, &output);
  uint32_t now = script.U32();  // any start, the clock's wrap included

  auto open = [&](uint32_t which, uint32_t start_offset) {
    RelayPairRequest r;
    r.attempt_number = now ^ which;
    r.requester = {SideAddress(which * 2).ip, SideGuid(which * 2)};
    r.target = {SideAddress(which * 2 + 1).ip, SideGuid(which * 2 + 1)};
    r.start_ms = now + start_offset;
    RelayPairPorts ports;
    if (core.Open(r, now, &ports) == RelayOpenResult::kOpened) {
      pairs[which] = {ports, r.attempt_number, r.requester.ip, r.target.ip};
      opened.push_back(pairs[which]);
    }
  };
  open(0, 0);
  open(1, 100);

  std::vector<uint8_t> datagram;
  for (int records = 0; !script.done() && records < 4096; ++records) {
    const uint8_t op = script.Byte();
    const uint32_t side = (op >> 3) % kSides;
    const Opened& pair = pairs[side / 2];
    const uint16_t side_port = side % 2 == 0 ? pair.ports.requester_port : pair.ports.target_port;
    WireAddress from = SideAddress(side);
    switch (op & 7) {
      case 0:    // raw bytes from the side
      case 1:    // raw bytes from the side's IP at another port
      case 2: {  // raw bytes from a stranger
        if ((op & 7) == 1) from.port = static_cast<uint16_t>(from.port + 1);
        if ((op & 7) == 2) from = WireAddress{0xC0000201u, 9};
        datagram = script.Take(script.U16() % 1500);
        break;
      }
      case 3: {  // the side's probe (of its pair's attempt, or of another)
        const uint32_t attempt = script.Byte() % 4 == 0 ? pair.attempt + 1 : pair.attempt;
        datagram = ProbeOf(side, attempt, script.Byte());
        break;
      }
      case 4:  // time passes
        now += script.U16();
        core.Tick(now, 60'000);
        continue;
      case 5:  // another pair for the slot (refused while the caps are reached)
        open((op >> 5) & 1, script.Byte());
        continue;
      case 6: {  // raw bytes to a port no pair may own
        datagram = script.Take(script.Byte());
        output.last = datagram.data();
        output.last_length = datagram.size();
        core.OnDatagram(static_cast<uint16_t>(script.U16() | 1), from, datagram, now);
        continue;
      }
      default:
        now += script.Byte();
        continue;
    }
    output.last = datagram.data();
    output.last_length = datagram.size();
    core.OnDatagram(side_port, from, datagram, now);
    (void)core.Carries(pair.ports.pair_id);
  }
  core.Tick(now + 0x7FFFFFFFu, 60'000);
  if (core.PairCount() > limits.max_pairs) std::abort();
  return 0;
}
