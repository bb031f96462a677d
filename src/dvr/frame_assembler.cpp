/*
 * Joins video fragments, taken strictly in order, into one frame at a time inside the caller's
 * area. Fragment number 0 starts a frame and any other number must continue the current one; both
 * paths end by completing the frame or counting it broken. Either end remembers the frame as
 * settled, so that its late pieces are dropped without using more credit. A completed record
 * points into the area itself, so it must be used or copied before another frame starts.
 */
#include "dvr/frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "dvr/video_messages.h"

namespace strova::dvr {
namespace {

FragmentResult Pending() {
  FragmentResult result;
  result.outcome = FragmentOutcome::kPending;
  return result;
}

}  // namespace

FrameAssembler::FrameAssembler(std::span<uint8_t> area, uint32_t now_ms)
    : area_(area), last_video_ms_(now_ms) {
  // Room for the header and padding is set aside first: an area of 1,032 bytes accepts frames of
  // up to 1,000 bytes.
  constexpr size_t kOverhead = kFragmentHeaderBytes + kFramePaddingBytes;
  usable_ = area_.size() >= kOverhead;
  if (usable_) {
    max_frame_length_ =
        static_cast<uint32_t>(std::min<size_t>(kMaxFrameLength, area_.size() - kOverhead));
  }
}

// Even a count of zero restarts the time-out.
void FrameAssembler::OnFramesRequested(int32_t count, uint32_t now_ms) {
  if (count > 0) credit_ += count;
  last_video_ms_ = now_ms;
}

// A last time of 0xFFFFFF00 and a present time of 0x100 are 512 ms apart. Exactly 30,000 ms still
// keeps the credit.
void FrameAssembler::ExpireCredit(uint32_t now_ms) {
  // By difference: the millisecond clock wraps after 49.7 days.
  if (static_cast<uint32_t>(now_ms - last_video_ms_) > kFrameCreditTimeoutMs && credit_ > 0) {
    credit_ = 0;
  }
}

FragmentResult FrameAssembler::Feed(std::span<const uint8_t> message, uint32_t now_ms) {
  // Noted before parsing, so a malformed message also puts off the expiry of the credit.
  last_video_ms_ = now_ms;
  const std::optional<FragmentHeader> header = ParseFragmentHeader(message);
  if (!header || !usable_) return {};
  const FrameIdentity frame{header->channel, header->frame_number, header->frame_length};
  if (header->fragment_number == 0) return StartFrame(frame, header->frame_marker, message);
  return ContinueFrame(frame, header->fragment_number, message.subspan(kFragmentHeaderBytes));
}

FragmentResult FrameAssembler::StartFrame(const FrameIdentity& frame, uint16_t marker,
                                          std::span<const uint8_t> fragment) {
  // A frame left unfinished here is counted when its next fragment finds it gone, as a
  // piece of a frame whose start was lost; if none comes, the credit times out.
  assembling_ = false;
  // The fragment must hold at least a whole header, because this unsigned subtraction would
  // otherwise wrap.
  const size_t data_length = fragment.size() - kFragmentHeaderBytes;
  // Both lengths are checked before the copy, which keeps the write inside the area.
  if (frame.frame_length > max_frame_length_ || data_length > frame.frame_length) {
    return CountBroken(frame);
  }
  std::memcpy(area_.data(), fragment.data(), fragment.size());
  assembling_ = true;
  current_ = frame;
  marker_ = marker;
  last_fragment_number_ = 0;
  collected_ = static_cast<uint32_t>(data_length);
  // A frame of length 0 completes here with its first fragment.
  if (collected_ < frame.frame_length) return Pending();
  return FinishFrame();
}

FragmentResult FrameAssembler::ContinueFrame(const FrameIdentity& frame, uint16_t fragment_number,
                                             std::span<const uint8_t> data) {
  const bool same_frame = assembling_ && current_ == frame;
  if (!same_frame) {
    // A piece of a frame whose start was lost: counted once, its later pieces are not.
    if (has_settled_ && settled_ == frame) return {};
    return CountBroken(frame);
  }
  // Nothing is reordered: after fragment 4 only 5 is accepted, and a gap or repeat breaks the
  // frame. The room left can't wrap, as collected_ stays below the frame length while assembling.
  if (fragment_number != static_cast<uint16_t>(last_fragment_number_ + 1) ||
      data.size() > frame.frame_length - collected_) {
    assembling_ = false;
    return CountBroken(frame);
  }
  std::memcpy(area_.data() + kFragmentHeaderBytes + collected_, data.data(), data.size());
  collected_ += static_cast<uint32_t>(data.size());
  last_fragment_number_ = fragment_number;
  if (collected_ < frame.frame_length) return Pending();
  return FinishFrame();
}

FragmentResult FrameAssembler::CountBroken(const FrameIdentity& frame) {
  // A broken frame uses up its request too, or the credit would keep waiting for it.
  if (credit_gate_ && credit_ > 0) --credit_;
  has_settled_ = true;
  settled_ = frame;
  FragmentResult result;
  result.outcome = FragmentOutcome::kBroken;
  result.channel = frame.channel;
  result.frame_number = frame.frame_number;
  return result;
}

FragmentResult FrameAssembler::FinishFrame() {
  assembling_ = false;
  has_settled_ = true;
  settled_ = current_;
  const size_t record_length = kFragmentHeaderBytes + current_.frame_length;
  // Cleared for each frame, since a longer earlier frame may have left data there. It fits because
  // the length limit excludes the padding.
  std::memset(area_.data() + record_length, 0, kFramePaddingBytes);

  FragmentResult result;
  result.channel = current_.channel;
  result.frame_number = current_.frame_number;
  if (credit_gate_) {
    // An unrequested frame is settled too, but its result carries no record.
    if (credit_ == 0) {
      result.outcome = FragmentOutcome::kUnrequested;
      return result;
    }
    --credit_;
  }
  result.outcome = FragmentOutcome::kComplete;
  // The end marker on a frame with data leaves it ordinary.
  if (current_.frame_length == 0 && marker_ == kMarkerEndOfRecording) {
    result.kind = FrameKind::kEndOfRecording;
  } else if (marker_ == kMarkerCountedNotShown) {
    result.kind = FrameKind::kCountedNotShown;
  }
  result.record = area_.first(record_length);
  return result;
}

}  // namespace strova::dvr
