#pragma once
// What a lossy path does to each datagram. Loss, reordering and jitter come from a seeded
// generator drawn the same number of times for every datagram, so a seed always gives the
// same decisions for the same datagram order, whatever the timing. A bandwidth cap then
// lines the datagrams up on a link of that rate behind a queue of bounded length.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace strova::faults {

struct PathFaults {
  uint32_t lossPercent = 0;     // 0..100: the share of datagrams dropped
  uint32_t reorderPercent = 0;  // 0..100: the share held back behind later ones
  uint32_t delayMs = 0;         // every datagram waits this long
  uint32_t jitterMs = 0;        // plus 0..jitterMs (so later datagrams may overtake)
  uint32_t reorderHoldMs = 20;  // a held-back datagram waits this much more
  // 0: no cap. Otherwise the link's rate in kilobits (1000 bits) per second: datagrams go
  // onto it one after another, each taking its size with IPv4 and UDP headers at that rate.
  uint32_t bandwidthKbps = 0;
  // With a cap: at most this many datagrams are held for the link, the one going onto it
  // included; a datagram that finds the queue full is dropped (drop-tail). 0: no bound.
  uint32_t queueDatagrams = 0;
};

// What a capped link counts for every datagram besides its payload: IPv4 and UDP headers.
inline constexpr size_t kIpUdpHeaderBytes = 28;

enum class Fate { kForwarded, kLost, kQueueFull };

struct Decision {
  Fate fate = Fate::kForwarded;
  uint64_t dueUs = 0;  // when forwarded: the time it leaves
};

class FaultSchedule {
 public:
  explicit FaultSchedule(uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ull) {}

  // The fate of a datagram of `bytes` bytes that arrives at `nowUs` (never earlier than the
  // last call's time).
  Decision Decide(const PathFaults& faults, uint64_t nowUs, size_t bytes);

 private:
  uint32_t Next();
  // Puts a datagram that arrives at `nowNs` in the capped link's queue and tells when it is
  // off the link; false when the queue is full.
  bool Enqueue(const PathFaults& faults, uint64_t nowNs, size_t bytes, uint64_t* leftNs);

  uint64_t state_;
  uint64_t linkFreeNs_ = 0;           // when the capped link has sent all it holds
  std::deque<uint64_t> linkQueueNs_;  // when each datagram held for the link is off it
};

}  // namespace strova::faults
