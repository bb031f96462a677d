#pragma once
// What a run of the fleet found, for the report.
#include <cstdint>
#include <optional>

#include "fleet_stats.h"
#include "process_usage.h"

namespace strova::fleetsim {

struct FleetResult {
  uint32_t recorders = 0;
  uint32_t viewers = 0;
  uint32_t servers = 0;
  uint32_t seconds = 0;
  // Recorders registered and connected at the end, by their own view.
  uint64_t registrations_held = 0;
  uint64_t registrations_lost = 0;     // connections that ended while registered
  uint64_t registrations_refused = 0;  // replies that were not success
  uint64_t never_registered = 0;       // recorders that no registration reply accepted
  uint64_t viewers_connected = 0;      // at the end
  ViewerStats viewer;
  uint64_t lookups_skipped = 0;  // due, but no viewer was free or no recorder to look up
  double lookup_seconds = 0;     // from the first lookup due to the last one
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_received = 0;
  uint64_t send_errors = 0;
  // The servers' usage (summed over the processes given) when the first recorder was asked to
  // connect and at the end.
  uint32_t server_processes = 0;
  std::optional<ProcessUsage> server_start;
  std::optional<ProcessUsage> server_end;
  // This process's usage at the same two moments.
  std::optional<ProcessUsage> self_start;
  std::optional<ProcessUsage> self_end;
  double measured_seconds = 0;
  // This process's resident memory for its machines, divided among them.
  uint64_t bytes_per_machine = 0;
};

}  // namespace strova::fleetsim
