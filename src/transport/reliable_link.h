#pragma once
// The per-connection reliability layer: numbers and paces outgoing messages, resends reliable
// ones until acknowledged, acknowledges, filters duplicates, orders, splits and reassembles.
// It does no I/O and reads no clock: every entry takes the time in microseconds; datagrams
// leave through a LinkOutput.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "transport/bit_packer.h"
#include "transport/internal_message.h"
#include "transport/adaptive_send_policy.h"
#include "transport/literal_send_policy.h"
#include "transport/link_statistics.h"
#include "transport/net_event_sink.h"
#include "transport/peer_address.h"
#include "transport/recycling_allocator.h"
#include "transport/ring_queue.h"

namespace strova::transport {

using SinkList = std::vector<NetEventSink*>;

// Containers that change with every message recycle their blocks and nodes.
template <typename T>
using LinkQueue = std::deque<T, RecyclingAllocator<T>>;
template <typename Key, typename T>
using LinkMap = std::map<Key, T, std::less<Key>, RecyclingAllocator<std::pair<const Key, T>>>;
template <typename Key, typename T>
using LinkHashMap = std::unordered_map<Key, T, std::hash<Key>, std::equal_to<Key>,
                                       RecyclingAllocator<std::pair<const Key, T>>>;

class LinkOutput {
 public:
  virtual void SendLinkDatagram(const uint8_t* data, uint32_t bytes) = 0;

 protected:
  ~LinkOutput() = default;
};

// Bounds on what a peer can make us hold (frames of the library are at most 393,210 bytes,
// 342 chunks at MTU 1200). Received data that would pass a hold limit is not acknowledged,
// so the sender offers it again later; a split message is given its whole budget when its
// first chunk is admitted, so an admitted message can always complete; the next expected
// ordered message is always admitted, so the limits cannot stall a channel.
struct LinkLimits {
  static constexpr uint32_t kMaxChunkBytes = 1491;  // below one datagram
  static constexpr uint32_t kMaxSplitCount = 8192;
  static constexpr uint64_t kMaxSplitMessageBytes = 8u << 20;
  static constexpr uint64_t kMaxHeldBytes = 64u << 20;  // out-of-order plus reassembly
  static constexpr uint32_t kMaxOpenSplits = 256;
  static constexpr uint32_t kMaxOutOfOrderPerChannel = 4096;
  static constexpr uint32_t kMaxAckRanges = 65536;
  static constexpr uint32_t kMaxMessageNumberLead = 1'000'000;
};

inline constexpr int kPriorities = 4;
inline constexpr int kOrderingChannels = 4;
inline constexpr int kMinMtu = 512;
inline constexpr int kMaxMtu = 1492;

// A received message on its way to delivery, and one chunk of a split message. Outside the
// class: containers with their own allocator inspect them before a nested type would be
// complete (default member initialisers).
struct LinkIncoming {
  uint8_t* data = nullptr;
  uint32_t bits = 0;
  uint32_t reliability = 0;
  uint8_t channel = 0;
  uint32_t orderingIndex = 0;
};
struct LinkChunk {
  uint32_t index = 0;
  uint8_t* data = nullptr;
  uint32_t bits = 0;
};

class ReliableLink {
 public:
  explicit ReliableLink(SendMode mode = SendMode::kLiteral);
  ~ReliableLink();
  ReliableLink(const ReliableLink&) = delete;
  ReliableLink& operator=(const ReliableLink&) = delete;

  // Frees everything queued and starts afresh at `nowUs`.
  void Reset(uint64_t nowUs);

  // Chooses the sending rules; takes effect at the next Reset. Either speaks the same
  // wire format, so the two ends of a connection need not agree.
  void set_send_mode(SendMode mode) { sendMode_ = mode; }
  SendMode send_mode() const { return sendMode_; }

  // Queues a message of `bits` bits. With takeData the layer owns `data` (from
  // AllocateMessageData) once this returns true. False only for 0 bits.
  bool Send(const uint8_t* data, uint32_t bits, uint32_t priority, uint32_t reliability,
            uint32_t channel, bool takeData, int mtu, uint64_t nowUs);

