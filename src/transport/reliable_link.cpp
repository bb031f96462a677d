/*
 * Carries messages over datagrams in both directions, with acknowledgements, resends, splitting
 * and per-channel ordering. Send cuts and queues; Update drives the timed work: it checks for a
 * dead peer, pays off bandwidth debt, finds losses and lets BuildDatagram fill datagrams with
 * acknowledgements, lost messages, overdue resends and new messages, in that order.
 * ReceiveDatagram applies the peer's acknowledgements, which feed loss detection and the send
 * policy, then files accepted messages into output_, directly or after a wait, and TakeMessage
 * hands them out. Reliable messages in flight belong to resendQueue_, while unacked_ finds the
 * same records by number.
 */
#include "transport/reliable_link.h"

#include <algorithm>
#include <cstring>

#include "transport/message_ids.h"
#include "transport/net_packet.h"
#include "transport/offline_datagram.h"
#include "transport/wire_time.h"

namespace strova::transport {
namespace {

// Microseconds, added to the arrival time: a missing message number is waited on for 60 seconds.
// Lost unreliable messages are not sent again, so without a limit their holes would block the
// window's front for good.
constexpr uint64_t kHoleGiveUp = 60'000'000;
constexpr uint32_t kUpgradeWindowMs = 60'000;
// Microseconds of bandwidth debt a pass may run up before it stops; a pass can end above it, since
// the check follows the charge.
constexpr int64_t kMaxAllowance = 30'000;
constexpr uint32_t kLimitSlackBits = 224;
constexpr uint32_t kAckStartBits = 81;
constexpr uint32_t kGapDatagrams = 3;  // later datagrams acknowledged before a gap counts
// A sender that stays within its lead over the oldest unacknowledged message cannot overfill one
// ordered channel's waiting room at a receiver with these limits.
static_assert(AdaptiveSendPolicy::kMaxMessagesAhead < LinkLimits::kMaxOutOfOrderPerChannel);

}  // namespace

LinkStatistics& LinkStatistics::operator+=(const LinkStatistics& o) {
  messagesQueued += o.messagesQueued;
  bitsQueued += o.bitsQueued;
  messagesSent += o.messagesSent;
  messagesResent += o.messagesResent;
  bitsSent += o.bitsSent;
  bitsResent += o.bitsResent;
  datagramsSent += o.datagramsSent;
  acknowledgementsReceived += o.acknowledgementsReceived;
  duplicateAcknowledgements += o.duplicateAcknowledgements;
  messagesReceived += o.messagesReceived;
  bitsReceived += o.bitsReceived;
  duplicatesReceived += o.duplicatesReceived;
  outOfOrderReceived += o.outOfOrderReceived;
  droppedByLimits += o.droppedByLimits;
  return *this;
}

ReliableLink::ReliableLink(SendMode mode) : sendMode_(mode) { Reset(0); }

ReliableLink::~ReliableLink() {
  FreeEverything();
  for (InternalMessage* message : pool_) delete message;
}

InternalMessage* ReliableLink::NewMessage() {
  if (pool_.empty()) return new InternalMessage;
  InternalMessage* message = pool_.back();
  pool_.pop_back();
  *message = InternalMessage{};
  return message;
}

// Frees the payload but keeps the record for NewMessage; the pool is given back only by Reset and
// the destructor. The caller must take the message out of its queue.
void ReliableLink::Release(InternalMessage* message) {
  FreeMessageData(message->data);
  message->data = nullptr;
  pool_.push_back(message);
}

void ReliableLink::DropIncoming(Incoming* message) {
  FreeMessageData(message->data);
  message->data = nullptr;
}

// Gives back all buffers and records but leaves the byte budgets outOfOrderBytes_ and
// reassemblyReserved_ as they were; Reset zeroes them afterwards.
void ReliableLink::FreeEverything() {
  for (auto& queue : sendQueues_) {
    for (InternalMessage* m : queue) Release(m);
    queue.clear();
  }
  // Every reliable message in flight sits in the resend queue; unacked only points at them.
  for (InternalMessage* m : resendQueue_) Release(m);
  resendQueue_.clear();
  unacked_.clear();
  for (auto& channel : outOfOrder_) {
    for (auto& [index, message] : channel.waiting) DropIncoming(&message);
    channel.waiting.clear();
  }
  for (auto& [id, assembly] : splits_) {
    for (Chunk& chunk : assembly.chunks) FreeMessageData(chunk.data);
  }
  splits_.clear();
  for (Incoming& message : output_) DropIncoming(&message);
  output_.clear();
  acksToSend_.clear();
  receivedWindow_.clear();
  transmissions_.clear();
  lost_.clear();
}

void ReliableLink::Reset(uint64_t nowUs) {
  FreeEverything();
  // A fresh connection starts small: what the last one grew is given back.
  for (auto& queue : sendQueues_) queue.ReleaseStorage();
  resendQueue_.ReleaseStorage();
  output_.ReleaseStorage();
  acksToSend_.ReleaseStorage();
  receivedWindow_.ReleaseStorage();
  transmissions_.ReleaseStorage();
  lost_.ReleaseStorage();
  for (auto& channel : outOfOrder_) decltype(channel.waiting)().swap(channel.waiting);
  decltype(splits_)().swap(splits_);
  for (InternalMessage* message : pool_) delete message;
  std::vector<InternalMessage*>().swap(pool_);
  ackWaitStart_ = 0;
  lastRemoteTime_ = 0;
  nextMessageNumber_ = 0;
  nextQueueOrder_ = 0;
  for (int c = 0; c < kOrderingChannels; ++c) {
    orderedWriteIndex_[c] = sequencedWriteIndex_[c] = 0;
    orderedReadIndex_[c] = sequencedReadIndex_[c] = 0;
  }
  outOfOrderBytes_ = 0;
  receivedBase_ = 0;
  reassemblyReserved_ = 0;
  nextSplitId_ = 0;
  // The adaptive policy is a member, the literal one is allocated when first needed. policy_
  // points at whichever is in use and owns neither.
  if (sendMode_ == SendMode::kAdaptive) {
    literalPolicy_.reset();
    policy_ = &adaptivePolicy_;
  } else {
    if (literalPolicy_ == nullptr) literalPolicy_ = std::make_unique<LiteralSendPolicy>();
    policy_ = literalPolicy_.get();
  }
  policy_->Reset(nowUs);
  haveAckedDatagram_ = false;
  largestAckedDatagram_ = 0;
  ackEchoCount_[0] = ackEchoCount_[1] = 0;
  lastRtt_ = 0;
  allowance_ = 0;
  lastUpdateTime_ = nowUs;
  connectionStart_ = ToMilliseconds(nowUs);
  datagramNumber_ = 0;
  deadConnection_ = false;
  statistics_ = LinkStatistics{};
}

// Estimates what WriteMessage puts before the length: 32 bits of number and 3 of reliability make
// 35, and 5 of channel and 32 of ordering index make it 72. The single bit is the split flag.
// Callers add 16 for the length.
uint32_t ReliableLink::HeaderBits(const InternalMessage& message) {
  uint32_t bits = IsOrderedClass(message.reliability) ? 72 : 35;
  bits += 1;
  if (message.splitCount > 0) bits += 80;
  return bits;
}

// Payload bytes of one split piece. With an mtu of 1492 an ordered piece gets 1492 - 22 - 28 =
// 1442: 11,536 bits, plus 169 of header and length and the one bit of an empty acknowledgement
// part, make 11,706 and stay under BuildDatagram's limit of 11,712. A piece above that limit would
// not leave its queue.
uint32_t ReliableLink::ChunkBytes(int mtu, uint32_t reliability) {
  const int headerBits = IsOrderedClass(reliability) ? 72 : 35;
  return static_cast<uint32_t>(mtu - (headerBits + 104) / 8 - 28);
}

// Queues one message, whole or in pieces; nothing is sent until Update. Out-of-range arguments are
// replaced by defaults rather than refused. On false the caller still owns the data, even with
// takeData; on true with takeData the buffer belongs to the link, which releases it through
// FreeMessageData.
bool ReliableLink::Send(const uint8_t* data, uint32_t bits, uint32_t priority,
                        uint32_t reliability, uint32_t channel, bool takeData, int mtu,
                        uint64_t nowUs) {
  if (reliability > kReliableSequenced) reliability = kReliable;
  if (priority >= kPriorities) priority = 1;
  if (channel >= kOrderingChannels) channel = 0;
  // Runs before the ordering index is drawn, because an upgraded sequenced message must take its
  // index from the ordered counter, not the sequenced one.
  if (MillisecondsBetween(connectionStart_, ToMilliseconds(nowUs)) < kUpgradeWindowMs) {
    if (reliability == kUnreliable) reliability = kReliable;
    if (reliability == kUnreliableSequenced) reliability = kReliableOrdered;
  }
  if (bits == 0 || data == nullptr) return false;
  mtu = std::clamp(mtu, kMinMtu, kMaxMtu);
  const uint32_t bytes = BitsToBytes(bits);
  ++statistics_.messagesQueued;
  statistics_.bitsQueued += bits;

  InternalMessage prototype;
  prototype.creationTime = nowUs;
  prototype.bitLength = bits;
  prototype.queueOrder = nextQueueOrder_++;
  prototype.priority = priority;
  prototype.reliability = reliability;
  prototype.orderingChannel = static_cast<uint8_t>(channel);
  // The index is drawn once per message, so the pieces of a split message share it, and the
  // ordered and sequenced counters of a channel run separately.
  if (reliability == kReliableOrdered) {
    prototype.orderingIndex = orderedWriteIndex_[channel]++;
  } else if (IsSequencedClass(reliability)) {
    prototype.orderingIndex = sequencedWriteIndex_[channel]++;
  }

  const uint32_t headerBytes = IsOrderedClass(reliability) ? 12 : 7;
  const uint32_t wholeLimit = static_cast<uint32_t>(mtu) - headerBytes - 28;
  if (bytes <= wholeLimit) {
    InternalMessage* message = NewMessage();
    *message = prototype;
    if (takeData) {
      message->data = const_cast<uint8_t*>(data);
    } else {
      message->data = AllocateMessageData(bytes);
      std::memcpy(message->data, data, bytes);
    }
    sendQueues_[priority].push_back(message);
    return true;
  }

  const uint32_t chunk = ChunkBytes(mtu, reliability);
  // Rounds up: 3000 bytes in pieces of 1447 give 2999 / 1447 + 1 = 3 pieces, of 1447, 1447 and 106
  // bytes.
  const uint32_t count = (bytes - 1) / chunk + 1;
  const uint16_t splitId = nextSplitId_++;
  for (uint32_t i = 0; i < count; ++i) {
    InternalMessage* message = NewMessage();
    *message = prototype;
    message->splitId = splitId;
    message->splitIndex = i;
    message->splitCount = count;
    const uint32_t offset = i * chunk;
    const uint32_t pieceBytes = std::min(chunk, bytes - offset);
    // Full pieces are whole bytes; the last carries the remaining bits, so a length that is not a
    // multiple of eight survives the split.
    message->bitLength = (i + 1 < count) ? chunk * 8 : bits - offset * 8;
    message->data = AllocateMessageData(pieceBytes);
    std::memcpy(message->data, data + offset, pieceBytes);
    sendQueues_[priority].push_back(message);
  }
  if (takeData) FreeMessageData(const_cast<uint8_t*>(data));
  return true;
}

// Writes the acknowledgement part in two passes, since the count goes in front of the ranges: the
// first chooses how many fit, the second writes and removes them. Ranges that do not fit stay for
// the next datagram. At an mtu of 1492 up to 353 single numbers fit, at 33 bits each (a flag and
// the number); a wider range takes 65.
void ReliableLink::WriteAcks(int mtu) {
  if (acksToSend_.empty()) {
    datagram_.WriteBit(false);
    return;
  }
  const uint32_t limit = static_cast<uint32_t>(mtu) * 8 - 225;
  uint32_t running = kAckStartBits;
  size_t count = 0;
  for (const auto& range : acksToSend_) {
    if (running > limit || count == 0xFFFF) break;
    running += (range.first == range.second) ? 33 : 65;
    ++count;
  }
  // Repeated ranges ride along where there is room; a number acknowledged twice is
  // harmless to any receiver.
  size_t echoes[2] = {};
  const int repeats = std::min(policy_->AckRepeats(), 2);
  for (int set = 0; set < repeats; ++set) {
    for (size_t i = 0; i < ackEchoCount_[set]; ++i) {
      if (running > limit || count + echoes[0] + echoes[1] == 0xFFFF) break;
      const auto& range = ackEcho_[set][i];
      running += (range.first == range.second) ? 33 : 65;
      ++echoes[set];
    }
  }
  datagram_.WriteBit(true);
  datagram_.WriteU32(lastRemoteTime_);
  datagram_.WriteCompressedU16(static_cast<uint16_t>(count + echoes[0] + echoes[1]));
  auto writeRange = [this](const std::pair<uint32_t, uint32_t>& range) {
    const bool single = range.first == range.second;
    datagram_.WriteBit(single);
    datagram_.WriteU32(range.first);
    if (!single) datagram_.WriteU32(range.second);
  };
  std::pair<uint32_t, uint32_t> fresh[kEchoRanges];
  size_t freshCount = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto range = acksToSend_.front();
    acksToSend_.pop_front();
    writeRange(range);
    if (freshCount < kEchoRanges) fresh[freshCount++] = range;
  }
  if (repeats == 0) return;
  for (int set = 0; set < repeats; ++set) {
    for (size_t i = 0; i < echoes[set]; ++i) writeRange(ackEcho_[set][i]);
  }
  // Set 0 holds ranges from the last acknowledgement, set 1 those from the one before. The older
  // set must be overwritten first, or the fresh ranges would end up in both.
  std::copy(std::begin(ackEcho_[0]), std::end(ackEcho_[0]), std::begin(ackEcho_[1]));
  ackEchoCount_[1] = ackEchoCount_[0];
  std::copy(fresh, fresh + freshCount, std::begin(ackEcho_[0]));
  ackEchoCount_[0] = freshCount;
}

