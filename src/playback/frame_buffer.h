#pragma once
// The layout of the frame-buffer block: each channel owns one region of it, in which its
// received frames wait for the decode loop (see frame_ring.h).
#include <cstddef>
#include <cstdint>

namespace strova::playback {

// A frame record: the 20-byte fragment header, then at most 393,190 bytes of data.
constexpr size_t kFrameBufferBytes = 393'210;
// A channel's region holds five of the largest records, or many more of a recording's own.
constexpr size_t kChannelRegionBytes = kFrameBufferBytes * 5;
constexpr int kChannelRecords = 32;
constexpr size_t kFrameBlockBytes = kChannelRegionBytes * kChannelRecords;
constexpr size_t kFragmentHeaderBytes = 20;
constexpr size_t kMaxFrameDataBytes = kFrameBufferBytes - kFragmentHeaderBytes;  // 393,190
constexpr size_t kFrameNumberOffset = 4;       // u64 inside the header
constexpr size_t kFrameDataLengthOffset = 12;  // u32 inside the header
// Frames a channel holds at most, whatever their size: 2.5 s at 25 fps, enough to ride out
// a resend across a long path, and little to throw away on a seek.
constexpr int kMaxQueuedFrames = 64;
// The decode loop's private copy: a whole frame plus the decoder's 12 readable bytes.
constexpr size_t kWorkingBufferBytes = 393'216;
constexpr size_t kDecoderPaddingBytes = 12;

}  // namespace strova::playback
