#pragma once
// What the viewers of a run counted and measured, for the report.
#include <cstdint>

#include "latency_histogram.h"

namespace strova::fleetsim {

struct ViewerStats {
  uint64_t lookups_sent = 0;
  uint64_t lookups_online = 0;
  uint64_t lookups_not_online = 0;  // answered, but unknown, offline or refused
  uint64_t lookups_unanswered = 0;  // no reply within the lookup time-out
  uint64_t punches_requested = 0;
  uint64_t schedules = 0;
  uint64_t punches_succeeded = 0;
  uint64_t punches_failed = 0;      // the probes ran out, or the server called it off
  uint64_t punches_refused = 0;     // the server said the target is gone or busy
  uint64_t punches_unfinished = 0;  // no end within the punch time-out
  LatencyHistogram lookup_to_reply;
  LatencyHistogram lookup_to_schedule;
};

}  // namespace strova::fleetsim