void ReliableLink::WriteMessage(InternalMessage* m, uint64_t nowUs, const SinkList* sinks,
                                const PeerAddress& address) {
  // The time goes out once per datagram, before the first message; its flag also tells the
  // receiver that messages follow.
  if (!wroteTime_) {
    datagram_.WriteBit(true);
    datagram_.WriteU32(ToMilliseconds(nowUs));
    wroteTime_ = true;
  }
  datagram_.WriteU32(m->messageNumber);
  datagram_.WriteBits(m->reliability, 3);
  if (IsOrderedClass(m->reliability)) {
    datagram_.WriteBits(m->orderingChannel, 5);
    datagram_.WriteU32(m->orderingIndex);
  }
  datagram_.WriteBit(m->splitCount > 0);
  if (m->splitCount > 0) {
    datagram_.WriteU16(m->splitId);
    datagram_.WriteCompressedU32(m->splitIndex);
    datagram_.WriteCompressedU32(m->splitCount);
  }
  datagram_.WriteCompressedU16(static_cast<uint16_t>(m->bitLength));
  datagram_.WriteBytes(m->data, BitsToBytes(m->bitLength));
  // The datagram number is not written to the wire. It is kept here so that an acknowledged
  // message number can be traced back to the datagram that carried it.
  m->datagramNumber = datagramNumber_;
  if (policy_->DetectsGaps() && IsReliableClass(m->reliability)) {
    transmissions_.push_back({datagramNumber_, m->messageNumber, nowUs});
  }
  if (sinks != nullptr) {
    for (NetEventSink* sink : *sinks) {
      sink->OnMessageSent(m, datagramNumber_, address, ToMilliseconds(nowUs), 1);
    }
  }
}

