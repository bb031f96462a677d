/*
 * Moves the process's open-file limit toward a wanted count and translates the outcome into a
 * number of sockets. The caller raises first, then passes the returned limit to MachinesWithin.
 */
#include "open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace strova::fleetsim {
namespace {

uint64_t SystemCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (in >> value) return value;
  return 1u << 20;
}

}  // namespace

FileLimit RaiseOpenFileLimit(uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return FileLimit{};
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
      // Only root may raise the hard limit; anyone else keeps it.
      raised.rlim_max = std::min<uint64_t>(wanted, SystemCeiling());
      raised.rlim_cur = raised.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // setrlimit applies both values or neither, so after a refusal the soft limit is tried
        // again alone, up to the unchanged hard one.
        raised = limit;
        raised.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
      }
    } else {
      raised.rlim_cur = wanted;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
    // Read back, so the result is what the kernel holds even if a setrlimit call failed.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return FileLimit{limit.rlim_cur, limit.rlim_max};
}

uint64_t MachinesWithin(const FileLimit& limit) {
  // The comparison keeps the unsigned subtraction from wrapping: a soft limit of 32 or less gives
  // 0.
  return limit.soft > kFilesBesideSockets ? limit.soft - kFilesBesideSockets : 0;
}

}  // namespace strova::fleetsim
