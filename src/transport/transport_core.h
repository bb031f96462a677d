#pragma once
// The connection core of the transport: datagram classification, offline handlers, the peer
// table, the open-connection exchange and password handshake, keep-alive and closing. It
// does no I/O and reads no clock: the shell passes the time in, hands it every datagram, and
// gets datagrams and completed packets back through CoreOutput. The shell holds tableLock()
// around every entry from its event thread and around every reader of the table.
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/critical_section.h"
#include "transport/ban_list.h"
#include "transport/bit_packer.h"
#include "transport/net_packet.h"
#include "transport/peer_entry.h"
#include "transport/peer_table.h"
#include "transport/reliable_link.h"
#include "transport/ring_queue.h"
#include "transport/step_schedule.h"

namespace strova::transport {

class CoreOutput {
 public:
  virtual void SendDatagram(uint32_t socketIndex, const uint8_t* data, uint32_t bytes,
                            const PeerAddress& to) = 0;
  // Takes ownership of the packet.
  virtual void DeliverPacket(NetPacket* packet) = 0;

 protected:
  ~CoreOutput() = default;
};

struct ConnectRequest {
  PeerAddress address;
  uint32_t nextRequestTime = 0;
  uint32_t requestsMade = 0;
  uint32_t socketIndex = 0;
  uint32_t attempts = 0;
  uint32_t intervalMs = 0;
  uint32_t action = 1;  // connect
  uint8_t password[kMaxPasswordBytes] = {};
  uint8_t passwordLength = 0;
};

struct CoreSettings {
  bool periodicPing = false;
  uint32_t incomingLimit = 0;
  int defaultMtu = 1492;
  uint32_t defaultTimeoutMs = 10'000;
  uint32_t unreliableTimeoutMs = 0;
  uint32_t splitProgressInterval = 0;
  uint32_t bandwidthLimit = 0;
  bool acceptLateAcceptance = false;
  SendMode sendMode = SendMode::kAdaptive;
  uint8_t acceptPassword[kMaxPasswordBytes] = {};
  uint8_t acceptPasswordLength = 0;
};

inline constexpr uint32_t kKeepAliveQuietMs = 15'000;
inline constexpr uint32_t kPeriodicPingMs = 15'000;
inline constexpr uint32_t kConnectingLimitMs = 10'000;
// An incoming entry whose requester has not shown the password this long after asking goes:
// strangers who only ask cannot hold the table for long.
inline constexpr uint32_t kUnverifiedLimitMs = 3'000;
inline constexpr uint32_t kPingSampleLimitMs = 1200;
inline constexpr uint32_t kSameIpGapMs = 100;
inline constexpr uint32_t kOversizeBanMs = 10'000;

class TransportCore {
 public:
  TransportCore(const PeerGuid& ownGuid, CoreOutput* output, const SinkList* sinks);
  ~TransportCore();
  TransportCore(const TransportCore&) = delete;
  TransportCore& operator=(const TransportCore&) = delete;

  platform::CriticalSection* tableLock() { return &tableLock_; }
  const PeerGuid& ownGuid() const { return ownGuid_; }
  // A change of the settings may bring any entry's next step forward: every entry is
  // stepped at the next cycle. Readers use currentSettings.
  CoreSettings& settings() {
    allChanged_ = true;
    return settings_;
  }
  const CoreSettings& currentSettings() const { return settings_; }
  BanList& bans() { return bans_; }

  // Makes the peer table (when none exists) and records the local addresses.
  void OpenTable(uint32_t maxPeers, uint64_t nowUs);
  void SetLocalAddresses(const PeerAddress (&local)[kReportedLocalAddresses]);
  // Frees every entry, the table and the connection requests.
  void CloseTable(uint64_t nowUs);
  bool hasTable() const { return maxPeers_ != 0; }
  uint32_t maxPeers() const { return maxPeers_; }

