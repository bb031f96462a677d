#pragma once
// The sending side of a ReliableLink as a replaceable policy: when datagrams may leave
// (pacing), how long a reliable message waits before it is sent again, how round trips are
// measured, and how the acknowledgement part is widened. Nothing here reaches the wire
// format; it only decides. No clock, no I/O: every entry takes the time in microseconds.
#include <cstdint>

#include "transport/internal_message.h"

namespace strova::transport {

enum class SendMode : uint8_t {
  kLiteral,   // the transport's original algorithm, bit for bit
  kAdaptive,  // measured round trips, a congestion window, early resends, repeated acks
};

class SendPolicy {
 public:
  virtual ~SendPolicy() = default;

  virtual void Reset(uint64_t nowUs) = 0;

  // --- Pacing: one sending pass per Update ---
  // True when a pass may start now.
  virtual bool PassOpen(uint64_t nowUs) const = 0;
  virtual void BeginPass(uint64_t nowUs) = 0;
  // A datagram of `bits` (of at most `limitBits`) left; true when the pass may send another.
  virtual bool ChargeDatagram(uint32_t bits, uint32_t limitBits, bool hadToWait) = 0;
  virtual void EndPass(uint64_t nowUs) = 0;
  // The bandwidth limit held the pass back.
  virtual void OnBandwidthWait() = 0;
  // Earliest time of the next data datagram.
  virtual uint64_t NextSendTime() const = 0;
  // False when new (not resent) messages must wait for acknowledgements first.
  virtual bool MaySendNew() const = 0;

  // --- Resend timing ---
  // Delay before a message sent for the first time is offered again.
  virtual uint64_t FirstResendDelay() const = 0;
  // A message is being sent again (its sendCount already counts this send); returns the
  // delay before the next resend. `waiting` is the number of other messages queued for
  // resending, `ackWaitStart` the link's acknowledgement wait (0: none).
  virtual uint64_t OnResend(InternalMessage* message, uint64_t nowUs, uint64_t waiting,
                            uint64_t ackWaitStart) = 0;
  // When a message whose timer has run out is really due, from what is known now (the
  // round trip may have grown since it was sent); by default when its timer says.
  virtual uint64_t ResendDue(const InternalMessage& message) const {
    return message.nextActionTime;
  }

  // --- Feedback ---
  // A reliable message left (first send or resend); `appLimited` when nothing
  // else was queued behind it.
  virtual void OnMessageSent(InternalMessage* message, bool appLimited, uint64_t nowUs) = 0;
  // A message was acknowledged; its record still holds what OnMessageSent stored.
  virtual void OnMessageAcked(const InternalMessage& message, uint64_t nowUs) = 0;
  // A message is taken for lost before its resend timer ran out (later ones arrived).
  virtual void OnMessageLost(InternalMessage* message, uint64_t nowUs) = 0;
  // An acknowledgement datagram measured `rttUs` (our echoed time, millisecond grain).
  virtual void OnRoundTripSample(uint64_t rttUs, uint64_t nowUs) = 0;

  // --- Acknowledging ---
  // How many following acknowledgement parts repeat the ranges of one (0: sent once).
  virtual int AckRepeats() const = 0;
  // True when messages sent before a later-acknowledged datagram count as lost.
  virtual bool DetectsGaps() const = 0;
  // New reliable messages wait while this many message numbers separate the next one from
  // the oldest unacknowledged (0: no bound). What the receiver holds behind a hole grows with
  // that distance, and data past its hold limits is refused and sent again.
  virtual uint32_t MaxMessagesAhead() const { return 0; }
  // With DetectsGaps: how long after its sending a message must have been out before a gap
  // may declare it lost (a path that reorders delivers it late rather than never).
  virtual uint64_t GapLossDelay() const { return 0; }

  // Readings for statistics and tests.
  virtual uint64_t sendInterval() const = 0;
  virtual uint64_t averageRtt() const = 0;
};

}  // namespace strova::transport
