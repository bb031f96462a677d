#pragma once
// This process's threads as /proc shows them: each one's name, its context switches
// (voluntary and not: each is a time the thread left the processor, so roughly one
// wake-up each), its run time by the scheduler's own account (nanoseconds, finer than the
// tick count of /proc/self/stat) and the system call it is waiting in.
#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ThreadRecord {
  long tid = 0;
  std::string name;       // /proc/self/task/TID/comm
  uint64_t switches = 0;  // voluntary_ctxt_switches + nonvoluntary_ctxt_switches
  uint64_t runNs = 0;     // schedstat's first field
  long syscall = -1;      // what it waits in; -1 when running or not in a call
};

inline std::string ReadProcText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline uint64_t StatusField(const std::string& status, const char* key) {
  const size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::char_traits<char>::length(key), nullptr, 10);
}

inline std::vector<long> ThreadIds() {
  std::vector<long> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.push_back(std::atol(entry->d_name));
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

inline ThreadRecord ReadThread(long tid) {
  const std::string base = "/proc/self/task/" + std::to_string(tid) + "/";
  ThreadRecord r;
  r.tid = tid;
  r.name = ReadProcText(base + "comm");
  while (!r.name.empty() && (r.name.back() == '\n' || r.name.back() == ' ')) r.name.pop_back();
  const std::string status = ReadProcText(base + "status");
  r.switches = StatusField(status, "voluntary_ctxt_switches:") +
               StatusField(status, "nonvoluntary_ctxt_switches:");
  std::istringstream(ReadProcText(base + "schedstat")) >> r.runNs;
  const std::string call = ReadProcText(base + "syscall");
  if (!call.empty() && call[0] >= '0' && call[0] <= '9') r.syscall = std::atol(call.c_str());
  return r;
}

// Threads in tid order; one that ends while it is read is left out.
inline std::vector<ThreadRecord> TakeThreadCensus() {
  std::vector<ThreadRecord> threads;
  for (long tid : ThreadIds()) {
    ThreadRecord r = ReadThread(tid);
    if (!r.name.empty()) threads.push_back(std::move(r));
  }
  return threads;
}

// The calls a waiting thread is usually found in, by name; others by number.
inline std::string SyscallName(long number) {
  if (number < 0) return "-";
  struct Known {
    long number;
    const char* name;
  };
  static const Known known[] = {
#ifdef SYS_read
      {SYS_read, "read"},
#endif
#ifdef SYS_poll
      {SYS_poll, "poll"},
#endif
#ifdef SYS_select
      {SYS_select, "select"},
#endif
#ifdef SYS_nanosleep
      {SYS_nanosleep, "nanosleep"},
#endif
#ifdef SYS_recvfrom
      {SYS_recvfrom, "recvfrom"},
#endif
#ifdef SYS_recvmsg
      {SYS_recvmsg, "recvmsg"},
#endif
#ifdef SYS_recvmmsg
      {SYS_recvmmsg, "recvmmsg"},
#endif
#ifdef SYS_futex
      {SYS_futex, "futex"},
#endif
#ifdef SYS_epoll_wait
      {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_epoll_pwait
      {SYS_epoll_pwait, "epoll_pwait"},
#endif
#ifdef SYS_epoll_pwait2
      {SYS_epoll_pwait2, "epoll_pwait2"},
#endif
#ifdef SYS_clock_nanosleep
      {SYS_clock_nanosleep, "clock_nanosleep"},
#endif
#ifdef SYS_pselect6
      {SYS_pselect6, "pselect6"},
#endif
#ifdef SYS_ppoll
      {SYS_ppoll, "ppoll"},
#endif
  };
  for (const Known& k : known) {
    if (k.number == number) return k.name;
  }
  return "syscall_" + std::to_string(number);
}
