#pragma once
// The machines' next due times in one min-heap. A machine whose time changes is pushed again;
// the older entry stays behind and is skipped when it surfaces, since the owner keeps each
// machine's current time (Current) to compare with.
#include <cstdint>
#include <queue>
#include <vector>

namespace strova::fleetsim {

class DueQueue {
 public:
  explicit DueQueue(size_t machines) : current_(machines, UINT64_MAX) {}

  // Plans `machine` for `due_us` (UINT64_MAX: nothing planned).
  void Plan(uint32_t machine, uint64_t due_us) {
    if (current_[machine] == due_us) return;
    current_[machine] = due_us;
    if (due_us != UINT64_MAX) heap_.push(Entry{due_us, machine});
  }
  // The earliest time planned, UINT64_MAX when none.
  uint64_t Earliest() {
    DropStale();
    return heap_.empty() ? UINT64_MAX : heap_.top().due_us;
  }
  // Takes a machine due by `now_us`; false when none is. It stays unplanned until Plan.
  bool TakeDue(uint64_t now_us, uint32_t* machine) {
    DropStale();
    if (heap_.empty() || heap_.top().due_us > now_us) return false;
    *machine = heap_.top().machine;
    current_[*machine] = UINT64_MAX;
    heap_.pop();
    return true;
  }
  size_t size() const { return heap_.size(); }

 private:
  struct Entry {
    uint64_t due_us;
    uint32_t machine;
    bool operator>(const Entry& other) const { return due_us > other.due_us; }
  };

  void DropStale() {
    while (!heap_.empty() && current_[heap_.top().machine] != heap_.top().due_us) heap_.pop();
  }

  std::vector<uint64_t> current_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
};

}  // namespace strova::fleetsim
