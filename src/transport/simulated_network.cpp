/*
 * Send settles a datagram's whole fate at once: loss, its turn at the bottleneck, the delivery
 * time and a possible second copy. The result waits in queue_ until the clock reaches its time and
 * TakeDue hands it out. Random draws share one state, so a run repeats only if the seed and the
 * order of calls are the same, and one extra draw shifts those after it.
 */
#include "transport/simulated_network.h"

#include <algorithm>
#include <utility>

namespace strova::transport {
namespace {

// The port fills the low 16 bits and the ip sits above it: ip 1 with port 2 gives 65538.
uint64_t Key(const PeerAddress& address) {
  return (static_cast<uint64_t>(address.ip) << 16) | address.port;
}

}  // namespace

SimulatedNetwork::SimulatedNetwork(uint64_t seed, uint64_t startTimeUs)
    : state_(seed ^ 0x9E3779B97F4A7C15ull), now_(startTimeUs) {}

uint64_t SimulatedNetwork::NextRandom() {
  // splitmix64: small, fast and the same on every machine.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is just below 1.
double SimulatedNetwork::Random() { return static_cast<double>(NextRandom() >> 11) * 0x1.0p-53; }

uint64_t SimulatedNetwork::RandomBelow(uint64_t bound) {
  // A bound of 0 returns without drawing, which leaves the random sequence where it was.
  return bound == 0 ? 0 : NextRandom() % bound;
}

void SimulatedNetwork::SetPath(const PeerAddress& from, const PeerAddress& to,
                               const PathConditions& conditions) {
  paths_[{Key(from), Key(to)}] = conditions;
}

void SimulatedNetwork::SetBothPaths(const PeerAddress& a, const PeerAddress& b,
                                    const PathConditions& conditions) {
  SetPath(a, b, conditions);
  SetPath(b, a, conditions);
}

void SimulatedNetwork::DelayPath(const PeerAddress& from, const PeerAddress& to,
                                 uint64_t untilUs, uint64_t extraUs) {
  spells_[{Key(from), Key(to)}] = Spell{untilUs, extraUs};
}

void SimulatedNetwork::Enqueue(const PeerAddress& from, const PeerAddress& to,
                               const uint8_t* data, uint32_t bytes, const PathConditions& path,
                               uint64_t departure) {
  Datagram datagram;
  // The + 1 makes jitterUs itself a possible value. Without jitter the bound is 1, which still
  // uses up one draw.
  datagram.deliveryTime = departure + path.delayUs + RandomBelow(path.jitterUs + 1);
  if (path.reorder > 0 && Random() < path.reorder) datagram.deliveryTime += path.reorderDelayUs;
  const auto spell = spells_.find({Key(from), Key(to)});
  // The time of sending decides, not the departure or the delivery.
  if (spell != spells_.end() && now_ < spell->second.untilUs) {
    datagram.deliveryTime += spell->second.extraUs;
  }
  // Breaks ties: datagrams due at the same microsecond come out in the order they were queued.
  datagram.sequence = sequence_++;
  datagram.from = from;
  datagram.to = to;
  if (!spare_.empty()) {
    datagram.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  datagram.bytes.assign(data, data + bytes);
  queue_.push(std::move(datagram));
}

void SimulatedNetwork::Send(const PeerAddress& from, const PeerAddress& to, const uint8_t* data,
                            uint32_t bytes) {
  ++sent_;
  PathConditions path;
  const auto found = paths_.find({Key(from), Key(to)});
  if (found != paths_.end()) path = found->second;
  if (path.loss > 0 && Random() < path.loss) {
    ++lost_;
    return;
  }
  uint64_t departure = now_;
  // The test for 0 also protects the division by the bandwidth in PassBottleneck.
  if (path.bandwidthBitsPerSecond != 0 &&
      !PassBottleneck({Key(from), Key(to)}, bytes, path, &departure)) {
    ++queueDrops_;
    return;
  }
  Enqueue(from, to, data, bytes, path, departure);
  // The copy shares the departure and takes no place at the bottleneck, but draws its own jitter
  // and reordering.
  if (path.duplicate > 0 && Random() < path.duplicate) {
    Enqueue(from, to, data, bytes, path, departure);
  }
}

bool SimulatedNetwork::PassBottleneck(std::pair<uint64_t, uint64_t> key, uint32_t bytes,
                                      const PathConditions& path, uint64_t* departure) {
  Bottleneck& link = bottlenecks_[key];
  // What has left by now_ frees its place before the limit is tested. With a queueLimit of 2,
  // three may be present: one on the wire and two waiting.
  while (!link.departures.empty() && link.departures.front() <= now_) {
    link.departures.pop_front();
  }
  // The one on the wire does not count against the queue.
  if (path.queueLimit != 0 && link.departures.size() > path.queueLimit) return false;
  // For example, 1222 bytes at 1,000,000 bits per second are (1222 + 28) * 8 = 10,000 bits, so
  // 10,000 microseconds.
  const uint64_t transmission = (uint64_t{bytes} + 28) * 8 * 1'000'000 / path.bandwidthBitsPerSecond;
  // An idle link starts now, a busy one when the datagram before it has left.
  link.busyUntil = std::max(link.busyUntil, now_) + transmission;
  link.departures.push_back(link.busyUntil);
  mostQueued_ = std::max(mostQueued_, static_cast<uint32_t>(link.departures.size() - 1));
  *departure = link.busyUntil;
  return true;
}

void SimulatedNetwork::Recycle(std::vector<uint8_t>&& bytes) {
  if (spare_.size() < 4096) spare_.push_back(std::move(bytes));
}

uint64_t SimulatedNetwork::NextDeliveryTime() const {
  return queue_.empty() ? UINT64_MAX : queue_.top().deliveryTime;
}

bool SimulatedNetwork::TakeDue(Datagram* out) {
  if (queue_.empty() || queue_.top().deliveryTime > now_) return false;
  // The top is about to be popped: its bytes can be moved out instead of copied.
  *out = std::move(const_cast<Datagram&>(queue_.top()));
  // The move left deliveryTime and sequence as they were, and the heap's order rests on those
  // alone.
  queue_.pop();
  ++delivered_;
  return true;
}

}  // namespace strova::transport