// Fills datagram_ and returns whether it holds anything worth sending; the datagram number
// advances only then. A message that does not fit sets hadToWait, which Update passes to the
// policy.
bool ReliableLink::BuildDatagram(int mtu, uint64_t nowUs, const SinkList* sinks,
                                 const PeerAddress& address, bool* hadToWait) {
  datagram_.Reset();
  wroteTime_ = false;
  *hadToWait = false;
  const bool hadAcks = !acksToSend_.empty();
  WriteAcks(mtu);
  const uint32_t limit = static_cast<uint32_t>(mtu) * 8 - kLimitSlackBits;
  bool wroteMessage = false;
  bool stop = false;

  // Found lost by a gap: it stays where it is in the resend queue, its timer restarted.
  while (!lost_.empty()) {
    const Transmission lost = lost_.front();
    const auto found = unacked_.find(lost.messageNumber);
    if (found == unacked_.end() || found->second->datagramNumber != lost.datagram) {
      lost_.pop_front();  // acknowledged since, or its timer sent it again first
      continue;
    }
    InternalMessage* m = found->second;
    if (datagram_.BitLength() + HeaderBits(*m) + m->bitLength + 16 > limit) {
      *hadToWait = true;
      stop = true;
      break;
    }
    lost_.pop_front();
    WriteResend(m, nowUs, sinks, address);
    wroteMessage = true;
  }

  while (!resendQueue_.empty() && !stop) {
    InternalMessage* m = resendQueue_.front();
    // ApplyAcks only marks records; this is where they leave the queue and return to the pool.
    if (m->acknowledged) {
      resendQueue_.pop_front();
      Release(m);
      continue;
    }
    if (m->nextActionTime > nowUs) break;
    // The policy may have moved the resend later since the timer was set. Storing the new time
    // lets NextWakeTime wait until then.
    const uint64_t due = policy_->ResendDue(*m);
    if (due > nowUs) {
      m->nextActionTime = due;
      break;
    }
    if (datagram_.BitLength() + HeaderBits(*m) + m->bitLength + 16 > limit) {
      *hadToWait = true;
      stop = true;
      break;
    }
    resendQueue_.pop_front();
    WriteResend(m, nowUs, sinks, address);
    wroteMessage = true;
    resendQueue_.push_back(m);
  }

  // A full window holds new messages back; resends and acknowledgements still go.
  for (int p = 0; p < kPriorities && !stop && policy_->MaySendNew() && WithinMessagesAhead();
       ++p) {
    auto& queue = sendQueues_[p];
    while (!queue.empty() && policy_->MaySendNew() && WithinMessagesAhead()) {
      InternalMessage* m = queue.front();
      // Dropped before a message number is drawn, so a stale unreliable message leaves no hole in
      // the receiver's window.
      if (!IsReliableClass(m->reliability) && unreliableTimeout_ != 0 &&
          nowUs > m->creationTime + unreliableTimeout_) {
        queue.pop_front();
        Release(m);
        continue;
      }
      // Only this queue is left, not the whole search: a smaller message of a later priority may
      // still fill the room.
      if (datagram_.BitLength() + HeaderBits(*m) + m->bitLength + 16 > limit) {
        *hadToWait = true;
        break;
      }
      queue.pop_front();
      m->sent = 1;
      m->messageNumber = nextMessageNumber_++;
      m->sendCount = 1;
      WriteMessage(m, nowUs, sinks, address);
      wroteMessage = true;
      ++statistics_.messagesSent;
      statistics_.bitsSent += m->bitLength;
      if (IsReliableClass(m->reliability)) {
        m->nextActionTime = nowUs + policy_->FirstResendDelay();
        policy_->OnMessageSent(m, SendQueuesEmpty(), nowUs);
        // resendQueue_ takes over the record and unacked_ only points at it. The dead-peer clock
        // starts unless it is already running.
        unacked_[m->messageNumber] = m;
        if (ackWaitStart_ == 0) ackWaitStart_ = nowUs;
        resendQueue_.push_back(m);
      } else {
        Release(m);
      }
    }
  }

  if (!wroteMessage) datagram_.WriteBit(false);
  const bool written = wroteMessage || hadAcks;
  if (written) ++datagramNumber_;
  return written;
}

