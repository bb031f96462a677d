#pragma once
// Sending rules for real internet paths, all local (the wire is unchanged):
// - round trips: smoothed RTT and variance from every acknowledgement's echoed time (RFC 9002
//   section 5; the echo is in milliseconds, so samples read up to 1 ms long), and the minimum
//   over ten seconds;
// - rate: the delivery rate measured per acknowledged message, its maximum over the last ten
//   round trips taken as the bottleneck's rate, paced at a gain around it and a window of
//   twice the measured bandwidth-delay product in flight (after the BBR papers): start-up
//   doubles each round trip from ten datagrams, then a cycle probes a quarter above the
//   rate and drains a quarter below it. Random loss does not lower the rate; a queue at a
//   bottleneck shows as a rate that stops growing, and a round trip that loses more than a
//   sixth of its data cuts the rate and window once for that round trip (not below a floor);
// - resends: after srtt + max(4 rttvar, srtt) + a margin (from the latest round trip when
//   that is longer; twice srtt on top in start-up), doubling on each further try, capped,
//   and counted again from the message's sending with what is known when it runs out (a
//   round trip that grew meanwhile moves it on); and at once when three later datagrams
//   were acknowledged past a message (gap detection) and it has been out for the minimum
//   round trip plus a reordering allowance. The allowance starts at 0, grows by a quarter
//   of the minimum round trip (once per round trip, up to the smoothed round trip) whenever
//   an acknowledgement shows a message taken for lost had arrived, and halves after 16
//   round trips without that (RFC 8985's reordering window);
// - reach: no new message while 3,072 message numbers lie ahead of the oldest
//   unacknowledged one, below what a receiver holds behind a hole;
// - the minimum round trip: over ten seconds; a flow that was never short of data in that
//   time sends no more than the minimum window for 200 ms (or a round trip) to drain the
//   queue it kept, and takes the minimum seen then;
// - acknowledgements: every range is repeated in the next two acknowledgement parts, so one
//   lost acknowledgement does not cost a resend.
#include <cstdint>

#include "transport/send_policy.h"

namespace strova::transport {

class AdaptiveSendPolicy final : public SendPolicy {
 public:
  static constexpr uint32_t kDatagramBytes = 1464;  // a full datagram's payload
  static constexpr uint64_t kInitialWindow = 10 * kDatagramBytes;
  static constexpr uint64_t kMinWindow = 4 * kDatagramBytes;
  static constexpr uint64_t kMaxWindow = 32u << 20;
  static constexpr uint64_t kTimerGranularityUs = 1'000;  // the echoed time's grain
  static constexpr uint64_t kResendMarginUs = 10'000;     // the peer's own acknowledgement delay
  static constexpr uint64_t kMaxResendDelayUs = 1'000'000;
  static constexpr uint64_t kMaxBurstUs = 2'000;  // pacing credit kept after a quiet time
  // Three quarters of what a receiver of this transport holds out of order per channel.
  static constexpr uint32_t kMaxMessagesAhead = 3072;

  void Reset(uint64_t nowUs) override;

  bool PassOpen(uint64_t nowUs) const override { return nowUs >= nextSendTime_; }
  void BeginPass(uint64_t nowUs) override;
  bool ChargeDatagram(uint32_t bits, uint32_t limitBits, bool hadToWait) override;
  void EndPass(uint64_t) override {}
  void OnBandwidthWait() override {}
  uint64_t NextSendTime() const override { return nextSendTime_; }
  bool MaySendNew() const override {
    return inFlight_ < (probeRttUntil_ != 0 ? kMinWindow : window_);
  }

  uint64_t FirstResendDelay() const override;
  uint64_t OnResend(InternalMessage* message, uint64_t nowUs, uint64_t waiting,
                    uint64_t ackWaitStart) override;
  uint64_t ResendDue(const InternalMessage& message) const override;

  void OnMessageSent(InternalMessage* message, bool appLimited, uint64_t nowUs) override;
  void OnMessageAcked(const InternalMessage& message, uint64_t nowUs) override;
  void OnMessageLost(InternalMessage* message, uint64_t nowUs) override;
  void OnRoundTripSample(uint64_t rttUs, uint64_t nowUs) override;

  int AckRepeats() const override { return 2; }
  bool DetectsGaps() const override { return true; }
  uint32_t MaxMessagesAhead() const override { return kMaxMessagesAhead; }
  uint64_t GapLossDelay() const override { return haveRtt_ ? minRtt_ + reorderWindow_ : 0; }

  uint64_t sendInterval() const override;
  uint64_t averageRtt() const override { return smoothedRtt_; }

  // Readings for tests and statistics.
  uint64_t window() const { return window_; }
  uint64_t inFlight() const { return inFlight_; }
  uint64_t bottleneckRate() const;  // bytes per second, 0 before any sample
  uint64_t minRtt() const { return minRtt_; }
  uint64_t rttVariance() const { return rttVariance_; }
  bool inStartup() const { return phase_ == Phase::kStartup; }
  bool probingRtt() const { return probeRttUntil_ != 0; }
  uint64_t reorderWindow() const { return reorderWindow_; }

 private:
  enum class Phase : uint8_t { kStartup, kDrain, kProbe };
  static constexpr int kRateRounds = 10;

  uint64_t ResendTimeout() const;
  // The timeout for a message sent `sendCount` times: doubling from the second resend on.
  uint64_t BackedOffTimeout(uint8_t sendCount) const;
  // Bytes per second the pacing aims at now.
  uint64_t PacingRate() const;
  uint64_t BandwidthDelayProduct() const;
  void StartRound(uint64_t nowUs);
  void UpdateWindow(uint32_t ackedBytes);
  void AdvanceCycle(uint64_t nowUs);
  // An acknowledgement came for a message taken for lost: it was late, not lost.
  void OnSpuriousLoss(uint32_t bytes);

  // Round trips.
  bool haveRtt_ = false;
  uint64_t smoothedRtt_ = 0;
  uint64_t rttVariance_ = 0;
  uint64_t latestRtt_ = 0;
  uint64_t minRtt_ = 0;
  uint64_t minRttTime_ = 0;
  // The minimum over a window of ten seconds. A flow that kept the bottleneck's queue full
  // all that time (never limited by what it had to send) never saw the bare round trip:
  // it then holds back to the minimum window for a moment to see it (BBR's ProbeRTT).
  uint64_t windowMinRtt_ = UINT64_MAX;
  bool appLimitedInWindow_ = false;
  uint64_t probeRttUntil_ = 0;  // 0: not probing
  uint64_t probeRttMin_ = UINT64_MAX;
  uint64_t reorderWindow_ = 0;
  uint64_t reorderRound_ = 0;  // when the window last changed

  // Delivery and rounds.
  uint64_t delivered_ = 0;
  uint64_t deliveredTime_ = 0;
  uint64_t round_ = 0;
  uint64_t roundEndDelivered_ = 0;
  uint64_t roundLost_ = 0;
  uint64_t roundAcked_ = 0;
  uint64_t roundRate_ = 0;  // the best sample of the round under way
  uint64_t rates_[kRateRounds] = {};
  bool lossCutThisRound_ = false;

  // Control.
  Phase phase_ = Phase::kStartup;
  uint64_t fullRate_ = 0;
  int roundsWithoutGrowth_ = 0;
  bool roundAppLimited_ = true;
  int cycleIndex_ = 0;
  uint64_t cycleStart_ = 0;
  uint64_t window_ = kInitialWindow;
  uint64_t inFlight_ = 0;

  // Pacing.
  uint64_t nextSendTime_ = 0;
  uint64_t passNow_ = 0;
};

}  // namespace strova::transport
