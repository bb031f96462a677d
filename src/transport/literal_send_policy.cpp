/*
 * Paces datagrams by a send interval in microseconds that adapts to round trips and resends. A
 * sending pass runs BeginPass, ChargeDatagram for each datagram, then EndPass, which sets
 * nextSendTime_ and whether the link is throttled. Round-trip samples feed a running sum that
 * gives the resend delay and, while throttled, shrink or grow the interval.
 */
#include "transport/literal_send_policy.h"

#include <algorithm>
#include <iterator>

namespace strova::transport {
namespace {

constexpr uint64_t kInitialSendInterval = 500'000;
constexpr uint64_t kMinFirstInterval = 10'000;
constexpr uint64_t kMaxSendInterval = 500'000;
constexpr uint64_t kMaxPassBudget = 500'000;
constexpr uint64_t kResendMargin = 60'000;
constexpr uint64_t kMaxResendDelay = 1'000'000;
constexpr uint64_t kSlowResendAge = 5'000'000;
constexpr uint64_t kLongAckWait = 1'000'000;

// Rounds up, so a non-zero value changes by at least 1: a ninth of 500000 is 55556.
uint64_t CeilFraction(uint64_t value, uint64_t numerator, uint64_t denominator) {
  return (value * numerator + denominator - 1) / denominator;
}

}  // namespace

void LiteralSendPolicy::Reset(uint64_t nowUs) {
  sendInterval_ = kInitialSendInterval;
  nextSendTime_ = nowUs;
  throttled_ = false;
  std::fill(std::begin(rttRing_), std::end(rttRing_), 0);
  rttSum_ = 0;
  rttIndex_ = 0;
  nextAdjustTime_ = 0;
  sentSinceAdjust_ = 0;
  resendsSinceAdjust_ = 0;
  lastResendTime_ = 0;
  resendPassLeft_ = 0;
  passBudget_ = passCost_ = 0;
}

void LiteralSendPolicy::BeginPass(uint64_t nowUs) {
  // nowUs must have reached nextSendTime_, as the difference is unsigned.
  passBudget_ = std::min(nowUs - nextSendTime_, kMaxPassBudget);
  passCost_ = 0;
}

bool LiteralSendPolicy::ChargeDatagram(uint32_t bits, uint32_t limitBits, bool hadToWait) {
  // A datagram that had to wait costs a full interval; others pay by size, so half the limit costs
  // half an interval.
  passCost_ += hadToWait ? sendInterval_ : sendInterval_ * bits / limitBits;
  return passCost_ <= passBudget_;
}

void LiteralSendPolicy::EndPass(uint64_t nowUs) {
  // After a long idle time the schedule restarts from now, so unused time does not build up into a
  // burst.
  if (nextSendTime_ + kMaxPassBudget < nowUs) {
    nextSendTime_ = nowUs + passCost_;
    throttled_ = false;
    return;
  }
  nextSendTime_ += passCost_;
  if (nextSendTime_ > nowUs) {
    throttled_ = true;
  } else {
    nextSendTime_ += passCost_;
    if (nextSendTime_ < nowUs) nextSendTime_ = nowUs;
    throttled_ = false;
  }
}

uint64_t LiteralSendPolicy::ResendDelay() const {
  // The sum covers 256 samples, so dividing by 128 gives twice the average: 100 ms leads to 200 +
  // 60 = 260 ms.
  return std::min(rttSum_ / 128 + kResendMargin, kMaxResendDelay);
}

uint64_t LiteralSendPolicy::FirstResendDelay() const {
  return rttSum_ == 0 ? kMaxResendDelay : ResendDelay();
}

uint64_t LiteralSendPolicy::OnResend(InternalMessage* message, uint64_t nowUs,
                                     uint64_t waiting, uint64_t ackWaitStart) {
  if (message->sendCount > 2 && resendPassLeft_ == 0) ++resendsSinceAdjust_;
  const uint64_t delay = ResendDelay();
  sentSinceAdjust_ = 1;
  lastResendTime_ = nowUs;
  if (resendPassLeft_ == 0) {
    // The first resend notes how many messages wait and later ones count that down, so the
    // interval grows at most once per round.
    resendPassLeft_ = static_cast<uint32_t>(waiting);
    if (message->sendCount >= 3 && ackWaitStart != 0 && nowUs - ackWaitStart > kLongAckWait) {
      const uint64_t grow = CeilFraction(sendInterval_, 1, 2);
      sendInterval_ = std::min(sendInterval_ + grow, kMaxSendInterval);
      nextSendTime_ += grow;
    }
  } else {
    --resendPassLeft_;
  }
  return delay;
}

void LiteralSendPolicy::OnRoundTripSample(uint64_t rttUs, uint64_t nowUs) {
  if (rttSum_ == 0) {
    // The first sample sets the interval; adapting starts with the next one.
    sendInterval_ = std::clamp(rttUs, kMinFirstInterval, kMaxSendInterval);
    std::fill(std::begin(rttRing_), std::end(rttRing_), rttUs);
    rttSum_ = rttUs * 256;
    if (rttSum_ != 0) return;
  }
  if (!throttled_ || nowUs < nextAdjustTime_) return;
  // With an average of 100000, a sample above 121000 counts as slow. It stays out of the average
  // and lengthens the interval only after repeated resends.
  if (rttUs > rttSum_ / 256 * 6 / 5 + 1000 && sentSinceAdjust_ != 0) {
    if (resendsSinceAdjust_ > 1) {
      const uint64_t grow = CeilFraction(sendInterval_, 1, 9);
      sendInterval_ = std::min(sendInterval_ + grow, kMaxSendInterval);
      nextSendTime_ += grow;
    }
  } else {
    rttSum_ = rttSum_ - rttRing_[rttIndex_] + rttUs;
    rttRing_[rttIndex_] = rttUs;
    ++rttIndex_;
    const bool resendsLongAgo =
        lastResendTime_ == 0 || nowUs - lastResendTime_ > kSlowResendAge;
    // Speeds up by 6 percent when the last resend is over five seconds old or there was none,
    // otherwise by 2 percent.
    const uint64_t shrink = CeilFraction(sendInterval_, resendsLongAgo ? 6 : 2, 100);
    // Keeps the interval above zero: at 1 the rounded-up shrink is also 1 and is skipped.
    if (shrink < sendInterval_) {
      sendInterval_ -= shrink;
      nextSendTime_ -= std::min(shrink, nextSendTime_);
    }
  }
  // Waits two round trips plus 1 ms, so the effect of this change can show before the next.
  nextAdjustTime_ = nowUs + (rttUs + 500) * 2;
  sentSinceAdjust_ = 0;
  resendsSinceAdjust_ = 0;
}

}  // namespace strova::transport
