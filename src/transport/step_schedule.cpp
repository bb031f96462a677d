/*
 * An entry waits either in the changed list or as a timed record in the heap. Heap records are not
 * searched for when plans change: raising the entry's scheduleStamp makes the older ones void, and
 * they are dropped once they reach the top or when Compact runs. TakeDue joins both sources into
 * one sorted list of work.
 */
#include "transport/step_schedule.h"

#include <algorithm>

namespace strova::transport {

void StepSchedule::Clear() {
  // Swapping with a temporary frees the memory, which clear() would keep.
  std::vector<uint32_t>().swap(changed_);
  std::vector<Step>().swap(heap_);
}

void StepSchedule::MarkChanged(PeerEntry* entry) {
  // Done even for an entry already listed, so no timed record stays valid beside the mark.
  entry->scheduledUs = UINT64_MAX;
  ++entry->scheduleStamp;
  if (entry->changeListed) return;
  entry->changeListed = true;
  changed_.push_back(entry->index);
}

void StepSchedule::ScheduleAt(PeerEntry* entry, uint64_t dueUs) {
  // A listed entry is stepped anyway, and an unchanged time needs no second record.
  if (entry->changeListed || entry->scheduledUs == dueUs) return;
  ++entry->scheduleStamp;
  entry->scheduledUs = dueUs;
  if (dueUs == UINT64_MAX) return;
  heap_.push_back(Step{dueUs, entry->index, entry->scheduleStamp});
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

void StepSchedule::Forget(PeerEntry* entry) {
  entry->scheduledUs = UINT64_MAX;
  ++entry->scheduleStamp;
}

void StepSchedule::SortChanged() { std::sort(changed_.begin(), changed_.end()); }

// If a record carries stamp 5 and the entry was rescheduled since, the entry holds 6 and the
// record no longer counts.
bool StepSchedule::Valid(const Step& step, const PeerTable& table) {
  const PeerEntry* e = table.at(step.index);
  return e != nullptr && e->inUse && e->scheduleStamp == step.stamp;
}

void StepSchedule::DropVoidTop(const PeerTable& table) {
  while (!heap_.empty() && !Valid(heap_.front(), table)) {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    heap_.pop_back();
  }
}

void StepSchedule::Compact(const PeerTable& table) {
  // Every reschedule leaves its old record behind: past twice the entries they go at once.
  if (heap_.size() < 2 * static_cast<size_t>(table.inUse()) + 64) return;
  heap_.erase(std::remove_if(heap_.begin(), heap_.end(),
                             [&](const Step& s) { return !Valid(s, table); }),
              heap_.end());
  std::make_heap(heap_.begin(), heap_.end(), Later);
}

void StepSchedule::TakeDue(uint64_t nowUs, PeerTable& table, std::vector<uint32_t>* work) {
  work->clear();
  // The swap also passes the caller's old buffer to changed_, so the two are reused in turn.
  work->swap(changed_);
  // An entry's step may have taken it off the list without removing its index (AfterStep);
  // only those still marked, each once, are due for their change.
  size_t kept = 0;
  for (uint32_t index : *work) {
    PeerEntry* e = table.at(index);
    if (e == nullptr || !e->changeListed) continue;
    // Clearing the mark at the first meeting makes a second copy of the index fail the test above.
    e->changeListed = false;
    (*work)[kept++] = index;
  }
  work->resize(kept);
  while (true) {
    DropVoidTop(table);
    if (heap_.empty() || heap_.front().dueUs > nowUs) break;
    PeerEntry* e = table.at(heap_.front().index);
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    heap_.pop_back();
    // Resets scheduledUs too; otherwise ScheduleAt would take the same time for already scheduled
    // and add no record.
    Forget(e);
    work->push_back(e->index);
  }
  Compact(table);
  std::sort(work->begin(), work->end());
  work->erase(std::unique(work->begin(), work->end()), work->end());
}

uint64_t StepSchedule::Earliest(PeerTable& table, PeerEntry** entry) {
  DropVoidTop(table);
  if (heap_.empty()) {
    *entry = nullptr;
    return UINT64_MAX;
  }
  *entry = table.at(heap_.front().index);
  return heap_.front().dueUs;
}

}  // namespace strova::transport