void ReliableLink::WriteResend(InternalMessage* m, uint64_t nowUs, const SinkList* sinks,
                               const PeerAddress& address) {
  // Writing first stamps the record with the new datagram number, which makes older entries for it
  // in transmissions_ and lost_ stale.
  WriteMessage(m, nowUs, sinks, address);
  ++statistics_.messagesResent;
  statistics_.bitsResent += m->bitLength;
  if (m->sendCount < 255) ++m->sendCount;
  m->nextActionTime = nowUs + policy_->OnResend(m, nowUs, resendQueue_.size(), ackWaitStart_);
  policy_->OnMessageSent(m, SendQueuesEmpty(), nowUs);
}

// Limits the span of numbers, not the count in flight: with a bound of 50 and message 100 the
// oldest unacknowledged, 149 may still go and 150 waits. A bound of 0 means none.
bool ReliableLink::WithinMessagesAhead() const {
  const uint32_t bound = policy_->MaxMessagesAhead();
  if (bound == 0 || unacked_.empty()) return true;
  return nextMessageNumber_ - unacked_.begin()->first < bound;
}

void ReliableLink::SendBuilt(LinkOutput* output) {
  lastDatagramBits_ = datagram_.BitLength();
  ++statistics_.datagramsSent;
  if (output != nullptr) output->SendLinkDatagram(datagram_.Data(), datagram_.ByteLength());
}

// Turns the datagram into microseconds of sending time at a limit in bits per second: 12,000 bits
// at 1,000,000 cost 12,000. The product needs 64 bits, since 12,000 times 1,000,000 exceeds 32.
void ReliableLink::ChargeAllowance(uint32_t bandwidthLimit) {
  if (bandwidthLimit == 0) return;
  allowance_ += static_cast<int64_t>(static_cast<uint64_t>(lastDatagramBits_) * 1'000'000 /
                                     bandwidthLimit);
}

