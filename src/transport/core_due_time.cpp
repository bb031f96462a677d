// When the core must be stepped next, so that the thread that steps it can sleep until then.
// Each rule mirrors one of RunCycle's: a step at the time given here does what a step every
// millisecond would have done by then.
#include <algorithm>

#include "transport/transport_core.h"
#include "transport/wire_time.h"

namespace strova::transport {
namespace {

// The first microsecond of millisecond `dueMs` of the wrapping clock; `nowUs` once it came.
uint64_t MillisecondDue(uint64_t nowUs, uint32_t dueMs) {
  const int32_t ahead = static_cast<int32_t>(dueMs - ToMilliseconds(nowUs));
  if (ahead <= 0) return nowUs;
  return (nowUs / 1000 + static_cast<uint64_t>(ahead)) * 1000;
}

}  // namespace

uint64_t TransportCore::NextDueTime(uint64_t nowUs, uint64_t acksDueUs) {
  uint64_t due = UINT64_MAX;
  {
    platform::CriticalSectionLock hold(&requestsLock_);
    // A request whose attempts are spent is due too: its failure is told then.
    for (const ConnectRequest& r : requests_) {
      due = std::min(due, MillisecondDue(nowUs, r.nextRequestTime));
    }
  }
  if (allChanged_) {
    // The settings or the sockets changed since the last cycle: every entry is asked.
    for (uint32_t i = 0; i < table_.made() && due > nowUs; ++i) {
      const PeerEntry* entry = table_.at(i);
      if (!entry->inUse || !SocketPresent(entry->socketIndex)) continue;
      due = std::min(due, EntryDueTime(*entry, nowUs, acksDueUs));
    }
    return due;
  }
  // Entries changed since their step are looked at here; the others wait in the schedule
  // with the time their step has something to do.
  for (uint32_t index : schedule_.changed()) {
    if (due <= nowUs) break;
    const PeerEntry* entry = table_.at(index);
    if (!entry->inUse || !SocketPresent(entry->socketIndex)) continue;
    due = std::min(due, EntryDueTime(*entry, nowUs, acksDueUs));
  }
  if (due > nowUs) {
    PeerEntry* first = nullptr;
    const uint64_t scheduled = schedule_.Earliest(table_, &first);
    // A time that came already is asked again: it may lie before nowUs.
    due = std::min(due, scheduled > nowUs ? scheduled : EntryDueTime(*first, nowUs, acksDueUs));
  }
  return due;
}

uint64_t TransportCore::EntryDueTime(const PeerEntry& entry, uint64_t nowUs,
                                     uint64_t acksDueUs) const {
  const ReliableLink& link = entry.link;
  if (link.dead() || link.MessagesWaiting()) return nowUs;
  uint64_t due = link.NextWakeTime(nowUs, acksDueUs);
  switch (entry.state) {
    case kConnected:
      if (link.UnackedCount() == 0) {
        due = std::min(due, MillisecondDue(nowUs, entry.lastReliableSend + kKeepAliveQuietMs + 1));
      }
      if (settings_.periodicPing || entry.lowestPing == kNoPing) {
        due = std::min(
            due, entry.nextPingTime == 0 ? nowUs : MillisecondDue(nowUs, entry.nextPingTime + 1));
      }
      break;
    case kDisconnectAfterSending:
    case kDisconnectAfterRefusal:
      if (!link.OutgoingDataWaiting()) return nowUs;
      break;
    case kDisconnectAfterAcknowledging:
      if (!link.AcknowledgementsWaiting()) return nowUs;
      break;
    case kRequestedConnection:
    case kAcceptedRequest:
      due = std::min(due, MillisecondDue(nowUs, entry.connectionTime + kConnectingLimitMs + 1));
      break;
    case kUnverifiedConnection:
      due = std::min(due, MillisecondDue(nowUs, entry.connectionTime + kUnverifiedLimitMs + 1));
      break;
    default:
      break;
  }
  return due;
}

}  // namespace strova::transport
