#pragma once
// The original sending rules: one datagram per interval, 500 ms until the first
// acknowledgement delay is known, then that delay (10..500 ms); the interval shrinks a
// little every two round trips while the sender is throttled and grows on repeated
// resends; a message is resent after twice the mean delay plus 60 ms; acknowledgements go
// once. Recorders' firmware follows these rules, so they stay selectable unchanged.
#include <cstdint>

#include "transport/send_policy.h"

namespace strova::transport {

class LiteralSendPolicy final : public SendPolicy {
 public:
  void Reset(uint64_t nowUs) override;

  bool PassOpen(uint64_t nowUs) const override { return nowUs >= nextSendTime_; }
  void BeginPass(uint64_t nowUs) override;
  bool ChargeDatagram(uint32_t bits, uint32_t limitBits, bool hadToWait) override;
  void EndPass(uint64_t nowUs) override;
  void OnBandwidthWait() override { throttled_ = false; }
  uint64_t NextSendTime() const override { return nextSendTime_; }
  bool MaySendNew() const override { return true; }

  uint64_t FirstResendDelay() const override;
  uint64_t OnResend(InternalMessage* message, uint64_t nowUs, uint64_t waiting,
                    uint64_t ackWaitStart) override;

  void OnMessageSent(InternalMessage*, bool, uint64_t) override {}
  void OnMessageAcked(const InternalMessage&, uint64_t) override {}
  void OnMessageLost(InternalMessage*, uint64_t) override {}
  void OnRoundTripSample(uint64_t rttUs, uint64_t nowUs) override;

  int AckRepeats() const override { return 0; }
  bool DetectsGaps() const override { return false; }

  uint64_t sendInterval() const override { return sendInterval_; }
  uint64_t averageRtt() const override { return rttSum_ / 256; }

 private:
  uint64_t ResendDelay() const;

  uint64_t sendInterval_ = 500'000;
  uint64_t nextSendTime_ = 0;
  bool throttled_ = false;
  uint64_t rttRing_[256] = {};
  uint64_t rttSum_ = 0;
  uint8_t rttIndex_ = 0;
  uint64_t nextAdjustTime_ = 0;
  uint8_t sentSinceAdjust_ = 0;
  uint32_t resendsSinceAdjust_ = 0;
  uint64_t lastResendTime_ = 0;
  uint32_t resendPassLeft_ = 0;
  // The pass under way.
  uint64_t passBudget_ = 0;
  uint64_t passCost_ = 0;
};

}  // namespace strova::transport