  // --- Event-thread entries (tableLock held) ---
  void HandleDatagram(const uint8_t* data, uint32_t length, const PeerAddress& from,
                      uint32_t socketIndex, uint64_t nowUs);
  // Connection requests and the per-peer step of every entry in use.
  void RunCycle(uint64_t nowUs);
  // Hands out what connected links have received, without the step: what the step would
  // send (acknowledgements) waits for the next RunCycle, which may carry a reply with it.
  void DeliverReceived(uint64_t nowUs);
  // The earliest time (microseconds) at which RunCycle does something that no datagram and
  // no call brings about: resends, owed acknowledgements (due at `acksDueUs`, or at once when
  // that lies before `nowUs`), keep-alive and first pings, connection time-outs, connection
  // requests and their retries, the expiry of unverified entries, paced and bandwidth-held
  // sends. `nowUs` when something is due already; UINT64_MAX when nothing ever is. Reads
  // the table (tableLock held) and the connection requests (its own lock).
  uint64_t NextDueTime(uint64_t nowUs, uint64_t acksDueUs);
  bool SendImmediate(const uint8_t* data, uint32_t bits, uint32_t priority,
                     uint32_t reliability, uint32_t channel, bool broadcast, bool takeData,
                     uint64_t nowUs, const PeerAddress& address);
  void SetConnectionMode(const PeerAddress& address, uint32_t state);
  void CloseImmediate(const PeerAddress& address, uint64_t nowUs);
  // The caller changed the entry (its settings, its link): it is stepped at the next cycle.
  void NoteChanged(PeerEntry* entry) { schedule_.MarkChanged(entry); }
  // Sends a connected ping through the entry's link now.
  void PingNow(PeerEntry* entry, uint32_t reliability, uint64_t nowUs);
  // Only the sockets that exist carry traffic; the shell says which.
  void SetSocketPresent(uint32_t socketIndex, bool present);

  // --- Caller-side (own locks) ---
  // False when a request for the address is queued already.
  bool QueueConnect(const ConnectRequest& request);
  bool CancelConnect(const PeerAddress& address);
  bool HasConnectRequest(const PeerAddress& address);
  size_t ConnectRequestCount();
  void SetPongData(const uint8_t* data, uint32_t bytes);
  std::vector<uint8_t> PongData();

  // --- Readers (tableLock held by the caller) ---
  // The entries handed out may be changed: they are stepped at the next cycle.
  PeerEntry* FindPeer(const PeerAddress& address, bool onlyInUse);
  const PeerEntry* FindPeerByGuid(const PeerGuid& guid);
  PeerEntry* entry(uint32_t index);
  // Only entries below slotsMade() were ever in use; slot() of any other index is null.
  uint32_t slotsMade() const { return table_.made(); }
  const PeerEntry* slot(uint32_t index) const { return table_.at(index); }
  int IndexOf(const PeerEntry* entry) const;
  bool IsOwnAddress(const PeerAddress& address) const;
  const PeerAddress& localAddress(int i) const { return localAddresses_[i]; }
  const PeerAddress& externalAddress() const { return externalAddress_; }
  int CountInUse() const;
  int CountConnected() const;
  // How many addresses in use sort before this one; kNoAddressRank when none has it.
  uint32_t AddressIndexPosition(const PeerAddress& address) const;

 private:
  struct RecentAssignment {
    uint32_t ip;
    uint32_t atMs;
    uint32_t index;
  };

  // An entry for `address`, or null when the table is full. For an incoming request
  // *tooEarly is set (and null returned) while another entry of the same IP is younger
  // than 100 ms. An outgoing connection (we asked) is neither throttled so nor refused for
  // a table full of strangers: it takes the place of the oldest entry still unverified.
  PeerEntry* AssignPeer(const PeerAddress& address, uint32_t socketIndex, uint64_t nowUs,
                        bool* tooEarly, bool outgoing = false);
  bool IncomingSlotFree() const;
  void SendDirect(uint32_t socketIndex, const BitPacker& datagram, const PeerAddress& to);
  void TellDirectReceive(const uint8_t* data, uint32_t length, const PeerAddress& from);
  void Deliver(const uint8_t* data, uint32_t bytes, uint32_t peerIndex, const PeerAddress& from,
               const PeerGuid& guid, uint8_t origin = kFromConnection);
  void DeliverCode(uint8_t code, const PeerEntry* entry, const PeerAddress& from,
                   const PeerGuid& guid);
  bool SendToEntry(PeerEntry* entry, const BitPacker& message, uint32_t priority,
                   uint32_t reliability, uint32_t channel, uint64_t nowUs);

