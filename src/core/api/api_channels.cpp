// Opening a recording on a channel, binding its window, and seeking.
#include <cmath>
#include <cstring>

#include "core/api/channel_call.h"
#include "core/decode_wake.h"
#include "core/dvr_requests.h"
#include "core/library_parts.h"
#include "core/library_state.h"
#include "core/worker_wake.h"
#include "decoder/decoder.h"
#include "dvr/message_types.h"
#include "dvr/query_messages.h"
#include "platform/display/gdi.h"
#include "platform/display/window_messages.h"
#include "playback/decode_loop.h"
#include "playback/playback_control.h"
#include "playback/recording_name.h"
#include "strova.h"
#include "video/video_renderer.h"

namespace {

using namespace strova;
using core::Library;
using core::LibraryState;

constexpr uint32_t kReplyWaitMs = 10'000;
constexpr size_t kDvrSlotOffset = 2;
constexpr uint32_t kMaxPictureSide = 4096;
// A decode in progress ends within a frame's time; this only bounds a wedged one.
constexpr uint32_t kDecodeFinishWaitMs = 5'000;

platform::HWND ToPlatform(HWND window) { return reinterpret_cast<platform::HWND>(window); }

bool PeerConnected() { return core::IsConnectedTo(Library().connection.peerAddress.Load()); }

void CloseDecoder(playback::ChannelContext& c) {
  if (c.decoderOpen.load() == 0) return;
  decoder::PictureFree(c.picture);
  decoder::DecoderClose(c.decoderHandle);
  c.decoderOpen.store(0);
}

// The window of a channel reopened at the same size keeps its binding: it shows black until
// the new recording's first picture, not the last one of the old.
void ShowBlack(playback::ChannelContext& c, int32_t channel) {
  decoder::Picture& picture = *c.picture;
  if (!decoder::PictureHasPlanes(picture)) return;
  const size_t lumaRows = static_cast<size_t>(picture.height);
  const size_t chromaRows = lumaRows / 2;
  std::memset(picture.planes[0], 16, static_cast<size_t>(picture.strides[0]) * lumaRows);
  std::memset(picture.planes[1], 128, static_cast<size_t>(picture.strides[1]) * chromaRows);
  std::memset(picture.planes[2], 128, static_cast<size_t>(picture.strides[2]) * chromaRows);
  Library().renderer->Draw(core::ViewOf(picture), channel);
  // A still taken before the first decoded frame stays what it always was: a new, zeroed
  // picture.
  std::memset(picture.planes[0], 0, static_cast<size_t>(picture.strides[0]) * lumaRows);
  std::memset(picture.planes[1], 0, static_cast<size_t>(picture.strides[1]) * chromaRows);
  std::memset(picture.planes[2], 0, static_cast<size_t>(picture.strides[2]) * chromaRows);
}

}  // namespace

