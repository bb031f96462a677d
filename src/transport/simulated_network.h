#pragma once
// A deterministic in-process network for tests and benchmarks: a virtual clock and, per
// direction, loss, duplication, reordering, delay, jitter and a bottleneck with a drop-tail
// queue, all drawn from one seed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <queue>
#include <vector>

#include "transport/peer_address.h"

namespace strova::transport {

struct PathConditions {
  double loss = 0;         // probability that a datagram disappears
  double duplicate = 0;    // probability that it arrives twice
  double reorder = 0;      // probability that it is held back by reorderDelayUs
  uint64_t delayUs = 0;    // one-way delay
  uint64_t jitterUs = 0;   // extra delay drawn uniformly from 0..jitterUs
  uint64_t reorderDelayUs = 0;
  // A bottleneck: datagrams leave one after another at this rate (bits per second, 0: no
  // limit) from a drop-tail queue of at most queueLimit datagrams (0: unbounded).
  uint64_t bandwidthBitsPerSecond = 0;
  uint32_t queueLimit = 0;
};

class SimulatedNetwork {
 public:
  struct Datagram {
    uint64_t deliveryTime = 0;
    uint64_t sequence = 0;
    PeerAddress from;
    PeerAddress to;
    std::vector<uint8_t> bytes;
  };

  SimulatedNetwork(uint64_t seed, uint64_t startTimeUs);

  uint64_t now() const { return now_; }
  void AdvanceTo(uint64_t timeUs) {
    if (timeUs > now_) now_ = timeUs;
  }

  // Conditions of the direction from -> to (default: perfect, no delay).
  void SetPath(const PeerAddress& from, const PeerAddress& to, const PathConditions& conditions);
  void SetBothPaths(const PeerAddress& a, const PeerAddress& b, const PathConditions& conditions);

  // A spell of extra delay on one direction (a radio link retrying, say): what is sent on it
  // from now until `untilUs` arrives `extraUs` later than it would, none lost; what is sent
  // after that overtakes it.
  void DelayPath(const PeerAddress& from, const PeerAddress& to, uint64_t untilUs,
                 uint64_t extraUs);

  void Send(const PeerAddress& from, const PeerAddress& to, const uint8_t* data, uint32_t bytes);

  // Earliest delivery time waiting, UINT64_MAX when none.
  uint64_t NextDeliveryTime() const;
  // Takes the next datagram due at or before now(); false when none is due.
  bool TakeDue(Datagram* out);
  // Gives a taken datagram's buffer back for reuse (saves an allocation per datagram).
  void Recycle(std::vector<uint8_t>&& bytes);

  uint64_t sent() const { return sent_; }
  uint64_t lost() const { return lost_; }
  uint64_t delivered() const { return delivered_; }
  // Datagrams dropped by a full bottleneck queue (not counted in lost()).
  uint64_t queueDrops() const { return queueDrops_; }
  // The most datagrams waiting at any one bottleneck (the one on the wire not counted)
  // since the start or the last ResetMostQueued.
  uint32_t mostQueued() const { return mostQueued_; }
  void ResetMostQueued() { mostQueued_ = 0; }
  size_t inFlight() const { return queue_.size(); }

  // Uniform in [0, 1).
  double Random();
  uint64_t RandomBelow(uint64_t bound);

 private:
  struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
      return a.deliveryTime != b.deliveryTime ? a.deliveryTime > b.deliveryTime
                                              : a.sequence > b.sequence;
    }
  };
  uint64_t NextRandom();
  struct Bottleneck {
    uint64_t busyUntil = 0;
    std::deque<uint64_t> departures;  // of the datagrams queued or on the wire
  };
  void Enqueue(const PeerAddress& from, const PeerAddress& to, const uint8_t* data,
               uint32_t bytes, const PathConditions& path, uint64_t departure);
  // The time the datagram leaves the bottleneck; false when its queue is full.
  bool PassBottleneck(std::pair<uint64_t, uint64_t> key, uint32_t bytes,
                      const PathConditions& path, uint64_t* departure);

  uint64_t state_;
  uint64_t now_;
  uint64_t sequence_ = 0;
  uint64_t sent_ = 0, lost_ = 0, delivered_ = 0, queueDrops_ = 0;
  uint32_t mostQueued_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, Bottleneck> bottlenecks_;
  std::map<std::pair<uint64_t, uint64_t>, PathConditions> paths_;
  struct Spell {
    uint64_t untilUs = 0;
    uint64_t extraUs = 0;
  };
  std::map<std::pair<uint64_t, uint64_t>, Spell> spells_;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> queue_;
  std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace strova::transport
