/*
 * Runs the transport over UDP sockets: it reads datagrams, passes them to core_ and carries out
 * the core's sends and deliveries through SendDatagram and DeliverPacket. Sends to peers, closes
 * and socket changes are queued as commands; whichever thread next runs a cycle under the table
 * lock takes them in order and then steps the peers. Finished packets go from completed_ to
 * receiveQueue_ and from there past the sinks to the caller of Receive. An event thread runs
 * cycles for work that callers leave undone and otherwise sleeps until the next due time. Start
 * must succeed before messages or connections are accepted.
 */
#include "transport/udp_transport.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "core/monotonic_clock.h"
#include "platform/socket_api.h"
#include "platform/tick_clock.h"
#include "transport/address_text.h"
#include "transport/connected_message.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"
#include "transport/wire_time.h"

namespace strova::transport {
namespace {

// 2 << 20 is 2,097,152 bytes, so the event thread gets a stack of 2 MiB.
constexpr unsigned kEventThreadStack = 2u << 20;
// A blocking Stop looks at the peer count again after each sleep of this length, so it can overrun
// its blockMs by about one sleep.
constexpr uint32_t kStopPollMs = 15;
constexpr uint32_t kStartPollMs = 10;
constexpr int kMaxStartPolls = 500;          // 5 s for the event thread to come up
constexpr int kMaxDatagramsPerSocketCycle = 4096;
constexpr uint32_t kThreadJoinMs = 5000;
// How long after a caller last read the sockets the event thread takes them back.
constexpr int32_t kCallersQuietMs = 5;
// The event thread's longest wait when nothing is due, so that no wait is unbounded.
constexpr int32_t kLongestEventWaitMs = 1000;

// The 32-bit count wraps after about 49.7 days, so two stamps cannot simply be compared; Stop
// measures elapsed time with MillisecondsBetween.
uint32_t NowMs() { return core::LibraryClockMilliseconds(); }

}  // namespace

// Returns null when there is no memory for the object. The caller owns the result, and each
// transport gets a newly generated guid.
NetTransport* CreateNetTransport() {
  return new (std::nothrow) UdpTransport(GeneratePeerGuid());
}

// The core keeps pointers to this object, as its output, and to sinks_, so it sees sinks attached
// later without being told. The object must therefore stay at its address for as long as the core
// lives.
UdpTransport::UdpTransport(const PeerGuid& guid) : core_(guid, this, &sinks_) {
  upnp::LockCreate(&commandsLock_);
  upnp::LockCreate(&completedLock_);
  upnp::LockCreate(&receiveLock_);
}

UdpTransport::~UdpTransport() {
  // Stop comes first because it still uses the locks deleted below, as does the event thread it
  // ends. With a block time of 0 it queues no disconnection notices.
  Stop(0, 0);
  ClearBans();
  CloseSockets();
  upnp::LockDelete(&receiveLock_);
  upnp::LockDelete(&completedLock_);
  upnp::LockDelete(&commandsLock_);
}

// --- Start and stop ---

bool UdpTransport::Start(uint32_t maxPeers, int32_t sleepMs, const SocketSpec* specs,
                         uint32_t count) {
  // A running transport is refused before CloseSockets is reached, which would otherwise take the
  // sockets away from the live event thread.
  if (IsActive()) return false;
  if (specs == nullptr || count == 0 || maxPeers == 0 || count > kMaxSockets) return false;
  CloseSockets();
  for (uint32_t i = 0; i < count; ++i) {
    // An empty spec still takes up its slot, so a socket's index is the same as its place in
    // `specs`, and later calls such as Connect can name it by that index.
    if (specs[i].kind == kEmptySocketSlot) {
      sockets_[i].handle = upnp::kInvalidSocket;
    } else if (specs[i].kind == kCreateUdpSocket) {
      // The host field has a fixed size and may fill it without a terminator; the one extra zero
      // byte guarantees that the copy ends.
      char host[sizeof specs[i].host + 1] = {};
      std::memcpy(host, specs[i].host, sizeof specs[i].host);
      const int handle = upnp::CreateUdpSocket(specs[i].port, host);
      if (handle == upnp::kInvalidSocket) {
        socketCount_ = i;
        // CloseSockets goes through all slots, so the sockets opened for earlier specs are closed
        // too and a failed Start leaves none open.
        CloseSockets();
        return false;
      }
      sockets_[i].handle = handle;
    } else {
      socketCount_ = i;
      CloseSockets();
      return false;
    }
    sockets_[i].owned = true;
    sockets_[i].kind = specs[i].kind;
  }
  socketCount_ = count;

  {
    platform::CriticalSectionLock hold(core_.tableLock());
    core_.OpenTable(maxPeers, core::LibraryClockMicroseconds());
    // Set under the table lock and only after OpenTable, so a cycle that gets the lock and finds
    // the flag set has a table to work on.
    tableReady_ = true;
    // Goes over all kMaxSockets slots, not just `count`, so that slots marked by an earlier run
    // are cleared. With one socket given, slot 0 is present and the others are marked absent.
    for (uint32_t i = 0; i < kMaxSockets; ++i) {
      core_.SetSocketPresent(i, i < count && sockets_[i].handle != upnp::kInvalidSocket);
    }
  }

  if (endThreads_) {
    sleepMs_ = sleepMs;
    // Commands left over from before this start are dropped, so they do not run against the new
    // table.
    FreeCommands();
    char texts[upnp::kLocalAddressCount][upnp::kAddressTextBytes] = {};
    upnp::LocalAddresses(texts);
    const int socket0 = sockets_[0].handle;
    // The local addresses are all recorded with the port of socket 0; when that slot is empty the
    // port is 0.
    const uint16_t port = socket0 == upnp::kInvalidSocket ? 0 : upnp::BoundPort(socket0);
    PeerAddress local[kReportedLocalAddresses];
    for (int i = 0; i < kReportedLocalAddresses; ++i) {
      in_addr parsed{};
      // A text that is empty or not a dotted IPv4 address leaves its entry at the default.
      // inet_pton gives the address in network byte order, the same order in which HandleDatagram
      // receives its sender's address.
      if (texts[i][0] != '\0' && inet_pton(AF_INET, texts[i], &parsed) == 1) {
        local[i] = PeerAddress{parsed.s_addr, port};
      }
    }
    {
      platform::CriticalSectionLock hold(core_.tableLock());
      core_.SetLocalAddresses(local);
    }
    // Must be cleared before the thread begins: its loop tests the flag first and would end at
    // once.
    endThreads_ = false;
    thread_ = platform::BeginThreadEx(nullptr, kEventThreadStack, &EventThreadMain, this, 0,
                                      nullptr);
    if (thread_ == nullptr) {
      Stop(0, 0);
      return false;
    }
    // The thread sets threadRunning_ before it enters its loop, so Start reports success only when
    // somebody is there to run cycles. If that takes too long, Stop undoes what was set up.
    for (int i = 0; i < kMaxStartPolls && !threadRunning_; ++i) platform::Sleep(kStartPollMs);
    if (!threadRunning_) {
      Stop(0, 0);
      return false;
    }
  }
  for (NetEventSink* sink : sinks_) sink->OnStart();
  return true;
}

// With blockMs above 0, each peer in use is sent a disconnection notice, and the call then waits
// until the table has no entry in use or the time is up. That part must precede endThreads_,
// because sending and acknowledging need cycles that still run. With blockMs 0 the entries are
// dropped without a notice from here.
void UdpTransport::Stop(uint32_t blockMs, uint8_t orderingChannel) {
  const bool wasActive = IsActive();
  if (wasActive && blockMs > 0) {
    std::vector<PeerAddress> inUse;
    {
      // The addresses are copied out first because QueueSend may run a cycle, and a cycle can
      // change the very entries this loop walks.
      platform::CriticalSectionLock hold(core_.tableLock());
      for (uint32_t i = 0; i < core_.slotsMade(); ++i) {
        const PeerEntry* e = core_.slot(i);
        if (e->inUse) inUse.push_back(e->address);
      }
    }
    for (const PeerAddress& address : inUse) {
      uint8_t* notice = AllocateMessageData(1);
      notice[0] = MSG_DISCONNECTION_NOTICE;
      // 8 is the length in bits of the one-byte notice. RunCommand applies the mode after it has
      // handed the message to the core, so the notice is in before the entry changes state.
      QueueSend(notice, 8, 3, kReliableOrdered, orderingChannel, address, false,
                kDisconnectAfterSending);
    }
    const uint32_t start = NowMs();
    while (CountPeerEntries() > 0 && MillisecondsBetween(start, NowMs()) < blockMs) {
      platform::Sleep(kStopPollMs);
    }
  }
  if (wasActive) {
    for (NetEventSink* sink : sinks_) sink->OnStop();
  }
  // The flag is set before the two wake-ups: a receiver or event thread that wakes must find it
  // set, or it would go back to waiting.
  endThreads_ = true;
  receiveWaiter_.Wake();
  WakeEventThread();
  if (thread_ != nullptr) {
    platform::WaitForSingleObject(thread_, kThreadJoinMs);
    platform::CloseHandle(thread_);
    thread_ = nullptr;
  }
  {
    platform::CriticalSectionLock hold(core_.tableLock());
    // Cleared under the table lock, where RunCycleHere tests it, so no cycle starts on a table
    // that is being closed.
    tableReady_ = false;
    core_.CloseTable(core::LibraryClockMicroseconds());
  }
  // Comes after the table is closed, when no further cycle can deliver into completed_.
  ReleaseQueuedPackets();
  CloseSockets();
  FreeCommands();
}

// Becomes true when Start clears endThreads_, slightly before the event thread reports that it
// runs, and turns false as soon as Stop sets the flag, while the table still exists.
bool UdpTransport::IsActive() { return !endThreads_ && TableReady(); }

void UdpTransport::CloseSockets() {
  for (uint32_t i = 0; i < kMaxSockets; ++i) {
    // The exchange empties the slot and yields the old handle in one step, so two threads cannot
    // both close it. A socket that is not owned is only forgotten; whoever supplied it has to
    // close it.
    const int handle = sockets_[i].handle.exchange(upnp::kInvalidSocket);
    if (handle != upnp::kInvalidSocket && sockets_[i].owned) upnp::CloseSocket(handle);
    sockets_[i].owned = false;
    sockets_[i].kind = kEmptySocketSlot;
  }
  socketCount_ = 0;
}

void UdpTransport::ReleaseQueuedPackets() {
  {
    platform::CriticalSectionLock hold(&completedLock_);
    for (NetPacket* p : completed_) FreePacket(p);
    completed_.clear();
  }
  platform::CriticalSectionLock hold(&receiveLock_);
  for (NetPacket* p : receiveQueue_) FreePacket(p);
  receiveQueue_.clear();
  receiveQueue_.shrink_to_fit();
}

// A send command owns its message buffer until RunCommand passes it on, so commands that will
// never run have to free theirs here.
void UdpTransport::FreeCommands() {
  platform::CriticalSectionLock hold(&commandsLock_);
  for (TransportCommand& c : commands_) FreeMessageData(c.data);
  commands_.clear();
}

// --- The event thread ---

unsigned UdpTransport::EventThreadMain(void* self) {
  auto* transport = static_cast<UdpTransport*>(self);
  transport->threadRunning_ = true;
  // The last wait watched the sockets and ended early: a datagram came, or a wake-up.
  bool woken = true;
  while (!transport->endThreads_) {
    // While callers read the sockets themselves (Receive) this thread steps in only for
    // work left to it, and leaves the sockets to them: two threads woken by every datagram
    // would fight over the table, and a thread woken for nothing delays the callers' round
    // trips now and then.
    const uint64_t now = core::LibraryClockMicroseconds();
    const uint64_t sinceRead = now - transport->lastCallerReadUs_;
    const uint64_t quietUs = transport->CallersQuietUs();
    const bool callersReading = sinceRead < quietUs;
    int32_t waitMs = 0;
    bool watch = false;
    {
      platform::CriticalSectionLock hold(transport->core_.tableLock());
      // A wake-up that only moved the due time sooner runs no cycle before it.
      if ((woken && !callersReading) || transport->CommandsQueued() ||
          transport->DueTimeLocked(now) <= now) {
        // Queued commands and due work run even while callers read the sockets; a wake-up by a
        // datagram alone is left to the callers.
        transport->RunCycleLocked(CycleKind::kEvent);
      }
      // The clock is read again because the cycle took time: a wait counted from the older reading
      // would end too late.
      const uint64_t planned = core::LibraryClockMicroseconds();
      waitMs = transport->EventWaitMs(planned, transport->DueTimeLocked(planned));
      // A receiver waiting, or one that holds a receipt and comes back for the step it
      // owes, reads the sockets.
      watch = transport->waitingReceivers_.load() == 0 && !transport->stepOwed_.load();
      if (callersReading && woken) {
        // A datagram woke it: the callers may take it until they count as quiet, then it
        // is this thread's.
        waitMs = std::min(waitMs, static_cast<int32_t>((quietUs - sinceRead + 999) / 1000));
        // For example, with a quiet time of 5000 us and a last read 3200 us ago, the wait is (1800
        // + 999) / 1000 = 2 ms. The sockets go unwatched, since the datagram still lying there
        // would end the wait at once. If no caller takes it, a later round watches the sockets
        // again and finds it.
        watch = false;
      }
      // Published while the table lock is still held, so that a cycle on another thread which
      // brings work forward can compare against this time and cut the wait short.
      transport->eventWakeUs_ = planned + uint64_t(std::max(waitMs, 0)) * 1000;
    }
    // A wait of 0 comes about when sleepMs_ is 0 and work is still due. The thread then yields
    // instead of sleeping, and clears eventWakeUs_ because there is no wait to cut short.
    if (waitMs < 1) {
      transport->eventWakeUs_ = 0;
      std::this_thread::yield();
      woken = true;
      continue;
    }
    transport->WaitForSockets(transport->waiter_, watch, waitMs);
    // Back to 0, which tells other threads that no wait is under way. The old value is kept to
    // judge below whether the wait ended early.
    const uint64_t planned = transport->eventWakeUs_.exchange(0);
    transport->eventWaits_.fetch_add(1);
    transport->eventWaitedMs_.fetch_add(static_cast<uint64_t>(waitMs));
    // A wait that ran its full length leaves this false, and the next round then runs a cycle only
    // for commands or due work.
    woken = watch && core::LibraryClockMicroseconds() < planned;
  }
  transport->threadRunning_ = false;
  return 0;
}

void UdpTransport::WakeEventThread() { waiter_.Wake(); }

// The larger of the sleep time and kCallersQuietMs, in microseconds: a sleepMs_ of 0 gives 5000,
// one of 30 gives 30,000. The floor keeps callers counted as reading between two closely spaced
// reads even when the sleep time is tiny.
uint64_t UdpTransport::CallersQuietUs() const {
  return uint64_t{static_cast<uint32_t>(std::max<int32_t>(sleepMs_, kCallersQuietMs))} * 1000;
}

bool UdpTransport::CommandsQueued() {
  platform::CriticalSectionLock hold(&commandsLock_);
  return !commands_.empty();
}

// The caller holds the table lock. Without a table nothing is ever due. While a receive cycle has
// put off its step, acknowledgements fall due only when the owed wait is over; otherwise `nowUs`
// is passed, which makes them due at once.
uint64_t UdpTransport::DueTimeLocked(uint64_t nowUs) {
  if (!TableReady()) return UINT64_MAX;
  const uint64_t owedDue =
      stepOwed_.load() ? stepOwedSinceUs_ + uint64_t{owedAckWaitMs_.load()} * 1000 : nowUs;
  uint64_t due = core_.NextDueTime(nowUs, owedDue);
  // The owed step is work of its own, even if the core has nothing else planned. Owed since 10,000
  // us with a wait of 10 ms, it is due at 20,000; asked at 25,000, the answer is 25,000, never a
  // time in the past.
  if (stepOwed_.load()) due = std::min(due, std::max(owedDue, nowUs));
  return due;
}

int32_t UdpTransport::EventWaitMs(uint64_t nowUs, uint64_t dueUs) const {
  // Something due now that the cycle just run did not do waits the shortest wait, so that
  // a rule this thread cannot meet at once does not make it spin.
  if (dueUs <= nowUs) return sleepMs_;
  // Rounded up, so 1500 us becomes 2 ms: rounding down would wake the thread before the work is
  // due and send it round again for nothing. The cap is applied before the cast, so a far-off due
  // time cannot overflow the 32-bit result.
  const uint64_t ms = (dueUs - nowUs + 999) / 1000;
  return static_cast<int32_t>(std::min<uint64_t>(ms, kLongestEventWaitMs));
}

void UdpTransport::WakeEventThreadIfDueSooner(uint64_t nowUs) {
  // The table lock must be held. A value of 0 means the event thread is not waiting; it will work
  // out the due time itself before it next sleeps, so it needs no wake-up.
  const uint64_t planned = eventWakeUs_.load();
  if (planned != 0 && DueTimeLocked(nowUs) < planned) WakeEventThread();
}

// With watchSockets false the list stays empty, and only the time limit or a Wake ends the wait.
// Slots without a socket are left out, so the handles are packed together and n may be less than
// socketCount_.
void UdpTransport::WaitForSockets(platform::SocketWaiter& waiter, bool watchSockets, int32_t ms) {
  int handles[kMaxSockets];
  int n = 0;
  const uint32_t count = watchSockets ? std::min<uint32_t>(socketCount_, kMaxSockets) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int handle = sockets_[i].handle;
    if (handle != upnp::kInvalidSocket) handles[n++] = handle;
  }
  waiter.Wait(handles, n, ms);
}

