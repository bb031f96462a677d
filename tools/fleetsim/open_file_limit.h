#pragma once
// Every simulated machine holds a socket of its own: the open-file limit decides how many
// there can be. The soft limit is raised to the hard one, and as root the hard one too (up to
// /proc/sys/fs/nr_open).
#include <cstdint>
#include <string>

namespace strova::fleetsim {

// Files this process keeps open besides the machines' sockets (standard streams, epoll,
// /proc reads), with room to spare.
inline constexpr uint64_t kFilesBesideSockets = 32;

struct FileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the limit as far as allowed toward `wanted` open files; returns what holds after.
FileLimit RaiseOpenFileLimit(uint64_t wanted);
// How many machines a limit allows.
uint64_t MachinesWithin(const FileLimit& limit);

}  // namespace strova::fleetsim
