#pragma once
// The threads of this process as the system lists them (/proc/self/task). A thread that has
// been joined leaves the list a moment after the join returns, later still on a loaded
// machine, so a test waits (bounded) for the threads it saw start to be gone instead of
// comparing counts at once.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

namespace strova::test_support {

inline std::set<long> ThreadIds() {
  std::set<long> ids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
  }
  closedir(d);
  return ids;
}

inline size_t ThreadCount() { return ThreadIds().size(); }

// The threads listed now that `before` did not list.
inline std::set<long> ThreadsStartedSince(const std::set<long>& before) {
  std::set<long> started;
  for (long id : ThreadIds()) {
    if (before.count(id) == 0) started.insert(id);
  }
  return started;
}

// True once none of `ids` is listed any more; false after `timeoutMs`.
inline bool WaitUntilGone(const std::set<long>& ids, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool listed = false;
    for (long id : ThreadIds()) listed = listed || ids.count(id) != 0;
    if (!listed) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The process's threads once a first thread has come and gone: a sanitizer starts a thread
// of its own with the first thread of the process, which is not the code under test's.
inline std::set<long> SettledThreadIds() {
  const std::set<long> before = ThreadIds();
  std::thread([] {}).join();
  WaitUntilGone(ThreadsStartedSince(before), 5000);
  return ThreadIds();
}

}  // namespace strova::test_support