// Runs one cycle on the calling thread and tells whether it did. With mayWait false a busy table
// makes it return at once, so a sender is not held up by another thread's cycle; its command stays
// queued.
bool UdpTransport::RunCycleHere(CycleKind kind, bool mayWait) {
  platform::CriticalSection* table = core_.tableLock();
  if (mayWait) {
    platform::EnterCriticalSection(table);
  } else if (!platform::TryEnterCriticalSection(table)) {
    return false;
  }
  // A critical section lets its owner in again, so the lock alone does not stop a cycle from being
  // started inside a cycle; inCycle_ does. The other two flags are tested here, under the lock,
  // because Stop may have run since the caller looked.
  const bool run = !inCycle_ && TableReady() && !endThreads_;
  if (run) {
    RunCycleLocked(kind);
    if (kind == CycleKind::kReceive || kind == CycleKind::kWaitingReceive) {
      // This stamp makes the event thread leave the sockets to callers for a while. Send cycles do
      // not set it: a thread that only sends gives no promise to come back and read.
      lastCallerReadUs_ = cycleNowUs_;
    }
  }
  platform::LeaveCriticalSection(table);
  return run;
}

void UdpTransport::RunCycleLocked(CycleKind kind) {
  inCycle_ = true;
  // Taken before the sockets are read, because handling a datagram can already deliver packets,
  // and those count as receipts of this cycle too.
  const uint64_t deliveredBefore = deliveredCount_;
  const bool receiving = kind == CycleKind::kReceive || kind == CycleKind::kWaitingReceive;
  if (kind != CycleKind::kSend) ReadSockets();
  // Both queues keep their blocks from cycle to cycle.
  LinkQueue<TransportCommand>& work = commandsTaken_;
  {
    platform::CriticalSectionLock commands(&commandsLock_);
    // The swap keeps commandsLock_ held only for a moment. Commands queued while these run land in
    // the other queue and wait for the next cycle, so a cycle works through a fixed list.
    work.swap(commands_);
  }
  const uint64_t now = core::LibraryClockMicroseconds();
  const bool ranCommands = !work.empty();
  for (TransportCommand& command : work) RunCommand(command, now);
  work.clear();
  // A receipt handed to the caller leaves its acknowledgement to the next cycle, which a
  // reply the caller sends at once then carries in the same datagram. Only one cycle in a
  // row defers; the event thread takes an owed step within its wait time.
  if (receiving && !ranCommands && !stepOwed_.load()) {
    core_.DeliverReceived(now);
    if (deliveredCount_ != deliveredBefore) {
      stepOwed_ = true;
      stepOwedSinceUs_ = now;
      // The step just put off has a due time now, which may lie before the event thread's planned
      // wake-up. stepOwed_ and its time must be set before this call, as DueTimeLocked reads both.
      WakeEventThreadIfDueSooner(now);
      // This early return has to clear the flag as well, or RunCycleHere would refuse every later
      // cycle.
      inCycle_ = false;
      return;
    }
  }
  StepPeers();
  // A sender reads after its datagram left: acknowledgements that came meanwhile free what
  // they cover now, not when the event thread is next scheduled.
  if (kind == CycleKind::kSend && ReadSockets() > 0) StepPeers();
  // The event thread needs no such wake-up after its own cycle, since it works out its wait afresh
  // right afterwards.
  if (kind != CycleKind::kEvent) WakeEventThreadIfDueSooner(core::LibraryClockMicroseconds());
  inCycle_ = false;
}