  // Offline datagrams.
  void HandleOffline(const uint8_t* data, uint32_t length, const PeerAddress& from,
                     uint32_t socketIndex, uint64_t nowUs);
  void HandleUnconnectedPing(const uint8_t* data, uint32_t length, const PeerAddress& from,
                             uint32_t socketIndex);
  void HandleRefusal(const uint8_t* data, uint32_t length, const PeerAddress& from);
  void HandleOpenConnectionRequest(const uint8_t* data, uint32_t length,
                                   const PeerAddress& from, uint32_t socketIndex,
                                   uint64_t nowUs);
  void HandleOpenConnectionReply(const uint8_t* data, uint32_t length, const PeerAddress& from,
                                 uint32_t socketIndex, uint64_t nowUs);
  void RunConnectRequests(uint64_t nowUs);

  // The entry in use with the address (no mark for a step).
  PeerEntry* Lookup(const PeerAddress& address) { return table_.Find(address); }
  void SetState(PeerEntry* entry, uint32_t state);
  // Keeps the count of incoming connections (the incoming limit) in step with the entry.
  void RecountIncoming(PeerEntry* entry);
  void MarkAllChangedIfNeeded();
  // Per-peer step and connected messages.
  void StepPeer(PeerEntry* entry, uint64_t nowUs);
  // Files the entry after its step: listed for the next cycle, or by its next due time.
  void AfterStep(PeerEntry* entry, uint64_t nowUs);
  bool SocketPresent(uint32_t socketIndex) const {
    return socketIndex < socketPresent_.size() && socketPresent_[socketIndex];
  }
  // When StepPeer has something to do for the entry.
  uint64_t EntryDueTime(const PeerEntry& entry, uint64_t nowUs, uint64_t acksDueUs) const;
  // False when the entry was closed while handling.
  bool HandleConnectedMessage(PeerEntry* entry, uint8_t* data, uint32_t bits, uint64_t nowUs);
  void HandleConnectionRequest(PeerEntry* entry, const uint8_t* data, uint32_t bytes,
                               uint64_t nowUs);
  void HandleConnectionAccepted(PeerEntry* entry, uint8_t* data, uint32_t bits, uint64_t nowUs);
  void HandleNewIncomingConnection(PeerEntry* entry, uint8_t* data, uint32_t bits,
                                   uint64_t nowUs);
  void HandlePong(PeerEntry* entry, const uint8_t* data, uint64_t nowUs);
  void SendConnectionAccepted(PeerEntry* entry, uint64_t nowUs);
  void DeliverMessage(PeerEntry* entry, uint8_t* data, uint32_t bits);

  PeerGuid ownGuid_;
  CoreOutput* output_;
  const SinkList* sinks_;
  CoreSettings settings_;
  platform::CriticalSection tableLock_;
  PeerTable table_;
  uint32_t maxPeers_ = 0;
  StepSchedule schedule_;
  std::vector<uint32_t> stepWork_;  // kept between cycles
  bool allChanged_ = false;
  uint32_t incomingConnected_ = 0;
  // Entries made within the last kSameIpGapMs, oldest first, and the same by IP: the
  // same-IP throttle looks only at these.
  RingQueue<RecentAssignment> recentAssignments_;
  std::unordered_multimap<uint32_t, uint32_t> recentByIp_;
  PeerAddress localAddresses_[kReportedLocalAddresses];
  PeerAddress externalAddress_;
  std::vector<bool> socketPresent_;

  BanList bans_;
  platform::CriticalSection requestsLock_;
  RingQueue<ConnectRequest> requests_;  // takes no memory while none is queued
  std::vector<PeerEntry*> sendTargets_;
  platform::CriticalSection pongLock_;
  BitPacker pongData_;
};

}  // namespace strova::transport