extern "C" {

STROVA_API strova_u32 STROVA_CALL C_Strova_OpenFileInternal(
    strova_i32 channel, strova_u8 recordingChannel, strova_u8 diskIndex, strova_u8 typeIndex,
    strova_u16 year, strova_u8 month, strova_u8 day, strova_u8 hour, strova_u8 minute,
    strova_u8 second) {
  try {
    const core::WakeDecodeThreadsOnReturn wake;
    // The whole open under the channel's control lock: no other host call can let the
    // decode loop at the decoder that is being replaced.
    const core::ChannelCall call(channel);
    const core::WakeNetworkWorkerOnReturn wakeWorker(call.entered());
    LibraryState& library = Library();
    if (!call.entered() || !library.running || library.connection.loggedIn.load() == 0 ||
        !PeerConnected()) {
      return 0;
    }
    playback::ChannelContext* c = call.channel();
    if (c == nullptr) return 0;

    // No frame is asked for while the open is out: the DVR would answer it from the new
    // recording, and the flush below would drop that recording's first frame (its stream
    // headers). Frames asked for earlier arrive before the reply and are flushed. An open
    // that fails before the replacement leaves the channel as it was.
    const uint32_t wasPlaying = c->playing.exchange(0);
    const auto failBeforeReplacing = [&] {
      c->playing.store(wasPlaying);
      return 0u;
    };

    dvr::OpenRecordingRequest fields;
    fields.channel = static_cast<uint8_t>(channel);
    fields.recording_channel = recordingChannel;
    fields.disk_index = diskIndex;
    fields.type_index = typeIndex;
    fields.year = year;
    fields.month = month;
    fields.day = day;
    fields.hour = hour;
    fields.minute = minute;
    fields.second = second;
    auto request = dvr::BuildOpenRecordingRequest(fields);
    dvr::ReceivedReply reply;
    const core::ExchangeResult result = core::ExchangeWithReply(
        request.data(), request.size(), kDvrSlotOffset, dvr::kTypeQueryCommand,
        dvr::kOpenRecordingReply, library.connection.peerAddress.Load(), kReplyWaitMs, &reply);
    if (result == core::ExchangeResult::kTimedOut) library.lastError.store(-9);
    if (result != core::ExchangeResult::kReplied) return failBeforeReplacing();
    const auto open = dvr::ParseOpenRecordingReply({reply.bytes, reply.length});
    if (!open || open->channel != static_cast<uint8_t>(channel)) {
      library.lastError.store(-8);
      return failBeforeReplacing();
    }
    if (open->result_code != 0) {
      const platform::HWND window = c->fileEndWindow.load();
      const uint32_t message = c->fileEndMessage.load();
      if (window != nullptr && message != 0) {
        platform::PostMessageA(window, message, static_cast<platform::WPARAM>(channel), 0);
      }
      library.lastError.store(static_cast<int32_t>(open->result_code));
      return failBeforeReplacing();
    }
    // A picture the decoder and the screen cannot hold is a reply we cannot use.
    if (open->width == 0 || open->height == 0 || open->width > kMaxPictureSide ||
        open->height > kMaxPictureSide) {
      library.lastError.store(-8);
      return failBeforeReplacing();
    }
    const bool sizeChanged = open->width != c->width.load() || open->height != c->height.load();
    const double rate = open->frame_rate > 0 ? open->frame_rate : 25.0;

    // Let a running decode finish, drop the old recording's frames.
    // A decode that never ends must not have its decoder freed under it: the channel stays
    // as it was, stopped.
    if (!playback::WaitForChannelIdle(*c, kDecodeFinishWaitMs)) return 0;
    c->endPending.store(0);
    c->buffers.Flush();
    c->buffers.ForgetFrameSizes();
    c->frameRate.store(rate);
    c->frameInterval.store(playback::FrameIntervalFor(rate));
    c->currentFrameNumber.store(0);
    playback::RestartFrameRequests(*c, 0);
    c->totalFrames.store(open->total_frames);

    CloseDecoder(*c);
    decoder::PictureAlloc(c->picture, 0, static_cast<int32_t>(open->width),
                          static_cast<int32_t>(open->height));
    std::memset(c->decoderHandle, 0, sizeof(decoder::DecoderHandle));
    c->decoderHandle->width = static_cast<int32_t>(open->width);
    c->decoderHandle->height = static_cast<int32_t>(open->height);
    if (!decoder::PictureHasPlanes(*c->picture) || decoder::DecoderOpen(c->decoderHandle) < 0) {
      decoder::PictureFree(c->picture);
      c->width.store(0);
      c->height.store(0);
      return 0;
    }
    c->width.store(open->width);
    c->height.store(open->height);
    c->decoderOpen.store(1);
    c->opened.store(1);
    if (sizeChanged) library.renderer->CloseChannel(channel);
    library.renderer->OpenChannel(channel, static_cast<int32_t>(open->width),
                                  static_cast<int32_t>(open->height));
    if (!sizeChanged) ShowBlack(*c, channel);
    return 1;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_u32 STROVA_CALL C_Strova_OpenFile(strova_i32 channel, const char* name) {
  const auto fields = playback::ParseRecordingName(name);
  if (!fields) return 0;
  return C_Strova_OpenFileInternal(channel, fields->recording_channel, fields->disk_index,
                                   fields->type_index, fields->year, fields->month, fields->day,
                                   fields->hour, fields->minute, fields->second);
}

STROVA_API strova_u32 STROVA_CALL C_Strova_SetWnd(strova_i32 channel, HWND window,
                                                  const RECT* rect) {
  try {
    const core::WakeDecodeThreadsOnReturn wake;
    const core::ChannelCall call(channel);
    if (call.channel() == nullptr || !Library().renderer) return 0;
    platform::RECT client;
    if (rect == nullptr) {
      platform::GetClientRect(ToPlatform(window), &client);
    } else {
      client.left = rect->left;
      client.top = rect->top;
      client.right = rect->right;
      client.bottom = rect->bottom;
    }
    Library().renderer->SetWindow(channel, ToPlatform(window), &client);
    return 1;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_u32 STROVA_CALL C_Strova_SetFileEndMsg(strova_i32 channel, HWND window,
                                                         strova_u32 message) {
  const core::ChannelCall call(channel);
  playback::ChannelContext* c = call.channel();
  if (c == nullptr) return 0;
  c->fileEndWindow.store(ToPlatform(window));
  c->fileEndMessage.store(message);
  return 1;
}

STROVA_API strova_u32 STROVA_CALL C_Strova_SetPlayedTime(strova_i32 channel,
                                                         strova_u32 milliseconds) {
  try {
    const core::WakeDecodeThreadsOnReturn wake;
    const core::ChannelCall call(channel);
    const core::WakeNetworkWorkerOnReturn wakeWorker(call.entered());
    playback::ChannelContext* c = call.channel();
    if (c == nullptr) return 0;
    const int32_t target = playback::SeekTargetFrame(*c, milliseconds);
    return playback::SeekChannel(*c, target, [&]() -> uint32_t {
      LibraryState& library = Library();
      if (library.connection.loggedIn.load() == 0 || !PeerConnected()) return 0;
      dvr::SeekRequest seek;
      seek.channel = static_cast<uint8_t>(channel);
      seek.frame_number = static_cast<uint32_t>(target);
      const auto request = dvr::BuildSeekRequest(seek);
      return core::SendToPeer(request.data(), request.size(),
                              library.connection.peerAddress.Load())
                 ? 1
                 : 0;
    });
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