uint32_t UdpTransport::ReadSockets() {
  // One time stands for all datagrams of this read: HandleDatagram passes it to the core, and
  // RunCycleHere uses it as the time of the caller's last read.
  cycleNowUs_ = core::LibraryClockMicroseconds();
  uint32_t read = 0;
  const uint32_t count = std::min<uint32_t>(socketCount_, kMaxSockets);
  for (uint32_t i = 0; i < count; ++i) {
    const int handle = sockets_[i].handle;
    if (handle == upnp::kInvalidSocket) continue;
    read += static_cast<uint32_t>(upnp::ReceiveWaitingDatagrams(
        handle, &receiveBatch_, this, static_cast<int>(i), kMaxDatagramsPerSocketCycle));
  }
  return read;
}

void UdpTransport::StepPeers() {
  // A link's step does nothing at a time it was already stepped at: several cycles can
  // fall in one microsecond, and an acknowledgement must not wait for a later one.
  const uint64_t now = std::max(core::LibraryClockMicroseconds(), lastStepUs_ + 1);
  // If the clock still shows 5000 and the last step was at 5000, this step runs as 5001. Step
  // times therefore always rise, and each call counts as a new step.
  core_.RunCycle(now);
  lastStepUs_ = now;
  // The step sends what was put off, so nothing is owed any longer and the next receive cycle may
  // defer again.
  stepOwed_ = false;
  connectedSinceStep_ = false;
}

void UdpTransport::HandleDatagram(const uint8_t* data, int length, uint32_t ipNetworkOrder,
                                  uint16_t portHostOrder, int socketIndex) {
  if (length <= 0) return;
  const bool offline = ClassifyDatagram(data, static_cast<uint32_t>(length)) == DatagramKind::kOffline;
  // Datagrams read in one go are judged as if each had come on its own: what the connected
  // ones before settled (an entry closing once its notice is acknowledged) is stepped before
  // an offline one (a new connection request from that address) sees the table.
  if (offline && connectedSinceStep_) StepPeers();
  core_.HandleDatagram(data, static_cast<uint32_t>(length), PeerAddress{ipNetworkOrder, portHostOrder},
                       static_cast<uint32_t>(socketIndex), cycleNowUs_);
  // Set only after the datagram is handled. A run of connected datagrams thus shares one step,
  // taken either before the next offline datagram or at the end of the cycle.
  if (!offline) connectedSinceStep_ = true;
}

