#pragma once
// Playback control and statistics of one channel. `channel` is the record found for the
// caller's channel number, or null when there is none; the caller has already refused
// channel numbers at or above the channel count.
#include <cstdint>

#include "playback/channel_context.h"

namespace strova::playback {

// The channel's frame rate, or 25 when it is not above 0 (NaN included).
double EffectiveFrameRate(const ChannelContext& channel);
// 1000 / rate (or 2000 / rate), truncated and saturated to 32 bits.
uint32_t FrameIntervalFor(double framesPerSecond, double millisecondsPerFrame = 1000.0);

uint32_t StartChannel(ChannelContext* channel);
uint32_t PauseChannel(ChannelContext* channel, uint32_t pause);
uint32_t StopChannel(ChannelContext* channel);
uint32_t FastChannel(ChannelContext* channel);
uint32_t SlowChannel(ChannelContext* channel);
uint32_t NormalChannel(ChannelContext* channel);

// -1 when unknown (no record, or a time of 0). Recordings whose time does not fit 32 bits
// give INT32_MAX.
int32_t TotalTimeMs(const ChannelContext* channel);
int32_t PlayedTimeMs(const ChannelContext* channel);
uint32_t TotalFrames(const ChannelContext* channel);
uint32_t PlayedFrames(const ChannelContext* channel);
int32_t CurrentFrameRate(const ChannelContext* channel);

// The frame a seek to `milliseconds` asks for: t x rate / 1000, truncated, at most the
// total frames. The channel's own rate is used (as the DVR counts frames).
int32_t SeekTargetFrame(const ChannelContext& channel, uint32_t milliseconds);
// Frame requests of the channel start again after `frame` (0 after an open, the target of
// a seek); what was asked for before is forgotten.
void RestartFrameRequests(ChannelContext& channel, uint64_t frame);

// A seek around its request to the DVR: the channel takes and asks for nothing while its
// queue is emptied and `sendSeek` runs, so the worker cannot ask for a frame of the old
// position in between; then it plays, also when the request could not be sent. Frames are
// asked for from `targetFrame` on. Returns what `sendSeek` returned.
template <typename SendSeek>
uint32_t SeekChannel(ChannelContext& channel, int32_t targetFrame, SendSeek sendSeek) {
  channel.playing.store(0);
  channel.endPending.store(0);  // the DVR goes on from the new position
  RestartFrameRequests(channel, targetFrame > 0 ? static_cast<uint64_t>(targetFrame) : 0);
  channel.buffers.Flush();
  const uint32_t result = sendSeek();
  channel.playing.store(1);
  return result;
}

}  // namespace strova::playback