  // Resends, acknowledges and sends new datagrams as pacing and the bandwidth limit (bits
  // per second, 0: none) allow.
  void Update(LinkOutput* output, int mtu, uint64_t nowUs, uint32_t bandwidthLimit,
              const SinkList* sinks, const PeerAddress& address);

  // False when the datagram does not parse (its acknowledgement part is broken).
  bool ReceiveDatagram(const uint8_t* data, uint32_t length, uint64_t nowUs,
                       const SinkList* sinks, const PeerAddress& address);

  // The next complete message in delivery order; the caller frees it with FreeMessageData.
  bool TakeMessage(uint8_t** data, uint32_t* bits);

  // When Update has something to do next (microseconds); UINT64_MAX when nothing waits.
  // Owed acknowledgements are due at `acksDueUs` (a receiver may hold them back for a reply
  // to carry), by default at once.
  uint64_t NextWakeTime(uint64_t nowUs) const { return NextWakeTime(nowUs, nowUs); }
  uint64_t NextWakeTime(uint64_t nowUs, uint64_t acksDueUs) const;
  // Received messages wait for TakeMessage.
  bool MessagesWaiting() const { return !output_.empty(); }

  bool OutgoingDataWaiting() const;
  bool AcknowledgementsWaiting() const { return !acksToSend_.empty(); }
  size_t AckRangesWaiting() const { return acksToSend_.size(); }
  size_t UnackedCount() const { return unacked_.size(); }
  bool AckWaitExceedsTimeout(uint64_t nowUs) const;
  bool dead() const { return deadConnection_; }
  uint64_t lastRtt() const { return lastRtt_; }
  uint64_t sendInterval() const { return policy_->sendInterval(); }
  uint64_t averageRtt() const { return policy_->averageRtt(); }
  const LinkStatistics& statistics() const { return statistics_; }
  const SendPolicy& policy() const { return *policy_; }

  void set_timeout_ms(uint32_t ms) { timeoutMs_ = ms; }
  uint32_t timeout_ms() const { return timeoutMs_; }
  void set_unreliable_timeout_us(uint64_t us) { unreliableTimeout_ = us; }
  void set_split_progress_interval(uint32_t n) { splitProgressInterval_ = n; }

  // Header bits counted for a message when deciding whether it fits a datagram.
  static uint32_t HeaderBits(const InternalMessage& message);
  // Chunk size in bytes for a split message of `reliability` at `mtu`.
  static uint32_t ChunkBytes(int mtu, uint32_t reliability);

 private:
  using Incoming = LinkIncoming;
  using Chunk = LinkChunk;
  struct SplitAssembly {
    uint32_t count = 0;
    uint32_t bytesHeld = 0;
    uint64_t reserved = 0;  // budget taken at admission
    uint64_t lastChunkTime = 0;
    uint32_t reliability = 0;
    std::vector<Chunk, RecyclingAllocator<Chunk>> chunks;  // sorted by index
    Incoming first;             // header fields of chunk 0
  };
  struct OutOfOrderChannel {
    LinkHashMap<uint32_t, Incoming> waiting;  // by ordering index
  };

  InternalMessage* NewMessage();
  void Release(InternalMessage* message);
  void FreeEverything();

  // Builds one datagram; false when nothing was written.
  bool BuildDatagram(int mtu, uint64_t nowUs, const SinkList* sinks, const PeerAddress& address,
                     bool* hadToWait);
  void WriteAcks(int mtu);
  void WriteMessage(InternalMessage* message, uint64_t nowUs, const SinkList* sinks,
                    const PeerAddress& address);
  void SendBuilt(LinkOutput* output);
  void ChargeAllowance(uint32_t bandwidthLimit);