void UdpTransport::RunCommand(TransportCommand& command, uint64_t nowUs) {
  switch (command.type) {
    case TransportCommand::kSend: {
      const bool taken = core_.SendImmediate(command.data, command.bits, command.priority,
                                             command.reliability, command.channel,
                                             command.broadcast, true, nowUs, command.address);
      // A true result means that the core has taken the buffer over. Otherwise it still belongs to
      // the command and is freed here; clearing the pointer afterwards rules out a second free.
      if (!taken) FreeMessageData(command.data);
      command.data = nullptr;
      // Applied after the send, so that a closing mode does not shut the entry before its last
      // message is in. A message without an address, such as a broadcast to all, changes no entry.
      if (command.connectionMode != 0 && !command.address.IsUnset()) {
        core_.SetConnectionMode(command.address, command.connectionMode);
      }
      break;
    }
    case TransportCommand::kClose:
      core_.CloseImmediate(command.address, nowUs);
      break;
    case TransportCommand::kReplaceSocket:
      if (command.socketIndex < kMaxSockets) {
        SocketSlot& slot = sockets_[command.socketIndex];
        const int old = slot.handle.exchange(command.socketHandle);
        // Putting the same handle back, for example to change only who owns it, must not close it;
        // hence the comparison with the new handle.
        if (old != upnp::kInvalidSocket && slot.owned && old != command.socketHandle) {
          upnp::CloseSocket(old);
        }
        slot.owned = command.owned;
        core_.SetSocketPresent(command.socketIndex, command.socketHandle != upnp::kInvalidSocket);
      }
      break;
    case TransportCommand::kAddSocket:
      if (command.socketIndex < kMaxSockets) {
        SocketSlot& slot = sockets_[command.socketIndex];
        int handle = upnp::kInvalidSocket;
        if (command.spec.kind == kCreateUdpSocket) {
          char host[sizeof command.spec.host + 1] = {};
          std::memcpy(host, command.spec.host, sizeof command.spec.host);
          handle = upnp::CreateUdpSocket(command.spec.port, host);
        }
        // The old socket goes even when the new one could not be created. The slot is then left
        // without a socket, and the core is told so below.
        const int old = slot.handle.exchange(handle);
        if (old != upnp::kInvalidSocket && slot.owned) upnp::CloseSocket(old);
        slot.kind = command.spec.kind;
        slot.owned = true;
        // ReadSockets stops at socketCount_, so the count must reach past the new slot: adding at
        // index 3 when the count is 2 makes it 4. A slot in between that has no socket is skipped
        // by its invalid handle.
        if (command.socketIndex >= socketCount_) socketCount_ = command.socketIndex + 1;
        core_.SetSocketPresent(command.socketIndex, handle != upnp::kInvalidSocket);
      }
      break;
  }
}

void UdpTransport::SendDatagram(uint32_t socketIndex, const uint8_t* data, uint32_t bytes,
                                const PeerAddress& to) {
  const int handle = SocketHandleAt(socketIndex);
  // A datagram for a slot without a socket is dropped without telling the core, just as if it had
  // been lost on the way.
  if (handle == upnp::kInvalidSocket) return;
  upnp::SendDatagram(handle, data, static_cast<int>(bytes), to.ip, to.port);
}

void UdpTransport::DeliverPacket(NetPacket* packet) {
  // RunCycleLocked compares this count before and after to learn whether the cycle delivered
  // anything.
  ++deliveredCount_;
  {
    platform::CriticalSectionLock hold(&completedLock_);
    completed_.push_back(packet);
  }
  // The packet is queued before the wake-up, so a receiver that wakes finds it there.
  if (waitingReceivers_.load() > 0) receiveWaiter_.Wake();
}

int UdpTransport::SocketHandleAt(uint32_t index) {
  return index < kMaxSockets ? sockets_[index].handle.load() : upnp::kInvalidSocket;
}

uint16_t UdpTransport::BoundPortOf(uint32_t index) {
  const int handle = SocketHandleAt(index);
  return handle == upnp::kInvalidSocket ? 0 : upnp::BoundPort(handle);
}

// --- Queues ---

void UdpTransport::QueueCommand(TransportCommand command) {
  {
    // The lock ends with this block because the cycle below takes it again. Where both are needed,
    // the table lock comes first and commandsLock_ second; holding this one while entering the
    // table would turn that order round.
    platform::CriticalSectionLock hold(&commandsLock_);
    commands_.push_back(command);
  }
  // Queued, not run at once, so it keeps its place behind commands other threads queued
  // while the table was busy; the event thread takes over only when this thread cannot.
  if (!RunCycleHere(CycleKind::kSend, false)) WakeEventThread();
}

// Takes ownership of `data`. The true result means only that the message is queued; whether the
// core accepts it is decided later in RunCommand.
bool UdpTransport::QueueSend(uint8_t* data, uint32_t bits, uint32_t priority,
                             uint32_t reliability, uint8_t channel, const PeerAddress& address,
                             bool broadcast, uint32_t connectionMode) {
  TransportCommand command;
  command.type = TransportCommand::kSend;
  command.data = data;
  command.bits = bits;
  command.priority = priority;
  command.reliability = reliability;
  command.channel = channel;
  command.address = address;
  command.broadcast = broadcast;
  command.connectionMode = connectionMode;
  QueueCommand(command);
  return true;
}

// The buffer changes hands only when the result is true. On false it still belongs to the caller,
// which is why Send and SendGathered free their copies in that case.
bool UdpTransport::SendTakingBuffer(uint8_t* data, int32_t length, uint32_t priority,
                                    uint32_t reliability, uint8_t channel,
                                    const PeerAddress& address, uint8_t broadcast) {
  if (data == nullptr || length < 0 || !TableReady() || !IsActive()) return false;
  if (broadcast == 0) {
    if (address.IsUnset()) return false;
    bool own = false;
    {
      platform::CriticalSectionLock hold(core_.tableLock());
      own = core_.IsOwnAddress(address);
    }
    if (own) {
      // A message to one of our own addresses never reaches a socket or the command queue.
      // SendToSelf makes its own copy, so the buffer taken over from the caller is freed here.
      SendToSelf(data, length);
      FreeMessageData(data);
      return true;
    }
  }
  return QueueSend(data, static_cast<uint32_t>(length) * 8, priority, reliability, channel,
                   address, broadcast != 0, 0);
}

bool UdpTransport::Send(const uint8_t* data, int32_t length, uint32_t priority,
                        uint32_t reliability, uint8_t channel, const PeerAddress& address,
                        uint8_t broadcast) {
  if (data == nullptr || length < 0 || !TableReady() || !IsActive()) return false;
  if (broadcast == 0 && address.IsUnset()) return false;
  // The caller keeps its data and may reuse it as soon as Send returns, since the queued command
  // points to this copy.
  uint8_t* copy = AllocateMessageData(static_cast<uint32_t>(length));
  if (copy == nullptr) return false;
  if (length > 0) std::memcpy(copy, data, static_cast<size_t>(length));
  if (!SendTakingBuffer(copy, length, priority, reliability, channel, address, broadcast)) {
    FreeMessageData(copy);
    return false;
  }
  return true;
}

bool UdpTransport::SendStream(const BitPacker& stream, uint32_t priority, uint32_t reliability,
                              uint8_t channel, const PeerAddress& address, uint8_t broadcast) {
  if (stream.BitLength() == 0 || !IsActive()) return false;
  if (broadcast == 0 && address.IsUnset()) return false;
  const uint32_t bytes = stream.ByteLength();
  if (broadcast == 0) {
    bool own = false;
    {
      platform::CriticalSectionLock hold(core_.tableLock());
      own = core_.IsOwnAddress(address);
    }
    if (own) {
      SendToSelf(stream.Data(), static_cast<int32_t>(bytes));
      return true;
    }
  }
  uint8_t* copy = AllocateMessageData(bytes);
  if (copy == nullptr) return false;
  std::memcpy(copy, stream.Data(), bytes);
  // The length is passed in bits, not as bytes * 8, because a stream need not end on a byte
  // boundary: 13 bits are copied as 2 bytes but sent as 13. A message to ourselves above is handed
  // over in whole bytes.
  return QueueSend(copy, stream.BitLength(), priority, reliability, channel, address,
                   broadcast != 0, 0);
}

