#pragma once
// Runs the calling thread on the processor it is on while the object lives: datagrams it
// sends one after the other, from one socket or several, then reach a socket in the order
// they were sent, even when the machine is busy. Where pinning is refused it does nothing.
#include <sched.h>

namespace strova::test_support {

class PinnedToOneProcessor {
 public:
  PinnedToOneProcessor() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneProcessor() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
  PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace strova::test_support
