#pragma once
// What the network worker does with a frame it has completed for a channel.
#include <cstddef>
#include <cstdint>

#include "platform/display/win_types.h"
#include "playback/channel_context.h"

namespace strova::playback {

constexpr uint16_t kEndOfRecordingMarker = 0x8001;

enum class FrameDelivery { kQueued, kDropped, kEndOfStream };

using PostMessageFunction = bool (*)(platform::HWND window, uint32_t message,
                                     platform::WPARAM wParam, platform::LPARAM lParam);

// Records the frame number (also for a frame that is then dropped), then either queues the
// frame or, for an empty frame with the end-of-recording marker on a channel with a
// registered window and message, marks the end as pending: the decode loop shows the frames
// queued before it, then stops the channel and posts the message (`EndRecordingIfDrained`).
// Without a registered message the marker is queued like a frame.
// With `restartsSeen`, the frame belongs to the requests after that many restarts: an open
// or a seek since then drops it (kDropped), however close the two come.
FrameDelivery DeliverCompletedFrame(ChannelContext& channel, uint64_t frameNumber,
                                    uint16_t marker, const uint8_t* header, const uint8_t* data,
                                    size_t length, const uint32_t* restartsSeen = nullptr);

// The end of a recording once its last frame has been taken: clears the playing flag, posts
// the registered message (wParam = channel, lParam = 0) once, and returns every buffer to the
// pool. `endWasPending` must have been read before the queue was found empty, so that no
// frame queued ahead of the marker is left behind. Returns true when it ended the recording.
bool EndRecordingIfDrained(ChannelContext& channel, bool endWasPending, PostMessageFunction post);

}  // namespace strova::playback
