// Drives the rendezvous and DVR cores through whole sessions chosen by the input: connections
// come and go, messages arrive over a connection or out of band, and time moves on.
// Records: op, peer, length, payload (op 0 connect, 1 disconnect, 2 message, 3 out-of-band
// message, 4 time passes by payload[0] × 10 ms).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "peers/dvr_core.h"
#include "peers/rendezvous_core.h"

namespace {

using namespace strova::peers;

// Discards what the cores emit and adds up only the lengths.
class NullOutput : public PeerOutput {
 public:
  void Send(const WireAddress&, std::span<const uint8_t> bytes, Reliability) override {
    sent += bytes.size();
  }
  void SendOffline(const WireAddress&, uint8_t, std::span<const uint8_t> data) override {
    sent += data.size();
  }
  void Close(const WireAddress&) override {}
  void Log(std::string_view line) override { sent += line.size(); }
  size_t sent = 0;
};

// Folds the selector onto ports 5000 to 5003, so records keep hitting the same four peers: 7 gives
// 5003, just as 3 does.
WireAddress PeerAddress(uint8_t who) {
  return WireAddress{0x0100007Fu, static_cast<uint16_t>(5000 + (who & 3))};
}

// Built on the first call and kept for the life of the process, so all inputs share one read-only
// catalog.
const RecordingCatalog& Catalog() {
  static const RecordingCatalog* catalog = [] {
    auto* c = new RecordingCatalog;
    auto stream = std::make_shared<std::vector<uint8_t>>();
    for (int unit = 0; unit < 3; ++unit) {
      // A start code, then 1500, 3000 or 4500 bytes of filler. The filler is 0x80 to 0x82, so it
      // can't form another start code.
      stream->insert(stream->end(), {0, 0, 1, 0xB6});
      stream->insert(stream->end(), 1500 * (unit + 1), static_cast<uint8_t>(0x80 + unit));
    }
    std::string error;
    auto r = MakeRecording(
        IndexLine{"C:\\DVR-MPG4\\2010-08-17\\00\\15-13-12-C00-TNO.avi", 25, 352, 288, "s"}, stream,
        error);
    if (r) c->Add(std::move(*r));
    return c;
  }();
  return *catalog;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared before both cores, which are given its address, so it is destroyed after them.
  NullOutput output;
  RendezvousCore server(RendezvousConfig{}, &output);
  DvrConfig config;
  config.users = {{"u", "p"}};
  config.server = PeerAddress(3);
  config.lookup_name = "shop";
  // The faults follow from the input's total size: 6 bytes give 1, false and 20 ms. Adding a byte
  // to an input can therefore change how its earlier records play out.
  config.faults.drop_every_nth_fragment = size % 5;
  config.faults.reorder_fragments = size % 2;
  config.faults.delay_ms = size % 3 == 0 ? 20 : 0;
  auto dvr = std::make_unique<DvrCore>(config, &Catalog(), &output);
  uint32_t now = 1000;
  size_t at = 0;
  // A record needs its three header bytes; one or two left over at the end are ignored.
  while (at + 3 <= size) {
    const uint8_t op = data[at] % 5;
    const uint8_t who = data[at + 1];
    // A length beyond the input is cut to what remains: 200 claimed with 10 left gives 10.
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    const std::span<const uint8_t> payload(data + at + 3, length);
    at += 3 + length;
    const WireAddress from = PeerAddress(who);
    WireGuid guid;
    // Uses the same two bits as the address, so each address always comes with the same guid.
    guid.words = {who & 3u, 1, 2, 3};
    switch (op) {
      case 0: {
        ConnectionInfo c;
        c.address = from;
        c.guid = guid;
        // Peer 3 has the address configured as the DVR's server, so its connection is the outgoing
        // one.
        c.incoming = (who & 3) != 3;
        c.private_addresses[0] = WireAddress{0x0101A8C0u, from.port};
        server.OnConnected(c, now);
        dvr->OnConnected(c, now);
        break;
      }
      case 1:
        server.OnDisconnected(from, now);
        dvr->OnDisconnected(from, now);
        break;
      case 2:
      case 3:
        // Out-of-band messages go to the DVR alone.
        if (op == 2) server.OnMessage(from, payload, now);
        dvr->OnMessage(from, guid, payload, op == 3, now);
        break;
      default:
        // An empty payload still moves the clock by 10 ms, and a first byte of 255 moves it by
        // 2550 ms.
        now += 10u * (length > 0 ? payload[0] : 1);
        server.Tick(now);
        dvr->Tick(now);
        break;
    }
  }
  return output.sent == static_cast<size_t>(-1);
}
