#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dvr/message_types.h"

// Puts the DVR's video fragments together into frame records (the first fragment's 20-byte
// header, then the frame's data) and keeps the count of frames asked for and not yet
// received. No clock and no channel: the worker passes `now` in and hands complete
// records on to the channel.
namespace strova::dvr {

// The assembly area: one frame record of at most 393,210 bytes and the zero bytes behind it.
inline constexpr size_t kAssemblyAreaBytes = kFrameRecordBytes + kFramePaddingBytes;
// Frames stop being waited for after this long without video.
inline constexpr uint32_t kFrameCreditTimeoutMs = 30000;

enum class FragmentOutcome {
  kDropped,      // not a well-formed fragment, or a stray piece of a frame already settled
  kPending,      // taken, the frame needs more fragments
  kBroken,       // the frame cannot complete; counted against the credit once
  kUnrequested,  // a complete frame that nobody asked for (credit 0)
  kComplete,     // a complete frame asked for: `record` holds it
};

enum class FrameKind {
  kOrdinary,
  kEndOfRecording,   // marker 0x8001 with no data
  kCountedNotShown,  // marker 0x8002: sets the channel's frame number, is not queued
};

struct FragmentResult {
  FragmentOutcome outcome = FragmentOutcome::kDropped;
  FrameKind kind = FrameKind::kOrdinary;
  uint8_t channel = 0;
  uint64_t frame_number = 0;
  // For kComplete: header and data, frame length + 20 bytes, followed in the area by
  // 12 zero bytes so that a damaged frame decodes the same way every time.
  std::span<const uint8_t> record;
};

class FrameAssembler {
 public:
  // `area` normally holds kAssemblyAreaBytes; a smaller one lowers the longest frame
  // accepted. It must outlive the assembler.
  FrameAssembler(std::span<uint8_t> area, uint32_t now_ms);

  // One VideoFragment message.
  FragmentResult Feed(std::span<const uint8_t> message, uint32_t now_ms);

  // With frames in flight per channel the worker judges each frame by its number and the
  // credit plays no part: every complete frame is kComplete. On by default (lock-step).
  void set_credit_gate(bool on) { credit_gate_ = on; }
  bool credit_gate() const { return credit_gate_; }

  // A batch of `count` frame requests (maybe none) was built at `now_ms`.
  void OnFramesRequested(int32_t count, uint32_t now_ms);
  // Nothing is outstanding any more (no login, no peer, or a credit below 0).
  void ClearCredit() { credit_ = 0; }
  // Gives up on outstanding frames when no video came for more than 30 s.
  void ExpireCredit(uint32_t now_ms);

  int32_t credit() const { return credit_; }
  uint32_t last_video_time() const { return last_video_ms_; }
  uint32_t max_frame_length() const { return max_frame_length_; }

 private:
  // Fragments belong to one frame only when all three agree, so that two channels'
  // frames with the same number are never spliced.
  struct FrameIdentity {
    uint8_t channel = 0;
    uint64_t frame_number = 0;
    uint32_t frame_length = 0;
    friend bool operator==(const FrameIdentity&, const FrameIdentity&) = default;
  };

  FragmentResult StartFrame(const FrameIdentity& frame, uint16_t marker,
                            std::span<const uint8_t> fragment);
  FragmentResult ContinueFrame(const FrameIdentity& frame, uint16_t fragment_number,
                               std::span<const uint8_t> data);
  FragmentResult CountBroken(const FrameIdentity& frame);
  FragmentResult FinishFrame();

  std::span<uint8_t> area_;
  bool usable_ = false;  // holds at least an empty record and its padding
  uint32_t max_frame_length_ = 0;
  bool credit_gate_ = true;
  int32_t credit_ = 0;
  uint32_t last_video_ms_ = 0;

  bool assembling_ = false;
  FrameIdentity current_;
  uint16_t marker_ = 0;
  uint16_t last_fragment_number_ = 0;
  uint32_t collected_ = 0;
  // The last frame that completed or was counted broken: its stray fragments change nothing.
  bool has_settled_ = false;
  FrameIdentity settled_;
};

}  // namespace strova::dvr