bool UdpTransport::SendGathered(const uint8_t* const* pieces, const int32_t* lengths,
                                int32_t count, uint32_t priority, uint32_t reliability,
                                uint8_t channel, const PeerAddress& address, uint8_t broadcast) {
  if (pieces == nullptr || lengths == nullptr || count < 0) return false;
  uint64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    // A null piece is allowed as long as its length is 0. The lengths are added up in 64 bits, so
    // the sum cannot wrap before it is checked.
    if (lengths[i] < 0 || (lengths[i] > 0 && pieces[i] == nullptr)) return false;
    total += static_cast<uint64_t>(lengths[i]);
  }
  // Lengths travel as bits further down, so the limit is 268,435,455 bytes, which is 2,147,483,640
  // bits and still fits a signed 32-bit number.
  if (total > 0x7FFFFFFFu / 8) return false;
  uint8_t* joined = AllocateMessageData(static_cast<uint32_t>(total));
  if (joined == nullptr) return false;
  uint64_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (lengths[i] > 0) std::memcpy(joined + offset, pieces[i], static_cast<size_t>(lengths[i]));
    offset += static_cast<uint64_t>(lengths[i]);
  }
  if (!SendTakingBuffer(joined, static_cast<int32_t>(total), priority, reliability, channel,
                        address, broadcast)) {
    FreeMessageData(joined);
    return false;
  }
  return true;
}

void UdpTransport::SendToSelf(const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 0) return;
  NetPacket* packet = AllocatePacket(static_cast<uint32_t>(length));
  if (packet == nullptr) return;
  if (length > 0) std::memcpy(packet->data, data, static_cast<size_t>(length));
  {
    platform::CriticalSectionLock hold(core_.tableLock());
    packet->sender = core_.localAddress(0);
  }
  // The packet did not come through any peer entry, so it carries the marker for none, with our
  // first local address and own guid as its sender.
  packet->peerIndex = kNoPeerIndex;
  packet->senderGuid = core_.ownGuid();
  InjectPacket(packet, 0);
}

bool UdpTransport::TakeCompleted() {
  // Where both locks are held together, completedLock_ is taken first; keep to that order
  // elsewhere. The result speaks of receiveQueue_ as a whole, so it is also true for packets left
  // there by an earlier call.
  platform::CriticalSectionLock completed(&completedLock_);
  platform::CriticalSectionLock receive(&receiveLock_);
  for (NetPacket* p : completed_) receiveQueue_.push_back(p);
  completed_.clear();
  return !receiveQueue_.empty();
}

// Waits up to timeoutMs for a packet. Null means that the time ran out, the transport stopped or
// WakeReceiver was called. Each round looks for a packet first, so a limit of 0 still makes one
// full attempt, and a packet already there wins over a wake-up.
NetPacket* UdpTransport::Receive(uint32_t timeoutMs) {
  const uint64_t start = core::LibraryClockMicroseconds();
  const uint64_t limit = uint64_t{timeoutMs} * 1000;
  for (;;) {
    if (NetPacket* packet = NextPacket(CycleKind::kWaitingReceive)) return packet;
    // Reading the flag also clears it, so one WakeReceiver ends one wait and does not spoil the
    // next call.
    if (receiverWoken_.exchange(false)) return nullptr;
    const uint64_t waited = core::LibraryClockMicroseconds() - start;
    if (!IsActive() || waited >= limit) return nullptr;
    // Counted before the last look at the queues and the wake-up flag: a packet delivered
    // or a wake-up made after that look ends this wait (the wake-up object stays set until
    // the wait takes it).
    waitingReceivers_.fetch_add(1);
    if (!TakeCompleted() && !receiverWoken_.load()) {
      // Rounded up like the event thread's wait: with 1500 us left it waits 2 ms instead of ending
      // early and looping. The cap keeps a very long timeout within the signed 32-bit argument.
      const uint64_t leftMs = std::min<uint64_t>((limit - waited + 999) / 1000, 0x7FFFFFFF);
      WaitForSockets(receiveWaiter_, true, static_cast<int32_t>(leftMs));
      receiverWaits_.fetch_add(1);
      receiverWaitedMs_.fetch_add(leftMs);
    }
    waitingReceivers_.fetch_sub(1);
    // A datagram that woke this wait while another thread runs a cycle is theirs to read:
    // wait for that cycle rather than find the socket readable again at once.
    RunCycleHere(CycleKind::kWaitingReceive, true);
  }
}

void UdpTransport::WakeReceiver() {
  // Already owed: whoever set it woke the wait, or the receiver will see it before waiting.
  if (receiverWoken_.exchange(true)) return;
  // With nobody waiting, the flag alone remains, and the next timed Receive that finds no packet
  // returns null without waiting.
  if (waitingReceivers_.load() > 0) receiveWaiter_.Wake();
}

NetPacket* UdpTransport::Receive() { return NextPacket(CycleKind::kReceive); }

// Shared by both forms of Receive and never waits for a datagram. The sinks get OnUpdate on each
// call, whether or not a packet turns up, so a timed Receive calls it once per round.
NetPacket* UdpTransport::NextPacket(CycleKind kind) {
  if (!IsActive()) return nullptr;
  for (NetEventSink* sink : sinks_) sink->OnUpdate();
  // Nothing queued: read the sockets here rather than wait for the event thread to.
  if (!TakeCompleted() && RunCycleHere(kind, false)) TakeCompleted();
  for (;;) {
    NetPacket* packet = nullptr;
    {
      platform::CriticalSectionLock hold(&receiveLock_);
      if (receiveQueue_.empty()) return nullptr;
      packet = receiveQueue_.front();
      receiveQueue_.pop_front();
    }
    // A timestamped message is the id byte followed by 4 bytes of time, hence at least 5 bytes.
    // The stamp is in the sender's clock and is moved to ours: with a stamp of 50,000 and a
    // difference of 20,000 the caller reads 30,000. Unsigned arithmetic makes this work across a
    // wrap as well.
    if (packet->length >= 5 && packet->data[0] == MSG_TIMESTAMP) {
      uint32_t difference = 0;
      {
        platform::CriticalSectionLock hold(core_.tableLock());
        // Entries no longer in use are accepted too, because the peer may have gone while its
        // packet waited in the queue. If none is found, the stamp is left as it came.
        const PeerEntry* entry = core_.FindPeer(packet->sender, false);
        if (entry != nullptr) difference = entry->LowestPingClockDifference();
      }
      uint32_t stamp = 0;
      std::memcpy(&stamp, packet->data + 1, 4);  // little-endian on every target we build
      stamp -= difference;
      std::memcpy(packet->data + 1, &stamp, 4);
    }
    if (sinks_.empty()) return packet;
    bool handOut = true;
    for (NetEventSink* sink : sinks_) {
      // An empty packet has no first byte to read, so 0xFF takes its place. The id is read anew
      // for each sink, since an earlier one was given the packet and may have altered it.
      const uint8_t id = packet->length > 0 ? packet->data[0] : 0xFF;
      switch (id) {
        case MSG_CONNECTION_ACCEPTED:
          sink->OnConnected(packet->sender, packet->senderGuid, 0);
          break;
        case MSG_NEW_INCOMING_CONNECTION:
          sink->OnConnected(packet->sender, packet->senderGuid, 1);
          break;
        case MSG_DISCONNECTION_NOTICE:
          sink->OnConnectionClosed(packet->sender, packet->senderGuid, kClosedByNotice);
          break;
        case MSG_CONNECTION_LOST:
          sink->OnConnectionClosed(packet->sender, packet->senderGuid, kClosedLost);
          break;
        case MSG_CONNECTION_ATTEMPT_FAILED:
          sink->OnConnectFailed(packet->sender, 0);
          break;
        case MSG_CONNECTION_REFUSED:
          sink->OnConnectFailed(packet->sender, 1);
          break;
        case MSG_NO_FREE_INCOMING:
          sink->OnConnectFailed(packet->sender, 2);
          break;
        case MSG_REJECTED:
          sink->OnConnectFailed(packet->sender, 3);
          break;
        case MSG_BANNED:
          sink->OnConnectFailed(packet->sender, 4);
          break;
        case MSG_INVALID_PASSWORD:
          sink->OnConnectFailed(packet->sender, 5);
          break;
        default:
          break;
      }
      // Each sink hears of the connection event first and then judges the packet. A sink that
      // drops or keeps it ends the round, so sinks behind it do not see it. A dropped packet is
      // freed here; a kept one now belongs to the sink.
      const uint32_t verdict = sink->OnReceive(packet);
      if (verdict == kSinkDrop) {
        FreePacket(packet);
        handOut = false;
        break;
      }
      if (verdict == kSinkKeep) {
        handOut = false;
        break;
      }
    }
    // If a sink took the packet, the loop goes on to the next one. Null therefore means that the
    // queue is empty, not that a packet was filtered out.
    if (handOut) return packet;
  }
}

