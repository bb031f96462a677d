#pragma once
// The NetTransport over real UDP sockets: a thin shell of sockets, queues and one event
// thread around the TransportCore.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/critical_section.h"
#include "platform/kernel_object.h"
#include "platform/socket_waiter.h"
#include "transport/net_transport.h"
#include "transport/transport_core.h"
#include "upnp/socket_helpers.h"

namespace strova::transport {

struct TransportCommand {
  enum Type : uint32_t { kSend = 0, kClose = 1, kReplaceSocket = 2, kAddSocket = 3 };
  Type type = kSend;
  uint8_t* data = nullptr;  // from AllocateMessageData, owned by the command
  uint32_t bits = 0;
  uint32_t priority = 1;
  uint32_t reliability = 2;
  uint8_t channel = 0;
  PeerAddress address;
  bool broadcast = false;
  uint32_t connectionMode = 0;
  uint32_t socketIndex = 0;
  int socketHandle = upnp::kInvalidSocket;
  bool owned = false;
  SocketSpec spec;
};

class UdpTransport final : public NetTransport, private CoreOutput, private upnp::DatagramHandler {
 public:
  explicit UdpTransport(const PeerGuid& guid);
  ~UdpTransport() override;

  bool Start(uint32_t maxPeers, int32_t sleepMs, const SocketSpec* specs,
             uint32_t count) override;
  void SetIncomingLimit(uint32_t limit) override;
  uint32_t GetIncomingLimit() override;
  int CountPeerEntries() override;
  void SetAcceptPassword(const uint8_t* data, int32_t length) override;
  void GetAcceptPassword(uint8_t* buffer, int32_t* length) override;
  bool Connect(const char* host, uint16_t port, const uint8_t* password, int32_t passwordLength,
               uint32_t socketIndex, uint32_t attempts, uint32_t intervalMs) override;
  void Stop(uint32_t blockMs, uint8_t orderingChannel) override;
  bool IsActive() override;
  bool GetConnectedPeers(PeerAddress* addresses, uint32_t* count) override;
  bool SendStream(const BitPacker& stream, uint32_t priority, uint32_t reliability,
                  uint8_t channel, const PeerAddress& address, uint8_t broadcast) override;
  bool Send(const uint8_t* data, int32_t length, uint32_t priority, uint32_t reliability,
            uint8_t channel, const PeerAddress& address, uint8_t broadcast) override;
  bool SendTakingBuffer(uint8_t* data, int32_t length, uint32_t priority, uint32_t reliability,
                        uint8_t channel, const PeerAddress& address, uint8_t broadcast) override;
  void SendToSelf(const uint8_t* data, int32_t length) override;
  bool SendGathered(const uint8_t* const* pieces, const int32_t* lengths, int32_t count,
                    uint32_t priority, uint32_t reliability, uint8_t channel,
                    const PeerAddress& address, uint8_t broadcast) override;
  NetPacket* Receive() override;
  NetPacket* Receive(uint32_t timeoutMs) override;
  void WakeReceiver() override;
  void ReleasePacket(NetPacket* packet) override;
  uint32_t GetMaxPeers() override;
  void CloseConnection(const PeerAddress& address, uint8_t sendNotice,
                       uint8_t orderingChannel) override;
  void CancelConnect(const PeerAddress& address) override;
  bool IsConnected(const PeerAddress& address, uint8_t includeConnecting,
                   uint8_t includeDisconnecting) override;
  int GetPeerIndex(const PeerAddress& address) override;
  PeerAddress GetPeerAddress(int index) override;
  PeerGuid GetPeerGuidByIndex(int index) override;
  void GetPeerList(std::vector<PeerAddress>* addresses, std::vector<PeerGuid>* guids) override;
  void BanAddress(const char* ip, uint32_t ms) override;
  void UnbanAddress(const char* ip) override;
  void ClearBans() override;
  bool IsAddressBanned(const char* ip) override;
  bool PingUnconnected(const char* host, uint16_t port, uint8_t onlyIfAccepting,
                       uint32_t socketIndex) override;
  void Ping(const PeerAddress& address) override;
  int GetAveragePing(const PeerAddress& address) override;
  int GetLastPing(const PeerAddress& address) override;
  int GetLowestPing(const PeerAddress& address) override;
  void SetPeriodicPing(uint8_t enable) override;
  void SetPongData(const uint8_t* data, uint32_t length) override;
  void GetPongData(const uint8_t** data, uint32_t* length) override;
  PeerAddress GetInternalAddress(const PeerAddress& address, int index) override;
  PeerAddress GetExternalAddress(const PeerAddress& address) override;
  PeerGuid GetGuidFromAddress(const PeerAddress& address) override;
  PeerAddress GetAddressFromGuid(const PeerGuid& guid) override;
  void SetTimeout(uint32_t ms, const PeerAddress& address) override;
  bool SetMtu(int32_t size, const PeerAddress& address) override;
  int GetMtu(const PeerAddress& address) override;
  int GetLocalAddressCount() override;
  const char* GetLocalAddressText(int index) override;
  bool IsLocalAddressText(const char* text) override;
  void SetAcceptLateAcceptance(uint8_t enable) override;
  bool SendOfflineNotice(const char* host, uint16_t port, const uint8_t* data, uint32_t length,
                         uint32_t socketIndex) override;
  void SetSplitProgressInterval(uint32_t n) override;
  uint32_t GetSplitProgressInterval() override;
  void SetUnreliableLifetime(uint32_t ms) override;
  void AttachSink(NetEventSink* sink) override;
  void DetachSink(NetEventSink* sink) override;
  void InjectPacket(NetPacket* packet, uint8_t atHead) override;
  NetPacket* MakePacket(uint32_t length) override;
  void SetBandwidthLimit(uint32_t bitsPerSecond) override;
  void SetSendMode(SendMode mode) override;
  void ReplaceSocket(int socketHandle, uint8_t owned, uint32_t socketIndex) override;
  void AddSocket(uint32_t socketIndex, const SocketSpec* spec) override;
  LinkStatistics* GetStatistics(const PeerAddress& address, LinkStatistics* record) override;
  int GetUnackedCount(const PeerAddress& address) override;
  bool SendOfflineMessage(const char* host, uint16_t port, uint8_t innerCode,
                          const uint8_t* data, uint32_t length, uint32_t socketIndex) override;

