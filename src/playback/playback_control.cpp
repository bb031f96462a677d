/*
 * Turns host commands into changes of a channel's play flag and frame interval, and computes times
 * and seek targets from its frame counters and rate. The decode loop picks the changes up through
 * the channel record; nothing here wakes it or waits for it. Conversions from floating point go
 * through one saturating helper, since the rate comes from outside.
 */
#include "playback/playback_control.h"

#include <cmath>
#include <limits>

namespace strova::playback {
namespace {

// Truncates toward zero and saturates, so no rate from the DVR can overflow a conversion.
int64_t TruncateSaturated(double value, int64_t low, int64_t high) {
  if (std::isnan(value)) return 0;
  // Both limits are tested before the cast, because casting a double that the integer type cannot
  // hold is undefined.
  if (value <= static_cast<double>(low)) return low;
  if (value >= static_cast<double>(high)) return high;
  return static_cast<int64_t>(value);
}

}  // namespace

double EffectiveFrameRate(const ChannelContext& channel) {
  const double rate = channel.frameRate.load();
  return rate > 0 ? rate : 25.0;
}

// 25 fps gives 40 ms, or 80 ms when 2000 is passed for slow play; 29.97 fps gives 33. A rate above
// millisecondsPerFrame truncates to 0, which is due on every pass.
uint32_t FrameIntervalFor(double framesPerSecond, double millisecondsPerFrame) {
  const double rate = framesPerSecond > 0 ? framesPerSecond : 25.0;
  return static_cast<uint32_t>(
      TruncateSaturated(millisecondsPerFrame / rate, 0, std::numeric_limits<uint32_t>::max()));
}

void RestartFrameRequests(ChannelContext& channel, uint64_t frame) {
  // The start is stored before the count goes up, so whoever sees the new count also finds the new
  // start. Delivery compares the count to drop frames asked for earlier.
  channel.requestStart.store(frame);
  channel.requestRestarts.fetch_add(1);
}

uint32_t StartChannel(ChannelContext* channel) {
  if (channel == nullptr) return 1;
  // Copies the opened flag, so a channel that is not open stays stopped.
  channel->playing.store(channel->opened.load());
  return 1;
}

uint32_t PauseChannel(ChannelContext* channel, uint32_t pause) {
  if (channel == nullptr) return 1;
  channel->playing.store(pause == 0 ? 1 : 0);
  return 1;
}

uint32_t StopChannel(ChannelContext* channel) {
  if (channel == nullptr) return 0;
  channel->playing.store(0);
  return 1;
}

uint32_t FastChannel(ChannelContext* channel) {
  if (channel == nullptr) return 0;
  channel->frameInterval.store(0);
  return 1;
}

uint32_t SlowChannel(ChannelContext* channel) {
  if (channel == nullptr) return 0;
  channel->frameInterval.store(FrameIntervalFor(EffectiveFrameRate(*channel), 2000.0));
  return 1;
}

uint32_t NormalChannel(ChannelContext* channel) {
  if (channel == nullptr) return 0;
  channel->frameInterval.store(FrameIntervalFor(EffectiveFrameRate(*channel)));
  return 1;
}

int32_t TotalTimeMs(const ChannelContext* channel) {
  if (channel == nullptr) return -1;
  // In 64 bits: a 32-bit product would serve only recordings of up to 2,147,483 frames.
  const double ms = static_cast<double>(channel->totalFrames.load()) * 1000.0 /
                    EffectiveFrameRate(*channel);
  const int64_t t = TruncateSaturated(ms, 0, std::numeric_limits<int32_t>::max());
  // A recording shorter than 1 ms also counts as unknown: 0 frames give -1, 3000 frames at 25 fps
  // give 120,000.
  return t == 0 ? -1 : static_cast<int32_t>(t);
}

int32_t PlayedTimeMs(const ChannelContext* channel) {
  if (channel == nullptr) return 0;
  const double ms = static_cast<double>(channel->currentFrameNumber.load()) * 1000.0 /
                    EffectiveFrameRate(*channel);
  return static_cast<int32_t>(TruncateSaturated(ms, std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max()));
}

uint32_t TotalFrames(const ChannelContext* channel) {
  return channel == nullptr ? 0 : channel->totalFrames.load();
}

uint32_t PlayedFrames(const ChannelContext* channel) {
  return channel == nullptr ? 0 : static_cast<uint32_t>(channel->currentFrameNumber.load());
}

int32_t CurrentFrameRate(const ChannelContext* channel) {
  if (channel == nullptr) return 25;
  const int64_t rate = TruncateSaturated(EffectiveFrameRate(*channel), 0, 1000);
  // Only the reported figure is limited: 29.97 reads as 29, while 0.5 and 60 both read as 25. The
  // frame interval uses the real rate.
  return (rate >= 1 && rate <= 30) ? static_cast<int32_t>(rate) : 25;
}

int32_t SeekTargetFrame(const ChannelContext& channel, uint32_t milliseconds) {
  // No fallback to 25 here: a rate of 0 gives target 0. At 25 fps, 10,000 ms gives frame 250, or
  // 200 if the recording has only 200 frames.
  const double frames = static_cast<double>(milliseconds) * channel.frameRate.load() / 1000.0;
  int32_t target = static_cast<int32_t>(TruncateSaturated(
      frames, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  const int32_t total = static_cast<int32_t>(channel.totalFrames.load());
  if (total < target) target = total;
  return target;
}

}  // namespace strova::playback