// A packet returned by Receive belongs to the caller until it is given back here.
void UdpTransport::ReleasePacket(NetPacket* packet) { FreePacket(packet); }

// Takes ownership of the packet and puts it straight into receiveQueue_, past the completed queue.
// At the head it is handed out before everything already waiting; at the tail it keeps its place
// behind.
void UdpTransport::InjectPacket(NetPacket* packet, uint8_t atHead) {
  if (packet == nullptr) return;
  packet->origin = kFromLocal;
  for (NetEventSink* sink : sinks_) {
    sink->OnInjectPacket(packet->data, packet->bitLength, packet->sender);
  }
  {
    platform::CriticalSectionLock hold(&receiveLock_);
    if (atHead != 0) {
      receiveQueue_.push_front(packet);
    } else {
      receiveQueue_.push_back(packet);
    }
  }
  if (waitingReceivers_.load() > 0) receiveWaiter_.Wake();
}

NetPacket* UdpTransport::MakePacket(uint32_t length) { return AllocatePacket(length); }

// --- Connections ---

bool UdpTransport::Connect(const char* host, uint16_t port, const uint8_t* password,
                           int32_t passwordLength, uint32_t socketIndex, uint32_t attempts,
                           uint32_t intervalMs) {
  if (host == nullptr || !IsActive() || socketIndex >= socketCount_) return false;
  uint32_t ip = 0;
  // The name is resolved before the table lock is taken, so a slow lookup holds up this caller and
  // not the cycles.
  if (!ResolveHostIp(host, &ip)) return false;
  ConnectRequest request;
  request.address = PeerAddress{ip, port};
  {
    platform::CriticalSectionLock hold(core_.tableLock());
    // An entry in use for this address, whatever its state, rules out a second connection. A
    // request that is still only queued is caught by QueueConnect below.
    if (core_.FindPeer(request.address, true) != nullptr) return false;
  }
  // Setting the time to now makes the first request due at the next cycle instead of after one
  // interval.
  request.nextRequestTime = NowMs();
  request.socketIndex = socketIndex;
  request.attempts = attempts;
  request.intervalMs = intervalMs;
  // A null password or a negative length counts as no password, and one that is too long is cut to
  // kMaxPasswordBytes without an error.
  const int32_t length = std::clamp<int32_t>(password == nullptr ? 0 : passwordLength, 0,
                                             static_cast<int32_t>(kMaxPasswordBytes));
  if (length > 0) std::memcpy(request.password, password, static_cast<size_t>(length));
  request.passwordLength = static_cast<uint8_t>(length);
  if (!core_.QueueConnect(request)) return false;
  // The event thread planned its sleep before this request existed and could otherwise sleep past
  // it. The true result means only that the request is queued; how it ended arrives later as a
  // packet and a sink call.
  WakeEventThread();
  return true;
}

void UdpTransport::CancelConnect(const PeerAddress& address) { core_.CancelConnect(address); }

void UdpTransport::CloseConnection(const PeerAddress& address, uint8_t sendNotice,
                                   uint8_t orderingChannel) {
  // Looked up before anything is closed, while the entry still holds the guid. The sinks are told
  // even if the transport is not active.
  const PeerGuid guid = GetGuidFromAddress(address);
  for (NetEventSink* sink : sinks_) sink->OnConnectionClosed(address, guid, kClosedByCaller);
  if (!IsActive() || address.IsUnset()) return;
  // With a notice, the peer is told and the entry closes after sending. Without one, the command
  // closes the entry directly and nothing is sent from here.
  if (sendNotice != 0) {
    uint8_t* notice = AllocateMessageData(1);
    notice[0] = MSG_DISCONNECTION_NOTICE;
    QueueSend(notice, 8, 3, kReliableOrdered, orderingChannel, address, false,
              kDisconnectAfterSending);
  } else {
    TransportCommand command;
    command.type = TransportCommand::kClose;
    command.address = address;
    command.channel = orderingChannel;
    QueueCommand(command);
  }
}

bool UdpTransport::IsConnected(const PeerAddress& address, uint8_t includeConnecting,
                               uint8_t includeDisconnecting) {
  platform::CriticalSectionLock hold(core_.tableLock());
  // Our own addresses count as connected even without a table, since messages to them are
  // delivered locally.
  if (core_.IsOwnAddress(address)) return true;
  if (!TableReady()) return false;
  const PeerEntry* entry = core_.FindPeer(address, true);
  if (entry == nullptr) return false;
  return entry->state == kConnected || (includeConnecting != 0 && IsConnecting(entry->state)) ||
         (includeDisconnecting != 0 && IsDisconnecting(entry->state));
}

int UdpTransport::CountPeerEntries() {
  platform::CriticalSectionLock hold(core_.tableLock());
  return core_.CountInUse();
}

// On entry `count` holds the room in `addresses`, on return the number of connected peers, which
// can be larger: with room for 4 and 6 connected, 4 are written and the count is 6. Pass null for
// `addresses` to get only the number.
bool UdpTransport::GetConnectedPeers(PeerAddress* addresses, uint32_t* count) {
  if (count == nullptr) return false;
  platform::CriticalSectionLock hold(core_.tableLock());
  if (!TableReady()) return false;
  uint32_t total = 0;
  const uint32_t room = *count;
  for (uint32_t i = 0; i < core_.slotsMade(); ++i) {
    const PeerEntry* e = core_.slot(i);
    if (!e->inUse || e->state != kConnected) continue;
    if (addresses != nullptr && total < room) addresses[total] = e->address;
    ++total;
  }
  *count = total;
  return true;
}

uint32_t UdpTransport::GetMaxPeers() {
  platform::CriticalSectionLock hold(core_.tableLock());
  return core_.maxPeers();
}

int UdpTransport::GetPeerIndex(const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  return core_.IndexOf(core_.FindPeer(address, false));
}

PeerAddress UdpTransport::GetPeerAddress(int index) {
  platform::CriticalSectionLock hold(core_.tableLock());
  // Negative numbers are caught before the cast, which would turn them into huge indexes. An index
  // past the slots made gives null.
  const PeerEntry* e = index < 0 ? nullptr : core_.slot(static_cast<uint32_t>(index));
  if (e == nullptr) return kUnsetAddress;
  return (e->inUse && e->state == kConnected) ? e->address : kUnsetAddress;
}

PeerGuid UdpTransport::GetPeerGuidByIndex(int index) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerEntry* e = index < 0 ? nullptr : core_.slot(static_cast<uint32_t>(index));
  if (e == nullptr) return kUnsetGuid;
  return (e->inUse && e->state == kConnected) ? e->guid : kUnsetGuid;
}

