#pragma once
// Which entries of the peer table a cycle must step: the entries something happened to
// since their last step (a datagram, a send, a new state), and the others by the time their
// next rule comes due (resends, keep-alive, pings, time-outs), in a heap. A cycle then
// visits only those, and the time the core is next due is the heap's top instead of a scan.
// Not thread-safe: the core's table lock covers it.
#include <cstdint>
#include <vector>

#include "transport/peer_table.h"

namespace strova::transport {

class StepSchedule {
 public:
  void Clear();
  // Something changed the entry: it is stepped at the next cycle.
  void MarkChanged(PeerEntry* entry);
  // Nothing happens to the entry before `dueUs` (UINT64_MAX: never) unless it changes.
  void ScheduleAt(PeerEntry* entry, uint64_t dueUs);
  // The entry left the table: what was scheduled for it is void.
  void Forget(PeerEntry* entry);

  // The entries changed since their last step, in the order they changed (an index may
  // stand there twice, or for an entry whose step took it off since: readers of the list
  // only look).
  const std::vector<uint32_t>& changed() const { return changed_; }
  // A step took the entry's change into account: it need not be stepped for it again.
  static void Unlist(PeerEntry* entry) { entry->changeListed = false; }
  // Sorts the changed entries by index.
  void SortChanged();
  // Moves the changed entries and those scheduled by `nowUs` into `*work`, by index.
  void TakeDue(uint64_t nowUs, PeerTable& table, std::vector<uint32_t>* work);
  // The earliest time scheduled for an entry (UINT64_MAX when none), and the entry.
  uint64_t Earliest(PeerTable& table, PeerEntry** entry);

 private:
  struct Step {
    uint64_t dueUs;
    uint32_t index;
    uint32_t stamp;
  };
  static bool Later(const Step& a, const Step& b) { return a.dueUs > b.dueUs; }
  static bool Valid(const Step& step, const PeerTable& table);
  void DropVoidTop(const PeerTable& table);
  void Compact(const PeerTable& table);

  std::vector<uint32_t> changed_;
  std::vector<Step> heap_;  // min-heap by due time; void records are dropped on the way
};

}  // namespace strova::transport
