#include "fault_schedule.h"

namespace strova::faults {

Decision FaultSchedule::Decide(const PathFaults& faults, uint64_t nowUs, size_t bytes) {
  // Always draw the same number of values, so a change of one share does not move the
  // others' decisions, and a drop at a full queue does not move the later ones.
  const uint32_t lossDraw = Next() % 100;
  const uint32_t reorderDraw = Next() % 100;
  const uint32_t jitterDraw = Next();
  if (lossDraw < faults.lossPercent) return {Fate::kLost, 0};
  uint64_t leftNs = nowUs * 1000;
  if (faults.bandwidthKbps != 0 && !Enqueue(faults, nowUs * 1000, bytes, &leftNs)) {
    return {Fate::kQueueFull, 0};
  }
  // Whole microseconds, never before the link is done with it.
  uint64_t due = (leftNs + 999) / 1000 + uint64_t{faults.delayMs} * 1000;
  if (faults.jitterMs != 0) due += jitterDraw % (uint64_t{faults.jitterMs} * 1000 + 1);
  if (reorderDraw < faults.reorderPercent) due += uint64_t{faults.reorderHoldMs} * 1000;
  return {Fate::kForwarded, due};
}

bool FaultSchedule::Enqueue(const PathFaults& faults, uint64_t nowNs, size_t bytes,
                            uint64_t* leftNs) {
  while (!linkQueueNs_.empty() && linkQueueNs_.front() <= nowNs) linkQueueNs_.pop_front();
  if (faults.queueDatagrams != 0 && linkQueueNs_.size() >= faults.queueDatagrams) return false;
  // bits / (kbit/s) = ms, so bits * 1e6 / kbps = ns.
  const uint64_t sendingNs =
      uint64_t{bytes + kIpUdpHeaderBytes} * 8 * 1'000'000 / faults.bandwidthKbps;
  linkFreeNs_ = (linkFreeNs_ > nowNs ? linkFreeNs_ : nowNs) + sendingNs;
  linkQueueNs_.push_back(linkFreeNs_);
  *leftNs = linkFreeNs_;
  return true;
}

// splitmix64: small, and good enough to spread drops evenly.
uint32_t FaultSchedule::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

}  // namespace strova::faults
