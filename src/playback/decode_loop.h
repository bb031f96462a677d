#pragma once
// The one thread that decodes and draws every channel, each at its own frame interval.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/picture.h"
#include "playback/channel_context.h"
#include "playback/frame_delivery.h"

namespace strova::playback {

// Where decoded pictures go (the renderer).
class PictureDrawer {
 public:
  virtual ~PictureDrawer() = default;
  virtual void Draw(const decoder::Picture& picture, int channel) = 0;
};

// Told of every frame the loop takes, after it has been decoded and drawn (or not): which
// channel, the frame number of its header, the tick it was taken at. Lets a test follow
// pacing and order frame by frame; called on the loop's thread.
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void FrameTaken(int channel, uint64_t frameNumber, uint32_t now, bool drawn) = 0;
};

class DecodeLoop {
 public:
  using TickSource = uint32_t (*)();
  // Told that frames have left a channel's buffers (one taken, or all flushed), so whoever
  // fills them may ask for more. Called on a decode thread; must not block.
  using RoomFreedFunction = void (*)();

  // `postEnd` posts a channel's file-end message when its recording has played out.
  // `roomFreed` may be null.
  DecodeLoop(std::vector<ChannelContext*> channels, PictureDrawer* drawer,
             const std::atomic<int32_t>* channelCount, TickSource ticks,
             PostMessageFunction postEnd = nullptr, RoomFreedFunction roomFreed = nullptr);

  // One pass over the channels below the channel count: at most one due frame each.
  void RunPass();

  // Passes with a 1 ms sleep between them until `stop` is set.
  void Run(const std::atomic<uint32_t>* stop);

  // Frames handed to the decoder, pictures drawn (tests and statistics).
  uint64_t DecodedFrames() const { return decoded_.load(std::memory_order_relaxed); }
  uint64_t DrawnPictures() const { return drawn_.load(std::memory_order_relaxed); }
  // Finished passes: a test that changed a clock or a flag waits for two more to know the
  // loop has seen the change.
  uint64_t Passes() const { return passes_.load(); }

  // Null to stop telling. The observer must outlive the loop's thread or be removed first.
  void SetFrameObserver(FrameObserver* observer) { observer_.store(observer); }

 private:
  void VisitChannel(ChannelContext& channel);

  std::vector<ChannelContext*> channels_;
  PictureDrawer* drawer_;
  const std::atomic<int32_t>* channelCount_;
  TickSource ticks_;
  PostMessageFunction postEnd_;
  RoomFreedFunction roomFreed_;
  std::unique_ptr<uint8_t[]> working_;  // one frame plus the decoder's padding
  std::atomic<uint64_t> decoded_{0};
  std::atomic<uint64_t> drawn_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<FrameObserver*> observer_{nullptr};
};

// Waits (bounded) until the decode loop is not working with this channel. Returns false
// when it was still busy after `timeoutMs`.
bool WaitForChannelIdle(const ChannelContext& channel, uint32_t timeoutMs);

}  // namespace strova::playback