void UdpTransport::GetPeerList(std::vector<PeerAddress>* addresses, std::vector<PeerGuid>* guids) {
  if (addresses != nullptr) addresses->clear();
  if (guids != nullptr) guids->clear();
  // Both lists are filled in the same pass under one lock, so equal positions in them belong to
  // the same peer.
  platform::CriticalSectionLock hold(core_.tableLock());
  for (uint32_t i = 0; i < core_.slotsMade(); ++i) {
    const PeerEntry* e = core_.slot(i);
    if (!e->inUse || e->state != kConnected) continue;
    if (addresses != nullptr) addresses->push_back(e->address);
    if (guids != nullptr) guids->push_back(e->guid);
  }
}

// --- Settings ---

void UdpTransport::SetIncomingLimit(uint32_t limit) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().incomingLimit = limit;
}

uint32_t UdpTransport::GetIncomingLimit() {
  platform::CriticalSectionLock hold(core_.tableLock());
  return core_.currentSettings().incomingLimit;
}

void UdpTransport::SetAcceptPassword(const uint8_t* data, int32_t length) {
  platform::CriticalSectionLock hold(core_.tableLock());
  CoreSettings& s = core_.settings();
  if (data == nullptr || length < 1) {
    // Only the length says how much of the array counts, so setting it to 0 is enough to remove
    // the password.
    s.acceptPasswordLength = 0;
    return;
  }
  const int32_t bytes = std::min<int32_t>(length, static_cast<int32_t>(kMaxPasswordBytes));
  std::memcpy(s.acceptPassword, data, static_cast<size_t>(bytes));
  s.acceptPasswordLength = static_cast<uint8_t>(bytes);
}

// With a null buffer it reports only the size of the password. Otherwise `length` gives the room
// on entry and the bytes copied on return: with room for 4 and a password of 6 bytes, 4 are
// copied.
void UdpTransport::GetAcceptPassword(uint8_t* buffer, int32_t* length) {
  if (length == nullptr) return;
  platform::CriticalSectionLock hold(core_.tableLock());
  const CoreSettings& s = core_.currentSettings();
  if (buffer == nullptr) {
    *length = s.acceptPasswordLength;
    return;
  }
  const int32_t bytes = std::clamp<int32_t>(*length, 0, s.acceptPasswordLength);
  std::memcpy(buffer, s.acceptPassword, static_cast<size_t>(bytes));
  *length = bytes;
}

void UdpTransport::SetPeriodicPing(uint8_t enable) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().periodicPing = enable != 0;
}

void UdpTransport::SetAcceptLateAcceptance(uint8_t enable) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().acceptLateAcceptance = enable != 0;
}

void UdpTransport::SetSplitProgressInterval(uint32_t n) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().splitProgressInterval = n;
  // Each link holds its own interval, so changing the setting alone would not reach the entries
  // already made.
  for (uint32_t i = 0; i < core_.slotsMade(); ++i) core_.entry(i)->link.set_split_progress_interval(n);
}

uint32_t UdpTransport::GetSplitProgressInterval() {
  platform::CriticalSectionLock hold(core_.tableLock());
  return core_.currentSettings().splitProgressInterval;
}

void UdpTransport::SetUnreliableLifetime(uint32_t ms) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().unreliableTimeoutMs = ms;
  for (uint32_t i = 0; i < core_.slotsMade(); ++i) {
    // Widened to 64 bits before multiplying: 5,000,000 ms is 5,000,000,000 us, which does not fit
    // in 32 bits.
    core_.entry(i)->link.set_unreliable_timeout_us(uint64_t{ms} * 1000);
  }
}

void UdpTransport::SetSendMode(SendMode mode) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().sendMode = mode;
}

void UdpTransport::SetBandwidthLimit(uint32_t bitsPerSecond) {
  platform::CriticalSectionLock hold(core_.tableLock());
  core_.settings().bandwidthLimit = bitsPerSecond;
}

// An unset address changes the default and every entry in use; a given address changes that one
// entry and leaves the default as it is. An address without an entry is ignored.
void UdpTransport::SetTimeout(uint32_t ms, const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  if (address.IsUnset()) {
    core_.settings().defaultTimeoutMs = ms;
    for (uint32_t i = 0; i < core_.slotsMade(); ++i) {
      PeerEntry* e = core_.entry(i);
      if (e->inUse) e->link.set_timeout_ms(ms);
    }
    return;
  }
  PeerEntry* entry = core_.FindPeer(address, true);
  if (entry != nullptr) entry->link.set_timeout_ms(ms);
}

bool UdpTransport::SetMtu(int32_t size, const PeerAddress& address) {
  // The MTU can be set only while the transport is stopped, so it does not change under live
  // connections. Sizes outside kMinMtu to kMaxMtu are then moved to the nearer limit, not refused.
  if (IsActive()) return false;
  size = std::clamp<int32_t>(size, kMinMtu, kMaxMtu);
  platform::CriticalSectionLock hold(core_.tableLock());
  if (address.IsUnset()) {
    core_.settings().defaultMtu = size;
    for (uint32_t i = 0; i < core_.slotsMade(); ++i) core_.entry(i)->mtu = size;
    return true;
  }
  PeerEntry* entry = core_.FindPeer(address, true);
  if (entry != nullptr) entry->mtu = size;
  return true;
}

int UdpTransport::GetMtu(const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerEntry* entry = address.IsUnset() ? nullptr : core_.FindPeer(address, true);
  return entry != nullptr ? entry->mtu : core_.currentSettings().defaultMtu;
}

void UdpTransport::SetPongData(const uint8_t* data, uint32_t length) {
  core_.SetPongData(data, length);
}

void UdpTransport::GetPongData(const uint8_t** data, uint32_t* length) {
  // The data is copied into a member so that the pointer handed out outlives this call. It is
  // valid until the next GetPongData on the same transport. With no data set, the pointer is null
  // and the length 0.
  pongCopy_ = core_.PongData();
  if (data != nullptr) *data = pongCopy_.empty() ? nullptr : pongCopy_.data();
  if (length != nullptr) *length = static_cast<uint32_t>(pongCopy_.size());
}

// --- Pings and addresses ---

void UdpTransport::Ping(const PeerAddress& address) {
  if (!IsActive()) return;
  // Sent unreliably on purpose of its content: the ping carries the time it was built, so a copy
  // resent later would measure the delay as well.
  SendStream(BuildConnectedPing(NowMs()), 0, kUnreliable, 0, address, 0);
}

int UdpTransport::GetAveragePing(const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerEntry* entry = core_.FindPeer(address, true);
  return entry == nullptr ? -1 : entry->AveragePing();
}

int UdpTransport::GetLastPing(const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerEntry* entry = core_.FindPeer(address, true);
  // Dividing by 1000 turns microseconds into whole milliseconds and drops the rest, so 2700 gives
  // 2. An address without an entry gives -1, which cannot be mistaken for a fast connection.
  return entry == nullptr ? -1 : static_cast<int>(entry->link.lastRtt() / 1000);
}

int UdpTransport::GetLowestPing(const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerEntry* entry = core_.FindPeer(address, true);
  return entry == nullptr ? -1 : entry->lowestPing;
}

PeerAddress UdpTransport::GetInternalAddress(const PeerAddress& address, int index) {
  if (index < 0 || index >= kReportedLocalAddresses) return kUnsetAddress;
  platform::CriticalSectionLock hold(core_.tableLock());
  if (address.IsUnset()) {
    return SocketHandleAt(0) == upnp::kInvalidSocket && socketCount_ == 0
               ? kUnsetAddress
               : core_.localAddress(index);
  }
  const PeerEntry* entry = core_.FindPeer(address, true);
  return entry == nullptr ? kUnsetAddress : entry->remoteLocalAddresses[index];
}

PeerAddress UdpTransport::GetExternalAddress(const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  if (address.IsUnset()) return core_.externalAddress();
  const PeerEntry* entry = core_.FindPeer(address, true);
  return entry == nullptr ? kUnsetAddress : entry->seenAddress;
}

PeerGuid UdpTransport::GetGuidFromAddress(const PeerAddress& address) {
  if (address.IsUnset()) return core_.ownGuid();
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerEntry* entry = core_.FindPeer(address, true);
  return entry == nullptr ? kUnsetGuid : entry->guid;
}

