#include "dvr/frame_window.h"

#include <algorithm>

namespace strova::dvr {

void ChannelWindow::Restart(uint64_t last) {
  stale_ = unanswered_;
  count_ = 0;
  last_ = last;
  newest_ = last;
  newest_given_up_ = 0;
}

void ChannelWindow::End(uint64_t frame) {
  count_ = 0;
  last_ = frame > 0 ? frame - 1 : 0;
  newest_ = last_;
}

bool ChannelWindow::IsOutstanding(uint64_t frame) const {
  for (int i = 0; i < count_; ++i) {
    if (asked_[static_cast<size_t>(i)].frame == frame) return true;
  }
  return false;
}

bool ChannelWindow::NextRequest(int limit, uint32_t now_ms, uint64_t* requestField) {
  if (count_ >= std::min(limit, kMaxFramesInFlight)) return false;
  // The oldest frame after the last one taken that is not outstanding: a frame given up is
  // asked for again before the window moves further ahead.
  uint64_t frame = last_ + 1;
  while (IsOutstanding(frame)) ++frame;
  asked_[static_cast<size_t>(count_++)] = Asked{frame, now_ms};
  // Bounded: a request the DVR never answers only makes a later restart a little stricter.
  unanswered_ = std::min(unanswered_ + 1, 2 * kMaxFramesInFlight);
  newest_ = std::max(newest_, frame);
  *requestField = frame - 1;
  return true;
}

bool ChannelWindow::Accept(uint64_t frame, uint32_t now_ms, bool* measured, uint32_t* roundTripMs) {
  *measured = false;
  if (unanswered_ > 0) --unanswered_;
  if (stale_ > 0) {
    --stale_;
    // An answer of before the restart: welcome only if it is the very frame wanted next.
    if (frame != last_ + 1) return false;
  }
  // Twice, late, or from before a seek or an open: never shown out of order.
  if (frame <= last_ || frame > newest_) return false;
  for (int i = 0; i < count_; ++i) {
    // A frame asked for twice may answer the first request: no measure (as Karn has it).
    if (asked_[static_cast<size_t>(i)].frame == frame && frame > newest_given_up_) {
      *measured = true;
      *roundTripMs = now_ms - asked_[static_cast<size_t>(i)].at_ms;
      break;
    }
  }
  last_ = frame;
  // Older outstanding frames would arrive out of turn now: they are dropped when they come.
  for (int i = count_ - 1; i >= 0; --i) {
    if (asked_[static_cast<size_t>(i)].frame <= last_) RemoveAt(i);
  }
  return true;
}

void ChannelWindow::GiveUpOlderThan(uint32_t now_ms, uint32_t bound_ms) {
  for (int i = count_ - 1; i >= 0; --i) {
    // By difference: the millisecond clock wraps after 49.7 days.
    if (static_cast<uint32_t>(now_ms - asked_[static_cast<size_t>(i)].at_ms) >= bound_ms) {
      newest_given_up_ = std::max(newest_given_up_, asked_[static_cast<size_t>(i)].frame);
      RemoveAt(i);
    }
  }
}

void ChannelWindow::RemoveAt(int i) {
  for (int k = i; k + 1 < count_; ++k) {
    asked_[static_cast<size_t>(k)] = asked_[static_cast<size_t>(k + 1)];
  }
  --count_;
}

void FrameRoundTrip::Add(uint32_t sample_ms) {
  // Samples beyond the ceiling say nothing useful about the path.
  sample_ms = std::min(sample_ms, kGiveUpCeilingMs);
  if (!measured_) {
    measured_ = true;
    smoothed_ms_ = sample_ms;
    return;
  }
  // 7/8 old, 1/8 new, as TCP smooths its round trip.
  smoothed_ms_ = static_cast<uint32_t>((7ull * smoothed_ms_ + sample_ms) / 8);
}

uint32_t FrameRoundTrip::GiveUpBound() const {
  if (!measured_) return kGiveUpFloorMs;
  const uint64_t bound = static_cast<uint64_t>(smoothed_ms_) * kGiveUpRoundTrips;
  return static_cast<uint32_t>(std::clamp<uint64_t>(bound, kGiveUpFloorMs, kGiveUpCeilingMs));
}

}  // namespace strova::dvr
