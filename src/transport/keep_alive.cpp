// Connected pings, ping samples and clock offsets.
#include "transport/connected_message.h"
#include "transport/peer_entry.h"
#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport {

// The quickest round trip leaves the least room for error in the clock estimate, so its sample is
// used. Returns 0 when there are no samples.
uint32_t PeerEntry::LowestPingClockDifference() const {
  const PingSample* best = nullptr;
  for (const PingSample& sample : pingSamples) {
    if (sample.pingMs == kNoPing) continue;
    if (best == nullptr || sample.pingMs < best->pingMs) best = &sample;
  }
  return best == nullptr ? 0 : best->clockDifference;
}

// Averages the filled slots only, rounding down; -1 means there are none.
int PeerEntry::AveragePing() const {
  int sum = 0, count = 0;
  for (const PingSample& sample : pingSamples) {
    if (sample.pingMs == kNoPing) continue;
    sum += sample.pingMs;
    ++count;
  }
  return count == 0 ? -1 : sum / count;
}

void TransportCore::PingNow(PeerEntry* entry, uint32_t reliability, uint64_t nowUs) {
  SendToEntry(entry, BuildConnectedPing(ToMilliseconds(nowUs)), 0, reliability, 0, nowUs);
}

void TransportCore::HandlePong(PeerEntry* entry, const uint8_t* data, uint64_t nowUs) {
  BitPacker reader(data + 1, 8);
  uint32_t sent = 0, remote = 0;
  reader.ReadU32(&sent);
  reader.ReadU32(&remote);
  const uint32_t now = ToMilliseconds(nowUs);
  const uint32_t ping = IsAfter(now, sent) ? now - sent : 0;
  PingSample& slot = entry->pingSamples[entry->nextPingSample];
  const uint32_t current = slot.pingMs;
  // A ping at least three times the one it would replace, or at the limit, is ignored and the slot
  // is kept: over 50 ms, 150 is dropped.
  if (current != 0 && !(ping < 3 * current && ping < kPingSampleLimitMs)) return;
  // Capped below kNoPing so that a real sample is not taken for an empty slot.
  slot.pingMs = static_cast<uint16_t>(ping < kNoPing ? ping : kNoPing - 1);
  // Remote time minus the midpoint of the trip. Sent 1000, now 1100 and remote 5050 give 4000.
  // Halving separately avoids overflowing the sum.
  slot.clockDifference = remote - sent / 2 - now / 2;
  if (entry->lowestPing == kNoPing || entry->lowestPing > slot.pingMs) {
    entry->lowestPing = slot.pingMs;
  }
  entry->nextPingSample = (entry->nextPingSample + 1) % kPingSamples;
}

}  // namespace strova::transport