  void AddAck(uint32_t number);
  // Messages sent three datagrams or more before one that was acknowledged are resent now.
  void DetectGaps(uint64_t nowUs);
  void WriteResend(InternalMessage* message, uint64_t nowUs, const SinkList* sinks,
                   const PeerAddress& address);
  // The policy's bound on message numbers ahead of the oldest unacknowledged one.
  bool WithinMessagesAhead() const;
  bool SendQueuesEmpty() const;
  void ApplyAcks(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint64_t nowUs,
                 const SinkList* sinks, const PeerAddress& address);
  // Duplicate filter: true when the message number is new.
  bool AcceptMessageNumber(uint32_t number, uint64_t nowUs);
  // Puts a chunk into reassembly; true with *complete filled when the message is whole.
  bool AddChunk(const Incoming& header, uint16_t splitId, uint32_t splitIndex,
                uint32_t splitCount, const uint8_t* bytes, uint64_t nowUs, Incoming* complete);
  void DeliverOrdered(Incoming message);
  // False when holding the message now would pass a limit: it is then not acknowledged.
  bool Admit(uint32_t reliability, uint32_t channel, uint32_t orderingIndex, bool isSplit,
             uint16_t splitId, uint32_t splitIndex, uint32_t splitCount, uint32_t bytes) const;
  uint64_t HeldBytes() const { return outOfOrderBytes_ + reassemblyReserved_; }
  void DropIncoming(Incoming* message);

  std::vector<InternalMessage*> pool_;
  RingQueue<InternalMessage*> sendQueues_[kPriorities];
  RingQueue<InternalMessage*> resendQueue_;
  LinkMap<uint32_t, InternalMessage*> unacked_;
  uint64_t ackWaitStart_ = 0;
  RingQueue<std::pair<uint32_t, uint32_t>> acksToSend_;
  uint32_t lastRemoteTime_ = 0;
  uint32_t nextMessageNumber_ = 0;
  uint32_t nextQueueOrder_ = 0;
  uint32_t orderedWriteIndex_[kOrderingChannels] = {};
  uint32_t sequencedWriteIndex_[kOrderingChannels] = {};
  uint32_t orderedReadIndex_[kOrderingChannels] = {};
  uint32_t sequencedReadIndex_[kOrderingChannels] = {};
  OutOfOrderChannel outOfOrder_[kOrderingChannels];
  uint64_t outOfOrderBytes_ = 0;
  uint32_t receivedBase_ = 0;
  RingQueue<uint64_t> receivedWindow_;
  LinkHashMap<uint16_t, SplitAssembly> splits_;
  uint64_t reassemblyReserved_ = 0;
  uint16_t nextSplitId_ = 0;
  RingQueue<Incoming> output_;

  SendMode sendMode_ = SendMode::kLiteral;
  // The literal rules keep 2 KB of round-trip samples: made only for a link that uses them.
  std::unique_ptr<LiteralSendPolicy> literalPolicy_;
  AdaptiveSendPolicy adaptivePolicy_;
  SendPolicy* policy_ = &adaptivePolicy_;
  // Gap detection: the newest datagram a message was acknowledged from; every reliable
  // transmission (datagram, message number) in send order, until it is acknowledged or taken
  // for lost; and the lost ones waiting to go again ahead of the resend timers (a message
  // whose timer backed off would otherwise hold them behind it in the resend queue).
  struct Transmission {
    uint32_t datagram = 0;
    uint32_t messageNumber = 0;
    uint64_t sentUs = 0;
  };
  bool haveAckedDatagram_ = false;
  uint32_t largestAckedDatagram_ = 0;
  RingQueue<Transmission> transmissions_;
  RingQueue<Transmission> lost_;
  // Acknowledgement ranges written in the last two acknowledgement parts, repeated.
  static constexpr size_t kEchoRanges = 8;
  std::pair<uint32_t, uint32_t> ackEcho_[2][kEchoRanges] = {};
  size_t ackEchoCount_[2] = {};
  uint64_t lastRtt_ = 0;
  int64_t allowance_ = 0;
  uint64_t lastUpdateTime_ = 0;
  uint32_t connectionStart_ = 0;
  uint32_t datagramNumber_ = 0;
  uint32_t timeoutMs_ = 10'000;
  uint64_t unreliableTimeout_ = 0;
  uint32_t splitProgressInterval_ = 0;
  bool deadConnection_ = false;
  LinkStatistics statistics_;

  // The datagram under construction.
  BitPacker datagram_;
  std::vector<std::pair<uint32_t, uint32_t>> rangeScratch_;
  bool wroteTime_ = false;
  uint32_t lastDatagramBits_ = 0;
};

}  // namespace strova::transport
