#pragma once
// What a lossy path does to each datagram, decided by a seeded generator alone so that a
// seed always gives the same drops, delays and reorderings for the same datagram order.
#include <cstdint>
#include <optional>

namespace strova::faults {

struct PathFaults {
  uint32_t lossPercent = 0;     // 0..100: the share of datagrams dropped
  uint32_t reorderPercent = 0;  // 0..100: the share held back behind later ones
  uint32_t delayMs = 0;         // every datagram waits this long
  uint32_t jitterMs = 0;        // plus 0..jitterMs
  uint32_t reorderHoldMs = 20;  // a held-back datagram waits this much more
};

class FaultSchedule {
 public:
  explicit FaultSchedule(uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ull) {}

  // The time the datagram leaves, given its arrival at `nowMs`; nothing when it is dropped.
  std::optional<uint64_t> Decide(const PathFaults& faults, uint64_t nowMs) {
    // Always draw the same number of values, so a change of one share does not move the
    // others' decisions.
    const uint32_t lossDraw = Next() % 100;
    const uint32_t reorderDraw = Next() % 100;
    const uint32_t jitterDraw = Next();
    if (lossDraw < faults.lossPercent) return std::nullopt;
    uint64_t due = nowMs + faults.delayMs;
    if (faults.jitterMs != 0) due += jitterDraw % (faults.jitterMs + 1);
    if (reorderDraw < faults.reorderPercent) due += faults.reorderHoldMs;
    return due;
  }

 private:
  // splitmix64: small, and good enough to spread drops evenly.
  uint32_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }

  uint64_t state_;
};

}  // namespace strova::faults
