#pragma once
// Failed password checks counted per IPv4 address, so that guessing costs time: after a few
// free failures each further one makes the address wait, twice as long as the last time, up
// to a ceiling. While it waits, attempts from it are refused without looking at the password.
// A success clears nothing: one account known to a guesser would otherwise let the guessing
// of another go on between its own logins. Takes the time in milliseconds as input (the
// 32-bit clock may wrap) and holds a bounded number of addresses.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace strova::peers {

struct BackoffRules {
  uint32_t free_failures = 5;         // failures before the first wait
  uint32_t first_wait_ms = 1000;      // the wait after the first failure that is not free
  uint32_t max_wait_ms = 60000;       // waits double up to this
  uint32_t forget_after_ms = 600000;  // an address without a failure for this long starts over
  size_t max_addresses = 1024;        // addresses remembered at once
};

class FailureBackoff {
 public:
  explicit FailureBackoff(const BackoffRules& rules = {});

  // How long attempts from `ip` must still wait; 0 when the next one may be checked.
  uint32_t WaitLeft(uint32_t ip, uint32_t now);
  // A checked attempt from `ip` failed. Returns the wait this starts, 0 while free.
  uint32_t RecordFailure(uint32_t ip, uint32_t now);
  // Drops the addresses that have been quiet long enough; call now and then.
  void Sweep(uint32_t now);
  // Failures counted for `ip` (0 for an address not remembered).
  uint32_t FailureCount(uint32_t ip) const;
  size_t AddressCount() const { return records_.size(); }

 private:
  struct Record {
    uint32_t failures = 0;
    uint32_t last_failure = 0;
    uint32_t wait_until = 0;
  };
  bool Forgotten(const Record& record, uint32_t now) const;
  // Room for one more address: the forgotten ones go, else the one quiet the longest.
  void MakeRoom(uint32_t now);

  BackoffRules rules_;
  std::unordered_map<uint32_t, Record> records_;
};

}  // namespace strova::peers