  // The port socket `index` is bound to (tests), 0 when none.
  uint16_t BoundPortOf(uint32_t index);
  // Callers blocked in Receive(timeoutMs) now (tests).
  int WaitingReceiverCount() const { return waitingReceivers_.load(); }
  // How long an acknowledgement owed for a receipt handed out waits for the caller's next
  // cycle (its reply carries it) before the event thread sends it alone; 5 ms unless set.
  void SetOwedAckWaitMs(uint32_t ms) { owedAckWaitMs_.store(ms); }
  // How often a thread's wait has ended, and how long those waits were planned to last in
  // all (tests: a thread that waits for events wakes about as often as something is due).
  struct WaitTally {
    uint64_t waits = 0;
    uint64_t plannedMs = 0;
  };
  // The event thread's waits, and those of callers in Receive(timeoutMs).
  WaitTally EventThreadWaits() const { return {eventWaits_.load(), eventWaitedMs_.load()}; }
  WaitTally ReceiverWaits() const { return {receiverWaits_.load(), receiverWaitedMs_.load()}; }

 private:
  struct SocketSlot {
    std::atomic<int> handle{upnp::kInvalidSocket};
    bool owned = false;
    uint32_t kind = kEmptySocketSlot;
  };
  static constexpr uint32_t kMaxSockets = 16;

  // CoreOutput
  void SendDatagram(uint32_t socketIndex, const uint8_t* data, uint32_t bytes,
                    const PeerAddress& to) override;
  void DeliverPacket(NetPacket* packet) override;
  // DatagramHandler
  void HandleDatagram(const uint8_t* data, int length, uint32_t ipNetworkOrder,
                      uint16_t portHostOrder, int socketIndex) override;

