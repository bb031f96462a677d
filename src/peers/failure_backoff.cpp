/*
 * Turns failures per IPv4 address into a deadline on a wrapping millisecond clock. RecordFailure
 * counts and sets the deadline, WaitLeft reads it, and both treat a record past its forget time as
 * absent. Sweep and MakeRoom keep the map from growing.
 */
#include "peers/failure_backoff.h"

#include <algorithm>

namespace strova::peers {
namespace {

// The signed difference works across a clock wrap while both times lie less than 2^31 ms apart:
// with t 0xFFFFFFF0 and now 0x10 it is 32, so t has passed.
bool HasPassed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) >= 0; }

}  // namespace

FailureBackoff::FailureBackoff(const BackoffRules& rules) : rules_(rules) {
  // At least one, so that MakeRoom always finds an element to erase.
  rules_.max_addresses = std::max<size_t>(rules_.max_addresses, 1);
  // A longer wait would look already over to the signed comparison in HasPassed.
  rules_.max_wait_ms = std::min<uint32_t>(rules_.max_wait_ms, 0x7FFFFFFF);
  rules_.first_wait_ms = std::min(rules_.first_wait_ms, rules_.max_wait_ms);
  // A record must outlive its wait, or forgetting it would end the wait early.
  rules_.forget_after_ms =
      std::clamp<uint32_t>(rules_.forget_after_ms, rules_.max_wait_ms, 0x7FFFFFFF);
}

bool FailureBackoff::Forgotten(const Record& record, uint32_t now) const {
  return now - record.last_failure >= rules_.forget_after_ms;
}

uint32_t FailureBackoff::WaitLeft(uint32_t ip, uint32_t now) {
  const auto it = records_.find(ip);
  if (it == records_.end()) return 0;
  if (Forgotten(it->second, now)) {
    records_.erase(it);
    return 0;
  }
  return HasPassed(now, it->second.wait_until) ? 0 : it->second.wait_until - now;
}

uint32_t FailureBackoff::RecordFailure(uint32_t ip, uint32_t now) {
  auto it = records_.find(ip);
  if (it == records_.end()) {
    if (records_.size() >= rules_.max_addresses) MakeRoom(now);
    it = records_.emplace(ip, Record{}).first;
  } else if (Forgotten(it->second, now)) {
    it->second = Record{};
  }
  Record& record = it->second;
  if (record.failures < 0xFFFFFFFFu) ++record.failures;
  record.last_failure = now;
  if (record.failures <= rules_.free_failures) {
    record.wait_until = now;
    return 0;
  }
  const uint32_t doublings = record.failures - rules_.free_failures - 1;
  uint64_t wait = rules_.first_wait_ms;
  // With the default rules failure 6 waits 1000 ms, failure 7 2000 and failure 11 32000; failure
  // 12 reaches 64000 and is cut to 60000. The 64-bit value keeps the last doubling from
  // overflowing.
  for (uint32_t i = 0; i < doublings && wait < rules_.max_wait_ms; ++i) wait *= 2;
  const auto result = static_cast<uint32_t>(std::min<uint64_t>(wait, rules_.max_wait_ms));
  record.wait_until = now + result;
  return result;
}

uint32_t FailureBackoff::FailureCount(uint32_t ip) const {
  const auto it = records_.find(ip);
  return it == records_.end() ? 0 : it->second.failures;
}

void FailureBackoff::Sweep(uint32_t now) {
  std::erase_if(records_, [&](const auto& entry) { return Forgotten(entry.second, now); });
}

void FailureBackoff::MakeRoom(uint32_t now) {
  Sweep(now);
  if (records_.size() < rules_.max_addresses) return;
  // Compares ages rather than raw times, so the order stays right after the clock wraps.
  const auto quietest =
      std::max_element(records_.begin(), records_.end(), [&](const auto& a, const auto& b) {
        return now - a.second.last_failure < now - b.second.last_failure;
      });
  records_.erase(quietest);
}

}  // namespace strova::peers