void ReliableLink::Update(LinkOutput* output, int mtu, uint64_t nowUs, uint32_t bandwidthLimit,
                          const SinkList* sinks, const PeerAddress& address) {
  mtu = std::clamp(mtu, kMinMtu, kMaxMtu);
  if (nowUs <= lastUpdateTime_) {
    lastUpdateTime_ = nowUs;
    return;
  }
  const uint64_t elapsed = nowUs - lastUpdateTime_;
  lastUpdateTime_ = nowUs;
  if (AckWaitExceedsTimeout(nowUs)) {
    deadConnection_ = true;
    return;
  }

  bool sendNothing = false;
  // While debt is left nothing is sent, acknowledgements included. Time beyond the debt is
  // dropped, not saved, so an idle spell earns no burst.
  if (bandwidthLimit != 0 && allowance_ > 0) {
    allowance_ -= static_cast<int64_t>(elapsed);
    if (allowance_ >= 0) {
      policy_->OnBandwidthWait();
      sendNothing = true;
    } else {
      allowance_ = 0;
    }
  }

  // Gaps that were too young at the last acknowledgement.
  if (policy_->DetectsGaps()) DetectGaps(nowUs);

  if (!sendNothing) {
    const uint32_t limit = static_cast<uint32_t>(mtu) * 8 - kLimitSlackBits;
    if (policy_->PassOpen(nowUs)) {
      policy_->BeginPass(nowUs);
      // Runs until there is nothing to write, the policy calls a halt, or the debt passes 30,000
      // microseconds: at 1,000,000 bits per second, datagrams of 12,000 bits stop after the third,
      // at 36,000.
      while (true) {
        bool hadToWait = false;
        if (!BuildDatagram(mtu, nowUs, sinks, address, &hadToWait)) break;
        SendBuilt(output);
        if (bandwidthLimit != 0) {
          ChargeAllowance(bandwidthLimit);
          if (allowance_ > kMaxAllowance) break;
        }
        if (!policy_->ChargeDatagram(lastDatagramBits_, limit, hadToWait)) break;
      }
      policy_->EndPass(nowUs);
    } else if (!acksToSend_.empty()) {
      // The pass is closed for messages, but the peer is waiting for its acknowledgements, so they
      // go out alone. They count against the bandwidth, not the policy.
      datagram_.Reset();
      WriteAcks(mtu);
      datagram_.WriteBit(false);
      ++datagramNumber_;
      SendBuilt(output);
      ChargeAllowance(bandwidthLimit);
    }
  }

  // Unreliable split messages that stay incomplete are given up after the time-out.
  const uint64_t splitTimeout = static_cast<uint64_t>(timeoutMs_) * 1000;
  for (auto it = splits_.begin(); it != splits_.end();) {
    SplitAssembly& assembly = it->second;
    // Reliable pieces must stay: they were acknowledged on arrival, so the peer will not send them
    // again.
    if (!IsReliableClass(assembly.reliability) && nowUs > assembly.lastChunkTime + splitTimeout) {
      for (Chunk& chunk : assembly.chunks) FreeMessageData(chunk.data);
      reassemblyReserved_ -= assembly.reserved;
      it = splits_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ReliableLink::AckWaitExceedsTimeout(uint64_t nowUs) const {
  return !unacked_.empty() && ackWaitStart_ != 0 && nowUs > ackWaitStart_ &&
         nowUs - ackWaitStart_ > static_cast<uint64_t>(timeoutMs_) * 1000;
}

bool ReliableLink::OutgoingDataWaiting() const {
  for (const auto& queue : sendQueues_) {
    if (!queue.empty()) return true;
  }
  return !acksToSend_.empty() || !unacked_.empty();
}

// The earliest time at which Update has something to do, or UINT64_MAX when nothing is pending. It
// mirrors the conditions of Update and its helpers, so a new timed action there needs a term here.
uint64_t ReliableLink::NextWakeTime(uint64_t nowUs, uint64_t acksDueUs) const {
  uint64_t wake = UINT64_MAX;
  const uint64_t paced = std::max(policy_->NextSendTime(), nowUs);
  if (!acksToSend_.empty()) wake = std::max(acksDueUs, nowUs);
  if (!lost_.empty()) wake = std::min(wake, paced);
  if (!transmissions_.empty() && haveAckedDatagram_ &&
      IsAtOrAfter(largestAckedDatagram_ - kGapDatagrams, transmissions_.front().datagram)) {
    wake = std::min(wake, std::max(nowUs, transmissions_.front().sentUs + policy_->GapLossDelay()));
  }
  if (policy_->MaySendNew() && WithinMessagesAhead()) {
    for (const auto& queue : sendQueues_) {
      if (!queue.empty()) wake = std::min(wake, paced);
    }
  }
  // Acknowledged records at the front only wait to be dropped by the next pass: the first
  // one still in flight says when a resend is due.
  for (const InternalMessage* m : resendQueue_) {
    if (m->acknowledged) continue;
    wake = std::min(wake, std::max(paced, m->nextActionTime));
    break;
  }
  // The extra microsecond is there because AckWaitExceedsTimeout needs the wait to be longer than
  // the time-out, not equal.
  if (!unacked_.empty() && ackWaitStart_ != 0) {
    wake = std::min(wake, ackWaitStart_ + static_cast<uint64_t>(timeoutMs_) * 1000 + 1);
  }
  // Sending waits for the debt, so waking earlier to send would achieve nothing. The split
  // clean-up is added after this, because Update does it during the wait too.
  if (wake != UINT64_MAX && allowance_ > 0) {
    wake = std::max(wake, lastUpdateTime_ + static_cast<uint64_t>(allowance_));
  }
  // An unreliable split message that stays incomplete is given up after the time-out.
  const uint64_t splitTimeout = static_cast<uint64_t>(timeoutMs_) * 1000;
  for (const auto& [id, assembly] : splits_) {
    if (!IsReliableClass(assembly.reliability)) {
      wake = std::min(wake, std::max(nowUs, assembly.lastChunkTime + splitTimeout + 1));
    }
  }
  return wake;
}

// Keeps acksToSend_ sorted, disjoint and merged, so that runs cost little to send. With 3..5 and
// 7..9 listed, 6 joins both into 3..9, 10 extends the last and 8 changes nothing. When the list is
// full, a number needing a range of its own is dropped; it stays unacknowledged and can be listed
// when the peer sends it again.
void ReliableLink::AddAck(uint32_t number) {
  if (!acksToSend_.empty()) {
    auto& last = acksToSend_.back();
    // The second test stops 0xFFFFFFFF + 1, which is 0, from being taken as the next number.
    if (number == last.second + 1 && last.second != 0xFFFFFFFFu) {
      last.second = number;
      return;
    }
    if (number > last.second) {
      if (acksToSend_.size() >= LinkLimits::kMaxAckRanges) return;
      acksToSend_.emplace_back(number, number);
      return;
    }
  } else {
    acksToSend_.emplace_back(number, number);
    return;
  }
  // Out of order: find the first range that ends at or after the number.
  auto it = std::lower_bound(acksToSend_.begin(), acksToSend_.end(), number,
                             [](const auto& range, uint32_t n) { return range.second < n; });
  if (it->first <= number) return;  // already inside a range
  const bool joinsNext = it->first == number + 1;
  const bool joinsPrevious = it != acksToSend_.begin() && std::prev(it)->second + 1 == number;
  if (joinsPrevious && joinsNext) {
    std::prev(it)->second = it->second;
    acksToSend_.erase(it);
  } else if (joinsPrevious) {
    std::prev(it)->second = number;
  } else if (joinsNext) {
    it->first = number;
  } else if (acksToSend_.size() < LinkLimits::kMaxAckRanges) {
    acksToSend_.insert(it, {number, number});
  }
}

void ReliableLink::ApplyAcks(const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                             uint64_t nowUs, const SinkList* sinks, const PeerAddress& address) {
  // Only the numbers that actually wait are visited: a range's width costs nothing.
  for (const auto& [low, high] : ranges) {
    for (auto it = unacked_.lower_bound(low); it != unacked_.end() && it->first <= high;) {
      if (sinks != nullptr) {
        for (NetEventSink* sink : *sinks) {
          sink->OnAcknowledged(it->first, address, ToMilliseconds(nowUs));
        }
      }
      InternalMessage* message = it->second;
      policy_->OnMessageAcked(*message, nowUs);
      // A message sent more than once may be acknowledged for an earlier copy: only one
      // sent once tells which datagram arrived (otherwise one late acknowledgement would
      // take everything sent before the newest copy for lost).
      if (message->sendCount == 1 &&
          (!haveAckedDatagram_ || IsAfter(message->datagramNumber, largestAckedDatagram_))) {
        largestAckedDatagram_ = message->datagramNumber;
        haveAckedDatagram_ = true;
      }
      message->acknowledged = true;
      message->nextActionTime = 0;
      // The data is no longer needed; the record leaves the resend queue when it reaches
      // the front.
      FreeMessageData(message->data);
      message->data = nullptr;
      ++statistics_.acknowledgementsReceived;
      it = unacked_.erase(it);
    }
  }
  // A non-empty list restarts the wait even if it names nothing new, so the time-out measures the
  // peer's silence, not a message's age. With nothing left in flight the clock stops.
  if (!ranges.empty()) ackWaitStart_ = unacked_.empty() ? 0 : nowUs;
  if (policy_->DetectsGaps()) DetectGaps(nowUs);
}

bool ReliableLink::SendQueuesEmpty() const {
  for (const auto& queue : sendQueues_) {
    if (!queue.empty()) return false;
  }
  return true;
}

// A message is lost when its datagram is at least three behind the newest acknowledged one and was
// sent long enough ago. With datagram 10 acknowledged, 7 and earlier qualify, while 8 and 9 may
// just be late.
void ReliableLink::DetectGaps(uint64_t nowUs) {
  if (!haveAckedDatagram_) return;
  const uint32_t lostUpTo = largestAckedDatagram_ - kGapDatagrams;
  const uint64_t delay = policy_->GapLossDelay();
  // In send order: the first one not yet out long enough is checked again later.
  while (!transmissions_.empty() && IsAtOrAfter(lostUpTo, transmissions_.front().datagram) &&
         transmissions_.front().sentUs + delay <= nowUs) {
    const Transmission sent = transmissions_.front();
    transmissions_.pop_front();
    const auto found = unacked_.find(sent.messageNumber);
    if (found == unacked_.end()) continue;  // acknowledged
    InternalMessage* m = found->second;
    if (m->datagramNumber != sent.datagram) continue;  // sent again since: that copy counts
    policy_->OnMessageLost(m, nowUs);
    lost_.push_back(sent);
  }
}

// Returns whether the number is new. receivedWindow_ starts at receivedBase_ and holds 0 for
// received numbers and a give-up time for holes. With base 10, number 13 makes three holes and a
// 0; then 12 fills its place, 10 moves the base to 11, and 11 lets 12 and 13 leave too, so the
// base becomes 14. Numbers below the base count as seen, even a hole that was given up.
bool ReliableLink::AcceptMessageNumber(uint32_t number, uint64_t nowUs) {
  const uint32_t d = number - receivedBase_;
  bool accepted = true;
  if (d == 0) {
    if (!receivedWindow_.empty()) receivedWindow_.pop_front();
    ++receivedBase_;
  } else if (d >= 0x80000000u) {
    // Half the number range behind the base is treated as old, which keeps the test working when
    // numbers wrap.
    accepted = false;
  } else if (d < receivedWindow_.size()) {
    if (receivedWindow_[d] != 0) {
      receivedWindow_[d] = 0;
    } else {
      accepted = false;
    }
  } else {
    if (d > LinkLimits::kMaxMessageNumberLead) return false;
    const uint64_t giveUp = nowUs + kHoleGiveUp;
    while (receivedWindow_.size() < d) receivedWindow_.push_back(giveUp);
    receivedWindow_.push_back(0);
  }
  // Received numbers (0) and holes waited on for too long leave the front.
  while (!receivedWindow_.empty() &&
         (receivedWindow_.front() == 0 || receivedWindow_.front() < nowUs)) {
    receivedWindow_.pop_front();
    ++receivedBase_;
  }
  return accepted;
}

// Decides whether there is room, before the message is acknowledged: false leaves it
// unacknowledged, so the peer's resend offers it later. Messages that would be ignored anyway get
// true, otherwise the peer would keep resending them.
bool ReliableLink::Admit(uint32_t reliability, uint32_t channel, uint32_t orderingIndex,
                         bool isSplit, uint16_t splitId, uint32_t splitIndex,
                         uint32_t splitCount, uint32_t bytes) const {
  if (IsOrderedClass(reliability) && channel >= kOrderingChannels) return true;  // dropped later
  const bool ordered = reliability == kReliableOrdered;
  const uint32_t expected = ordered ? orderedReadIndex_[channel] : 0;
  const bool isExpected = ordered && orderingIndex == expected;
  const bool wouldWait = ordered && !isExpected && IsSameOrNewer(orderingIndex, expected);
  if (isSplit) {
    if (splits_.count(splitId) != 0) return true;  // its budget is taken already
    // Budgets the whole message from its first piece, so that one let in can finish; 64 bits,
    // because splitCount comes from the peer and the product could overflow 32.
    const uint64_t reservation = uint64_t{splitCount} * LinkLimits::kMaxChunkBytes;
    if (splitCount == 0 || splitIndex >= splitCount || splitCount > LinkLimits::kMaxSplitCount ||
        reservation > LinkLimits::kMaxSplitMessageBytes) {
      return true;  // can never complete: acknowledged and ignored
    }
    // The message the channel waits for is let in even over budget, since its delivery is what
    // frees the waiting ones.
    if (isExpected) return true;
    if (splits_.size() >= LinkLimits::kMaxOpenSplits ||
        HeldBytes() + reservation > LinkLimits::kMaxHeldBytes) {
      return false;
    }
    return !(wouldWait &&
             outOfOrder_[channel].waiting.size() >= LinkLimits::kMaxOutOfOrderPerChannel);
  }
  if (!wouldWait) return true;
  return outOfOrder_[channel].waiting.size() < LinkLimits::kMaxOutOfOrderPerChannel &&
         HeldBytes() + bytes <= LinkLimits::kMaxHeldBytes;
}

// Takes one piece and returns true only when it completes the message, whose new buffer then
// belongs to the caller through complete.
bool ReliableLink::AddChunk(const Incoming& header, uint16_t splitId, uint32_t splitIndex,
                            uint32_t splitCount, const uint8_t* bytes, uint64_t nowUs,
                            Incoming* complete) {
  const uint32_t chunkBytes = BitsToBytes(header.bits);
  const uint64_t reservation = uint64_t{splitCount} * LinkLimits::kMaxChunkBytes;
  // Admit lets impossible splits pass so they are acknowledged; they are dropped here.
  if (splitCount == 0 || splitIndex >= splitCount || splitCount > LinkLimits::kMaxSplitCount ||
      reservation > LinkLimits::kMaxSplitMessageBytes || chunkBytes > LinkLimits::kMaxChunkBytes) {
    ++statistics_.droppedByLimits;
    return false;
  }
  auto found = splits_.find(splitId);
  if (found == splits_.end()) {
    found = splits_.emplace(splitId, SplitAssembly{}).first;
    found->second.count = splitCount;
    found->second.reliability = header.reliability;
    found->second.reserved = reservation;
    reassemblyReserved_ += reservation;
  }
  SplitAssembly& assembly = found->second;
  if (assembly.count != splitCount || assembly.reliability != header.reliability) {
    ++statistics_.droppedByLimits;
    return false;
  }
  // Sorted by index, so pieces can arrive in any order, a repeated one is found, and joining is a
  // plain walk.
  auto place = std::lower_bound(assembly.chunks.begin(), assembly.chunks.end(), splitIndex,
                                [](const Chunk& c, uint32_t i) { return c.index < i; });
  if (place != assembly.chunks.end() && place->index == splitIndex) return false;
  Chunk chunk;
  chunk.index = splitIndex;
  chunk.bits = header.bits;
  chunk.data = AllocateMessageData(chunkBytes);
  std::memcpy(chunk.data, bytes, chunkBytes);
  assembly.chunks.insert(place, chunk);
  assembly.bytesHeld += chunkBytes;
  assembly.lastChunkTime = nowUs;
  if (splitIndex == 0) assembly.first = header;

  const uint32_t held = static_cast<uint32_t>(assembly.chunks.size());
  if (held < assembly.count) {
    // Progress notes need piece 0 for their content. With an interval of 10 and 35 pieces, notes
    // are made at 10, 20 and 30; they skip ordering and go straight to output_.
    if (splitProgressInterval_ != 0 && assembly.chunks.front().index == 0 &&
        held % splitProgressInterval_ == 0) {
      const Chunk& first = assembly.chunks.front();
      const uint32_t firstBytes = BitsToBytes(first.bits);
      BitPacker progress;
      progress.WriteU8(MSG_SPLIT_PROGRESS);
      progress.WriteU32(held);
      progress.WriteU32(assembly.count);
      progress.WriteU32(firstBytes);
      progress.WriteBytes(first.data, firstBytes);
      Incoming note;
      note.data = AllocateMessageData(progress.ByteLength());
      std::memcpy(note.data, progress.Data(), progress.ByteLength());
      note.bits = progress.BitLength();
      note.reliability = kReliable;
      output_.push_back(note);
    }
    return false;
  }

  *complete = assembly.first;
  complete->data = AllocateMessageData(assembly.bytesHeld);
  uint32_t offset = 0;
  uint64_t bits = 0;
  for (Chunk& piece : assembly.chunks) {
    const uint32_t pieceBytes = BitsToBytes(piece.bits);
    std::memcpy(complete->data + offset, piece.data, pieceBytes);
    offset += pieceBytes;
    bits += piece.bits;
    FreeMessageData(piece.data);
  }
  complete->bits = static_cast<uint32_t>(std::min<uint64_t>(bits, uint64_t{offset} * 8));
  reassemblyReserved_ -= assembly.reserved;
  splits_.erase(found);
  return true;
}

// Passes on the messages of a channel by index. With 5 expected and 6 and 7 waiting, 5 releases
// all three and 8 is next. Each buffer moves with its record into output_ or the waiting map, or
// is freed as a duplicate.
void ReliableLink::DeliverOrdered(Incoming message) {
  const uint8_t channel = message.channel;
  uint32_t& expected = orderedReadIndex_[channel];
  if (message.orderingIndex == expected) {
    output_.push_back(message);
    ++expected;
    auto& waiting = outOfOrder_[channel].waiting;
    while (!waiting.empty()) {
      auto next = waiting.find(expected);
      if (next == waiting.end()) break;
      outOfOrderBytes_ -= BitsToBytes(next->second.bits);
      output_.push_back(next->second);
      waiting.erase(next);
      ++expected;
    }
    return;
  }
  auto& waiting = outOfOrder_[channel].waiting;
  const uint32_t bytes = BitsToBytes(message.bits);
  // An index before the expected one is a duplicate that would otherwise wait for ever.
  // The hold limits were applied when the message was admitted.
  if (!IsSameOrNewer(message.orderingIndex, expected) ||
      waiting.count(message.orderingIndex) != 0) {
    DropIncoming(&message);
    return;
  }
  ++statistics_.outOfOrderReceived;
  outOfOrderBytes_ += bytes;
  waiting.emplace(message.orderingIndex, message);
}

// Returns false only for an empty datagram or an unreadable acknowledgement part. Past that, a
// broken message ends the loop, and those before it stay accepted.
bool ReliableLink::ReceiveDatagram(const uint8_t* data, uint32_t length, uint64_t nowUs,
                                   const SinkList* sinks, const PeerAddress& address) {
  if (data == nullptr || length == 0) return false;
  BitPacker reader(data, std::min(length, kMaxDatagramBytes));
  bool hasAcks = false;
  if (!reader.ReadBit(&hasAcks)) return false;
  if (hasAcks) {
    uint32_t echoTime = 0;
    uint16_t rangeCount = 0;
    if (!reader.ReadU32(&echoTime) || !reader.ReadCompressedU16(&rangeCount)) return false;
    std::vector<std::pair<uint32_t, uint32_t>>& ranges = rangeScratch_;
    ranges.clear();
    for (uint32_t i = 0; i < rangeCount; ++i) {
      bool single = false;
      uint32_t low = 0, high = 0;
      if (!reader.ReadBit(&single) || !reader.ReadU32(&low)) return false;
      if (single) {
        high = low;
      } else if (!reader.ReadU32(&high)) {
        return false;
      }
      if (low > high) return false;
      ranges.emplace_back(low, high);
    }
    // Runs after the whole list was read, so a damaged list acknowledges nothing.
    ApplyAcks(ranges, nowUs, sinks, address);
    lastRtt_ = MicrosecondsSinceEcho(nowUs, echoTime);
    policy_->OnRoundTripSample(lastRtt_, nowUs);
  }

  bool hasTime = false;
  if (!reader.ReadBit(&hasTime) || !hasTime) return true;
  // WriteAcks sends this time back, from which the peer works out its round trip.
  if (!reader.ReadU32(&lastRemoteTime_)) return true;

  while (reader.BitsLeft() >= 32) {
    uint32_t number = 0, reliability = 0, channel = 0, orderingIndex = 0;
    bool isSplit = false;
    uint16_t splitId = 0;
    uint32_t splitIndex = 0, splitCount = 0;
    uint16_t bits = 0;
    if (!reader.ReadU32(&number) || !reader.ReadBits(3, &reliability)) break;
    if (reliability > kReliableSequenced) break;
    if (IsOrderedClass(reliability)) {
      if (!reader.ReadBits(5, &channel) || !reader.ReadU32(&orderingIndex)) break;
    }
    if (!reader.ReadBit(&isSplit)) break;
    if (isSplit && (!reader.ReadU16(&splitId) || !reader.ReadCompressedU32(&splitIndex) ||
                    !reader.ReadCompressedU32(&splitCount))) {
      break;
    }
    if (!reader.ReadCompressedU16(&bits) || bits == 0) break;
    const uint32_t bytes = BitsToBytes(bits);
    if (bytes >= kMaxDatagramBytes) break;
    const uint8_t* payload = reader.ReadAlignedView(bytes);
    if (payload == nullptr) break;

    if (!Admit(reliability, channel, orderingIndex, isSplit, splitId, splitIndex, splitCount,
               bytes)) {
      ++statistics_.droppedByLimits;  // not acknowledged: the sender offers it again
      continue;
    }
    // Comes before the duplicate test: a second copy may mean the first acknowledgement was lost,
    // so it must be acknowledged again.
    if (IsReliableClass(reliability)) AddAck(number);
    if (!AcceptMessageNumber(number, nowUs)) {
      ++statistics_.duplicatesReceived;
      continue;
    }
    ++statistics_.messagesReceived;
    statistics_.bitsReceived += bits;
    // Must come before channel is used as an index below; a reliable message is acknowledged by
    // now, so it is not sent again.
    if (IsOrderedClass(reliability) && channel >= kOrderingChannels) continue;

    Incoming message;
    message.bits = bits;
    message.reliability = reliability;
    message.channel = static_cast<uint8_t>(channel);
    message.orderingIndex = orderingIndex;
    // Sequenced messages are delivered or dropped, not held for a missing one: with 4 next, 6 is
    // delivered and makes 7 next, so a late 5 is dropped.
    if (IsSequencedClass(reliability) &&
        !IsSameOrNewer(orderingIndex, sequencedReadIndex_[channel])) {
      continue;
    }
    if (isSplit) {
      Incoming whole;
      if (!AddChunk(message, splitId, splitIndex, splitCount, payload, nowUs, &whole)) continue;
      message = whole;
    } else {
      message.data = AllocateMessageData(bytes);
      std::memcpy(message.data, payload, bytes);
    }
    if (IsSequencedClass(message.reliability)) {
      // A newer one may have completed while this one was being put together.
      if (!IsSameOrNewer(message.orderingIndex, sequencedReadIndex_[message.channel])) {
        DropIncoming(&message);
        continue;
      }
      sequencedReadIndex_[message.channel] = message.orderingIndex + 1;
      output_.push_back(message);
    } else if (message.reliability == kReliableOrdered) {
      DeliverOrdered(message);
    } else {
      output_.push_back(message);
    }
  }
  return true;
}

// Hands over the oldest message with its buffer, which the caller must release with
// FreeMessageData. On false both outputs are untouched.
bool ReliableLink::TakeMessage(uint8_t** data, uint32_t* bits) {
  if (output_.empty()) return false;
  *data = output_.front().data;
  *bits = output_.front().bits;
  output_.pop_front();
  return true;
}

}  // namespace strova::transport
