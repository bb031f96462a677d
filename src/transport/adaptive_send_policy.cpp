#include "transport/adaptive_send_policy.h"

#include <algorithm>
#include <iterator>

namespace strova::transport {
namespace {

// Gains from the BBR papers: start-up doubles the delivery rate each round trip (2/ln 2),
// the drain undoes the queue start-up built, the cycle probes up, drains, then cruises.
constexpr uint64_t kGainUnit = 1000;
constexpr uint64_t kStartupGain = 2885;
constexpr uint64_t kDrainGain = 347;
constexpr uint64_t kCycleGains[8] = {1250, 750, 1000, 1000, 1000, 1000, 1000, 1000};
constexpr uint64_t kWindowGain = 2000;
constexpr uint64_t kMinRttWindowUs = 10'000'000;
constexpr uint64_t kProbeRttUs = 200'000;
constexpr uint64_t kMinRttSampleUs = 100;
constexpr uint64_t kAggregationAllowance = 3 * AdaptiveSendPolicy::kDatagramBytes;
constexpr int kStartupRoundsWithoutGrowth = 3;
// A round trip that loses more than a sixth of what it carried is a bottleneck dropping,
// not random loss: the rate and window then shrink by 15 % once for that round trip.
constexpr uint64_t kHeavyLossDivisor = 6;
constexpr uint64_t kLossCutPercent = 85;
constexpr int kMaxResendDoublings = 5;
constexpr uint64_t kReorderDecayRounds = 16;

uint32_t MessageBytes(const InternalMessage& message) {
  return (message.bitLength + 7) / 8 + 16;  // data and header, roughly
}

}  // namespace

void AdaptiveSendPolicy::Reset(uint64_t nowUs) {
  *this = AdaptiveSendPolicy{};
  nextSendTime_ = nowUs;
  deliveredTime_ = nowUs;
  cycleStart_ = nowUs;
}

uint64_t AdaptiveSendPolicy::bottleneckRate() const {
  return *std::max_element(std::begin(rates_), std::end(rates_));
}

uint64_t AdaptiveSendPolicy::BandwidthDelayProduct() const {
  const uint64_t rate = bottleneckRate();
  if (rate == 0 || !haveRtt_) return kInitialWindow;
  return rate * std::max(minRtt_, kTimerGranularityUs) / 1'000'000;
}

uint64_t AdaptiveSendPolicy::PacingRate() const {
  uint64_t gain = kCycleGains[cycleIndex_];
  if (phase_ == Phase::kStartup) gain = kStartupGain;
  if (phase_ == Phase::kDrain) gain = kDrainGain;
  // Never slower than the initial window over the round trip (over 10 ms while no round
  // trip is known): a link that has so far carried only small replies measured nothing of
  // the path, and its first burst (a key frame after a login) must not crawl at their rate.
  const uint64_t rtt = haveRtt_ ? std::max(smoothedRtt_, kTimerGranularityUs) : 10'000;
  const uint64_t rate = std::max(bottleneckRate(), kInitialWindow * 1'000'000 / rtt);
  return std::max<uint64_t>(rate * gain / kGainUnit, 1);
}

uint64_t AdaptiveSendPolicy::sendInterval() const {
  return uint64_t{kDatagramBytes} * 1'000'000 / PacingRate();
}

void AdaptiveSendPolicy::BeginPass(uint64_t nowUs) {
  // After a quiet time only a short burst may go at once.
  if (nextSendTime_ + kMaxBurstUs < nowUs) nextSendTime_ = nowUs - kMaxBurstUs;
  passNow_ = nowUs;
}

bool AdaptiveSendPolicy::ChargeDatagram(uint32_t bits, uint32_t, bool) {
  nextSendTime_ += uint64_t{bits} * 1'000'000 / (8 * PacingRate());
  return nextSendTime_ <= passNow_;
}

uint64_t AdaptiveSendPolicy::ResendTimeout() const {
  if (!haveRtt_) return kMaxResendDelayUs;
  // Gaps find most losses; the timer is for the last messages of a burst. While a queue
  // builds at a bottleneck the round trip climbs faster than the variance follows: by up to
  // a quarter while probing, and by almost twice itself in a round trip of start-up, which
  // sends at nearly three times the delivery rate. The timer allows a whole round trip on
  // top (two in start-up), counted from the latest sample when that is above the average.
  const uint64_t base = std::max(smoothedRtt_, latestRtt_);
  const uint64_t allowance = phase_ == Phase::kStartup ? 2 * base : base;
  const uint64_t timeout =
      base + std::max({4 * rttVariance_, allowance, kTimerGranularityUs}) + kResendMarginUs;
  return std::min(timeout, kMaxResendDelayUs);
}

uint64_t AdaptiveSendPolicy::FirstResendDelay() const { return ResendTimeout(); }

uint64_t AdaptiveSendPolicy::BackedOffTimeout(uint8_t sendCount) const {
  const int doublings = std::min(std::max(int{sendCount} - 2, 0), kMaxResendDoublings);
  return std::min(ResendTimeout() << doublings, kMaxResendDelayUs);
}

uint64_t AdaptiveSendPolicy::OnResend(InternalMessage* message, uint64_t, uint64_t,
                                      uint64_t) {
  // Its timer ran out: taken for lost now unless gap detection saw it first.
  OnMessageLost(message, 0);
  return BackedOffTimeout(message->sendCount);
}

uint64_t AdaptiveSendPolicy::ResendDue(const InternalMessage& message) const {
  // Taken for lost on a gap and not sent since: its own timer stands.
  if (!message.inFlight) return message.nextActionTime;
  return std::max(message.nextActionTime,
                  message.sentTime + BackedOffTimeout(std::max<uint8_t>(message.sendCount, 1)));
}

void AdaptiveSendPolicy::OnMessageSent(InternalMessage* message, bool appLimited,
                                       uint64_t nowUs) {
  // Delivery intervals must not span a time with nothing in flight.
  if (inFlight_ == 0) deliveredTime_ = nowUs;
  if (!message->inFlight) {
    inFlight_ += MessageBytes(*message);
    message->inFlight = true;
  }
  message->appLimited = appLimited;
  message->sentTime = nowUs;
  message->deliveredAtSend = delivered_;
  message->deliveredTimeAtSend = deliveredTime_;
}

void AdaptiveSendPolicy::OnMessageLost(InternalMessage* message, uint64_t) {
  if (!message->inFlight) return;
  const uint32_t bytes = MessageBytes(*message);
  inFlight_ -= std::min<uint64_t>(bytes, inFlight_);
  roundLost_ += bytes;
  message->inFlight = false;
}

void AdaptiveSendPolicy::StartRound(uint64_t) {
  const uint64_t rate = bottleneckRate();
  if (phase_ == Phase::kStartup && !roundAppLimited_) {
    if (rate >= fullRate_ * 5 / 4) {
      fullRate_ = rate;
      roundsWithoutGrowth_ = 0;
    } else if (++roundsWithoutGrowth_ >= kStartupRoundsWithoutGrowth) {
      phase_ = Phase::kDrain;
    }
  }
  const uint64_t carried = roundAcked_ + roundLost_;
  if (carried >= kMinWindow && roundLost_ * kHeavyLossDivisor > carried) {
    for (uint64_t& r : rates_) r = r * kLossCutPercent / 100;
    window_ = std::max(window_ * kLossCutPercent / 100, kMinWindow);
    if (phase_ == Phase::kStartup) phase_ = Phase::kDrain;
  }
  if (reorderWindow_ != 0 && round_ >= reorderRound_ + kReorderDecayRounds) {
    reorderWindow_ = reorderWindow_ / 2 < kTimerGranularityUs ? 0 : reorderWindow_ / 2;
    reorderRound_ = round_;
  }
  if (roundAppLimited_) appLimitedInWindow_ = true;
  ++round_;
  rates_[round_ % kRateRounds] = 0;
  roundEndDelivered_ = delivered_;
  roundAcked_ = roundLost_ = 0;
  roundAppLimited_ = true;
}

void AdaptiveSendPolicy::AdvanceCycle(uint64_t nowUs) {
  if (phase_ == Phase::kDrain && inFlight_ <= BandwidthDelayProduct()) {
    phase_ = Phase::kProbe;
    cycleIndex_ = 2;
    cycleStart_ = nowUs;
    return;
  }
  if (phase_ != Phase::kProbe) return;
  const uint64_t length = std::max(minRtt_, kTimerGranularityUs);
  if (nowUs - cycleStart_ < length) return;
  cycleIndex_ = (cycleIndex_ + 1) % 8;
  cycleStart_ = nowUs;
}

void AdaptiveSendPolicy::UpdateWindow(uint32_t ackedBytes) {
  const uint64_t gain = phase_ == Phase::kStartup ? kStartupGain : kWindowGain;
  uint64_t target = BandwidthDelayProduct() * gain / kGainUnit + kAggregationAllowance;
  target = std::clamp(target, kMinWindow, kMaxWindow);
  if (phase_ != Phase::kStartup) {
    window_ = std::min(window_ + ackedBytes, target);
  } else if (window_ < target || delivered_ < kInitialWindow) {
    window_ = std::min(window_ + ackedBytes, kMaxWindow);
  }
  window_ = std::max(window_, kMinWindow);
}

void AdaptiveSendPolicy::OnSpuriousLoss(uint32_t bytes) {
  roundLost_ -= std::min<uint64_t>(bytes, roundLost_);
  if (reorderWindow_ != 0 && reorderRound_ == round_) return;
  const uint64_t step = std::max(minRtt_ / 4, kTimerGranularityUs);
  reorderWindow_ = std::min(reorderWindow_ + step, std::max(smoothedRtt_, step));
  reorderRound_ = round_;
}

void AdaptiveSendPolicy::OnMessageAcked(const InternalMessage& message, uint64_t nowUs) {
  const uint32_t bytes = MessageBytes(message);
  // Taken for lost and not sent since, or sent again less than half a round trip ago (too
  // soon for that copy's acknowledgement): the first copy arrived.
  if (haveRtt_ && (!message.inFlight ||
                   (message.sendCount >= 2 && nowUs - message.sentTime < minRtt_ / 2))) {
    OnSpuriousLoss(bytes);
  }
  if (message.inFlight) inFlight_ -= std::min<uint64_t>(bytes, inFlight_);
  delivered_ += bytes;
  deliveredTime_ = nowUs;
  roundAcked_ += bytes;

  // Delivery rate over the interval since this message left, from the acknowledgements.
  const uint64_t interval = nowUs - message.deliveredTimeAtSend;
  if (interval > 0 && (!haveRtt_ || interval >= minRtt_ / 2)) {
    const uint64_t rate = (delivered_ - message.deliveredAtSend) * 1'000'000 / interval;
    if (!message.appLimited || rate >= bottleneckRate()) {
      uint64_t& slot = rates_[round_ % kRateRounds];
      slot = std::max(slot, rate);
    }
    if (!message.appLimited) roundAppLimited_ = false;
  }
  if (message.deliveredAtSend >= roundEndDelivered_) StartRound(nowUs);
  UpdateWindow(bytes);
  AdvanceCycle(nowUs);
}

void AdaptiveSendPolicy::OnRoundTripSample(uint64_t rttUs, uint64_t nowUs) {
  rttUs = std::max(rttUs, kMinRttSampleUs);
  latestRtt_ = rttUs;
  if (!haveRtt_) {
    haveRtt_ = true;
    smoothedRtt_ = rttUs;
    rttVariance_ = rttUs / 2;
    minRtt_ = rttUs;
    minRttTime_ = nowUs;
    return;
  }
  const uint64_t deviation = smoothedRtt_ > rttUs ? smoothedRtt_ - rttUs : rttUs - smoothedRtt_;
  rttVariance_ = (3 * rttVariance_ + deviation) / 4;
  smoothedRtt_ = (7 * smoothedRtt_ + rttUs) / 8;
  windowMinRtt_ = std::min(windowMinRtt_, rttUs);
  const auto restartWindow = [&](uint64_t minimum) {
    minRtt_ = minimum;
    minRttTime_ = nowUs;
    windowMinRtt_ = UINT64_MAX;
    appLimitedInWindow_ = false;
  };
  if (probeRttUntil_ != 0) {
    probeRttMin_ = std::min(probeRttMin_, rttUs);
    if (nowUs >= probeRttUntil_) {
      probeRttUntil_ = 0;
      restartWindow(probeRttMin_);
    }
  } else if (rttUs <= minRtt_) {
    restartWindow(rttUs);
  } else if (nowUs - minRttTime_ > kMinRttWindowUs) {
    if (appLimitedInWindow_ || phase_ == Phase::kStartup) {
      restartWindow(windowMinRtt_);  // its own samples saw a short queue
    } else {
      probeRttUntil_ = nowUs + std::max(kProbeRttUs, smoothedRtt_);
      probeRttMin_ = UINT64_MAX;
    }
  }
}

}  // namespace strova::transport