  static unsigned EventThreadMain(void* self);
  // What a cycle does. The event thread's reads the sockets, runs the queued commands and
  // steps every peer. A sender's runs the commands and steps first, so its datagram leaves
  // at once, and reads the sockets after. A receiver's reads, then hands out what it read
  // and may leave the step (the acknowledgements) to the next cycle, and tells the event
  // thread that the sockets are being read.
  enum class CycleKind : uint8_t { kEvent, kSend, kReceive, kWaitingReceive };
  // Needs the table lock and no cycle running.
  void RunCycleLocked(CycleKind kind);
  // Runs a cycle on the calling thread, so that a send leaves and a receipt is read without
  // a hand-off to the event thread. With `mayWait` false it gives up when another thread
  // holds the table; it never runs a cycle inside one (a sink called back by the running
  // cycle). False when no cycle ran here.
  bool RunCycleHere(CycleKind kind, bool mayWait);
  // Hands every waiting datagram to the core; returns how many there were.
  uint32_t ReadSockets();
  // The per-peer step of the core (sends, resends, acknowledgements, deliveries).
  void StepPeers();
  // Moves delivered packets to the receive queue; true when it holds any.
  bool TakeCompleted();
  // Receive's work; an empty queue runs a cycle of `kind` here first.
  NetPacket* NextPacket(CycleKind kind);
  // Without `watchSockets` only a wake-up or the time ends the wait.
  void WaitForSockets(platform::SocketWaiter& waiter, bool watchSockets, int32_t ms);
  // How long after a caller's last read of the sockets the event thread reads them again.
  uint64_t CallersQuietUs() const;
  // When a cycle must run next (table lock held): the core's due time, with an owed step
  // due when its wait for a caller's cycle ends.
  uint64_t DueTimeLocked(uint64_t nowUs);
  // The event thread's wait from `nowUs` until `dueUs`, in milliseconds (table lock held).
  int32_t EventWaitMs(uint64_t nowUs, uint64_t dueUs) const;
  // A cycle on a caller's thread may have made something due before the event thread's
  // wait ends (a send's resend timer, an owed acknowledgement): then it wakes the thread.
  void WakeEventThreadIfDueSooner(uint64_t nowUs);
  bool CommandsQueued();
  void RunCommand(TransportCommand& command, uint64_t nowUs);
  bool QueueSend(uint8_t* data, uint32_t bits, uint32_t priority, uint32_t reliability,
                 uint8_t channel, const PeerAddress& address, bool broadcast,
                 uint32_t connectionMode);
  void QueueCommand(TransportCommand command);
  // Ends the event thread's wait at once (new work from a caller's thread).
  void WakeEventThread();
  void FreeCommands();
  void CloseSockets();
  int SocketHandleAt(uint32_t index);
  bool SendOfflineDatagram(const char* host, uint16_t port, const BitPacker& datagram,
                           uint32_t socketIndex);
  void ReleaseQueuedPackets();
  bool TableReady() const { return tableReady_; }

  SinkList sinks_;
  TransportCore core_;
  std::atomic<bool> endThreads_{true};
  std::atomic<bool> threadRunning_{false};
  std::atomic<bool> tableReady_{false};
  int32_t sleepMs_ = 0;
  platform::HANDLE thread_ = nullptr;
  uint64_t cycleNowUs_ = 0;
  bool inCycle_ = false;           // under the table lock
  uint64_t deliveredCount_ = 0;    // under the table lock
  uint64_t lastStepUs_ = 0;        // under the table lock
  bool connectedSinceStep_ = false;  // under the table lock: a connected datagram was read
  std::atomic<bool> stepOwed_{false};
  uint64_t stepOwedSinceUs_ = 0;  // under the table lock
  std::atomic<uint32_t> owedAckWaitMs_{5};
  // When the event thread's wait ends (under the table lock while it plans); 0 while it
  // runs, for it looks at the table before it waits again.
  std::atomic<uint64_t> eventWakeUs_{0};
  std::atomic<uint64_t> eventWaits_{0};
  std::atomic<uint64_t> eventWaitedMs_{0};
  std::atomic<uint64_t> receiverWaits_{0};
  std::atomic<uint64_t> receiverWaitedMs_{0};
  // WakeReceiver was called and no Receive(timeoutMs) has returned for it yet.
  std::atomic<bool> receiverWoken_{false};
  std::atomic<uint64_t> lastCallerReadUs_{0};
  platform::SocketWaiter waiter_;  // the event thread's wait, cut short by new work
  // Callers blocked in Receive(timeoutMs), and their wait, cut short by a delivered packet.
  std::atomic<int> waitingReceivers_{0};
  platform::SocketWaiter receiveWaiter_;

  SocketSlot sockets_[kMaxSockets];
  upnp::ReceiveBatch receiveBatch_;  // under the table lock: ReadSockets's room
  std::atomic<uint32_t> socketCount_{0};

  platform::CriticalSection commandsLock_;
  LinkQueue<TransportCommand> commands_;
  LinkQueue<TransportCommand> commandsTaken_;  // the event thread's, being run
  platform::CriticalSection completedLock_;
  LinkQueue<NetPacket*> completed_;
  platform::CriticalSection receiveLock_;
  LinkQueue<NetPacket*> receiveQueue_;

  char localTextBuffer_[upnp::kAddressTextBytes] = {};
  std::vector<uint8_t> pongCopy_;
  LinkStatistics sharedStatistics_;
};

}  // namespace strova::transport
