#pragma once
// The command line of strova-fleetsim.
#include <cstdint>
#include <string>
#include <vector>

#include "peers/peer_output.h"

namespace strova::fleetsim {

struct FleetOptions {
  // Recorder i and viewer j start at server i, j modulo their count.
  std::vector<peers::WireAddress> servers{{0x0100007Fu, 5191}};  // 127.0.0.1:5191
  uint32_t recorders = 100;
  uint32_t recorders_per_address = 1;
  uint32_t viewers = 4;
  uint32_t lookup_rate = 10;        // lookups per second, all viewers together
  uint32_t seconds = 10;            // the whole run, connecting included
  uint32_t ramp = 1000;             // recorders asked to connect per second
  uint32_t first_ip = 0x0100017Fu;  // 127.1.0.1, network order
  uint32_t report_every = 0;        // seconds between progress lines; 0: none
  // The servers' processes whose usage is read (summed); none: not read.
  std::vector<uint32_t> server_pids;
  uint32_t retry_ms = 5000;
  // Machines share one socket per port (bound to all addresses, the source address chosen
  // per datagram) instead of one socket each: for fleets beyond the open-file limit.
  bool shared_sockets = false;
  std::string config;  // server-password, lookup-password
};

inline constexpr size_t kMaxServers = 64;

enum class ParseOutcome { kRun, kHelp, kError };

extern const char* const kFleetUsage;

ParseOutcome ParseFleetOptions(const std::vector<std::string>& args, FleetOptions* options,
                               std::string* error);

}  // namespace strova::fleetsim