PeerAddress UdpTransport::GetAddressFromGuid(const PeerGuid& guid) {
  platform::CriticalSectionLock hold(core_.tableLock());
  if (guid == core_.ownGuid()) return core_.localAddress(0);
  // An unset guid names nobody. It is turned away before the search, where an entry whose guid is
  // not known yet could match it.
  if (guid.IsUnset()) return kUnsetAddress;
  const PeerEntry* entry = core_.FindPeerByGuid(guid);
  return entry == nullptr ? kUnsetAddress : entry->address;
}

int UdpTransport::GetLocalAddressCount() {
  char texts[upnp::kLocalAddressCount][upnp::kAddressTextBytes] = {};
  upnp::LocalAddresses(texts);
  // Counting stops at the first empty text, so the filled ones are taken to stand at the front.
  int count = 0;
  while (count < upnp::kLocalAddressCount && texts[count][0] != '\0') ++count;
  return count;
}

const char* UdpTransport::GetLocalAddressText(int index) {
  char texts[upnp::kLocalAddressCount][upnp::kAddressTextBytes] = {};
  upnp::LocalAddresses(texts);
  // An index out of range is moved to the first or last text instead of being refused. The result
  // points into a member buffer, which the next call overwrites.
  index = std::clamp(index, 0, upnp::kLocalAddressCount - 1);
  std::memcpy(localTextBuffer_, texts[index], sizeof localTextBuffer_);
  return localTextBuffer_;
}

bool UdpTransport::IsLocalAddressText(const char* text) {
  if (text == nullptr) return false;
  // The comparison is by text, so a host name or another way of writing the same address does not
  // match. The loopback address is accepted even if it is not among the listed ones.
  if (std::strcmp(text, "127.0.0.1") == 0) return true;
  char texts[upnp::kLocalAddressCount][upnp::kAddressTextBytes] = {};
  upnp::LocalAddresses(texts);
  for (const auto& local : texts) {
    if (local[0] != '\0' && std::strcmp(local, text) == 0) return true;
  }
  return false;
}

// --- Bans ---

void UdpTransport::BanAddress(const char* ip, uint32_t ms) { core_.bans().Ban(ip, ms, NowMs()); }
void UdpTransport::UnbanAddress(const char* ip) { core_.bans().Unban(ip); }
void UdpTransport::ClearBans() { core_.bans().Clear(); }
bool UdpTransport::IsAddressBanned(const char* ip) { return core_.bans().IsBanned(ip, NowMs()); }

// --- Offline datagrams ---

bool UdpTransport::SendOfflineDatagram(const char* host, uint16_t port, const BitPacker& datagram,
                                       uint32_t socketIndex) {
  if (host == nullptr || socketIndex >= socketCount_) return false;
  const int handle = SocketHandleAt(socketIndex);
  if (handle == upnp::kInvalidSocket) return false;
  uint32_t ip = 0;
  if (!ResolveHostIp(host, &ip)) return false;
  const PeerAddress to{ip, port};
  // Offline datagrams pass neither the command queue nor the core: they leave on the calling
  // thread through the socket itself. The sinks see the datagram before it goes, so they are told
  // even if sending then fails.
  for (NetEventSink* sink : sinks_) sink->OnDirectSend(datagram.Data(), datagram.BitLength(), to);
  return upnp::SendDatagram(handle, datagram.Data(), static_cast<int>(datagram.ByteLength()), ip,
                            port) == 0;
}

bool UdpTransport::PingUnconnected(const char* host, uint16_t port, uint8_t onlyIfAccepting,
                                   uint32_t socketIndex) {
  if (!IsActive()) return false;
  const uint8_t id = onlyIfAccepting != 0 ? MSG_UNCONNECTED_PING_OPEN : MSG_UNCONNECTED_PING;
  return SendOfflineDatagram(host, port, BuildUnconnectedPing(id, NowMs()), socketIndex);
}

bool UdpTransport::SendOfflineMessage(const char* host, uint16_t port, uint8_t innerCode,
                                      const uint8_t* data, uint32_t length,
                                      uint32_t socketIndex) {
  if (!IsActive()) return false;
  return SendOfflineDatagram(host, port, BuildOfflineMessage(innerCode, core_.ownGuid(), data, length),
                             socketIndex);
}

bool UdpTransport::SendOfflineNotice(const char* host, uint16_t port, const uint8_t* data,
                                     uint32_t length, uint32_t socketIndex) {
  return SendOfflineMessage(host, port, MSG_OFFLINE_NOTICE, data, length, socketIndex);
}

// --- Sinks, sockets, statistics ---

void UdpTransport::AttachSink(NetEventSink* sink) {
  if (sink == nullptr) return;
  {
    platform::CriticalSectionLock hold(core_.tableLock());
    if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) return;
    sinks_.push_back(sink);
  }
  // Done outside the table lock, so the sink's own code does not hold up cycles. The pointer is
  // set first so that OnAttach can already use the transport.
  sink->set_transport(this);
  sink->OnAttach();
}

void UdpTransport::DetachSink(NetEventSink* sink) {
  if (sink == nullptr) return;
  {
    platform::CriticalSectionLock hold(core_.tableLock());
    const auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it == sinks_.end()) return;
  }
  // Called without the lock, and while the sink is still listed and still has its transport. The
  // list may change meanwhile, so the position found above is not reused and the sink is looked up
  // again below.
  sink->OnDetach();
  {
    platform::CriticalSectionLock hold(core_.tableLock());
    const auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it != sinks_.end()) {
      *it = sinks_.back();
      // The last sink moves into the gap, so the order can change: removing the first of A, B, C
      // leaves C, B.
      sinks_.pop_back();
    }
  }
  sink->set_transport(nullptr);
}

void UdpTransport::ReplaceSocket(int socketHandle, uint8_t owned, uint32_t socketIndex) {
  TransportCommand command;
  command.type = TransportCommand::kReplaceSocket;
  command.socketHandle = socketHandle;
  command.owned = owned != 0;
  command.socketIndex = socketIndex;
  // The exchange runs as a command, under the table lock that also covers reading the sockets, so
  // a handle is not swapped in the middle of a read.
  QueueCommand(command);
}

void UdpTransport::AddSocket(uint32_t socketIndex, const SocketSpec* spec) {
  if (spec == nullptr) return;
  TransportCommand command;
  command.type = TransportCommand::kAddSocket;
  command.socketIndex = socketIndex;
  // The spec is copied into the command because the caller's may be gone by the time a cycle runs
  // it.
  command.spec = *spec;
  QueueCommand(command);
}

LinkStatistics* UdpTransport::GetStatistics(const PeerAddress& address, LinkStatistics* record) {
  if (!IsActive()) return nullptr;
  // Without a record from the caller the result goes into one shared member, which the next such
  // call overwrites.
  LinkStatistics* out = record != nullptr ? record : &sharedStatistics_;
  platform::CriticalSectionLock hold(core_.tableLock());
  if (address.IsUnset()) {
    *out = LinkStatistics{};
    for (uint32_t i = 0; i < core_.slotsMade(); ++i) {
      const PeerEntry* e = core_.slot(i);
      // For an unset address the figures of all entries in use are added up, starting from a
      // cleared record.
      if (e->inUse) *out += e->link.statistics();
    }
    return out;
  }
  const PeerEntry* entry = core_.FindPeer(address, true);
  if (entry == nullptr) return nullptr;
  *out = entry->link.statistics();
  return out;
}

int UdpTransport::GetUnackedCount(const PeerAddress& address) {
  platform::CriticalSectionLock hold(core_.tableLock());
  const PeerEntry* entry = core_.FindPeer(address, true);
  // An address without an entry reports 65535, so it cannot be mistaken for a link that has
  // nothing left to be acknowledged.
  return entry == nullptr ? 65535 : static_cast<int>(entry->link.UnackedCount());
}

}  // namespace strova::transport
