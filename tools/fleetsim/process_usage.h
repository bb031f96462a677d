#pragma once
// Memory and processor time of a process, read from /proc/PID/status and /proc/PID/stat.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace strova::fleetsim {

struct ProcessUsage {
  uint64_t rss_kb = 0;       // VmRSS
  uint64_t peak_rss_kb = 0;  // VmHWM
  uint64_t cpu_ticks = 0;    // utime + stime, in clock ticks
};

// Empty when the process is gone or its files do not read as expected. pid 0: this process.
std::optional<ProcessUsage> ReadProcessUsage(uint32_t pid);

// The sum over several processes; empty when any of them does not read. Empty for none.
std::optional<ProcessUsage> ReadProcessesUsage(const std::vector<uint32_t>& pids);

// The parsers alone, for the texts of those two files.
std::optional<uint64_t> StatusFieldKb(std::string_view status, std::string_view field);
std::optional<uint64_t> CpuTicksOfStat(std::string_view stat);

// Processor time between two readings as a share of one processor (1.0: one busy core).
double CoreShare(uint64_t ticks_before, uint64_t ticks_after, double seconds);

}  // namespace strova::fleetsim
