// The drawing path chosen at start, and stills.
#include "core/api/channel_call.h"
#include "core/decode_wake.h"
#include "core/library_state.h"
#include "decoder/picture.h"
#include "playback/decode_loop.h"
#include "strova.h"
#include "video/still_capture.h"
#include "video/video_renderer.h"

namespace {

using namespace strova;
using core::Library;
using core::LibraryState;

constexpr uint32_t kDecodeFinishWaitMs = 5'000;

// Keeps the decode loop off a channel's picture for as long as it lives, on every path out.
class CaptureHold {
 public:
  explicit CaptureHold(playback::ChannelContext* c) : c_(c) {
    if (c_ != nullptr) c_->captureHold.fetch_add(1);
  }
  ~CaptureHold() {
    if (c_ == nullptr) return;
    c_->captureHold.fetch_sub(1);
    core::WakeDecodeThreads();  // a frame that came due meanwhile is taken at once
  }
  CaptureHold(const CaptureHold&) = delete;
  CaptureHold& operator=(const CaptureHold&) = delete;

 private:
  playback::ChannelContext* c_;
};

}  // namespace

extern "C" {

STROVA_API strova_i32 STROVA_CALL C_Strova_GetPreviewMode(void) {
  const core::ApiCall call;
  if (!call.entered()) return 0;
  if (!Library().renderer) return 0;
  return Library().renderer->PreviewMode();
}

STROVA_API strova_u32 STROVA_CALL C_Strova_SetOverlayColorKey(COLORREF key) {
  const core::ApiCall call;
  if (!call.entered()) return 0;
  if (Library().renderer) Library().renderer->SetOverlayColourKey(key);
  return 1;
}

STROVA_API strova_u32 STROVA_CALL C_Strova_RestoreDXSurfaces(void) {
  const core::ApiCall call;
  if (!call.entered()) return 0;
  if (Library().renderer) Library().renderer->RestoreSurfaces();
  return 1;
}

STROVA_API strova_i32 STROVA_CALL C_Strova_CapImageBmp(strova_i32 channel,
                                                       const char* fileName) {
  try {
    // Under the channel's control lock: an open cannot free the picture while it is read.
    const core::ChannelCall call(channel);
    if (!call.entered()) return 0;
    LibraryState& library = Library();
    const int32_t count = library.connection.channelCount.load();
    if (channel < 0 || channel >= count) return 0;
    playback::ChannelContext* c = call.channel();
    video::StillSource source;
    video::PictureView view;
    // Keep the decode loop off this picture while it is read, so a still never mixes two
    // frames.
    const CaptureHold hold(c);
    if (c != nullptr) {
      if (!playback::WaitForChannelIdle(*c, kDecodeFinishWaitMs)) return 0;
      source.channelExists = true;
      source.opened = c->opened.load() != 0 && c->decoderOpen.load() != 0;
      source.width = static_cast<int32_t>(c->width.load());
      source.height = static_cast<int32_t>(c->height.load());
      if (c->picture != nullptr && decoder::PictureHasPlanes(*c->picture)) {
        for (int i = 0; i < 4; ++i) {
          view.planes[i] = c->picture->planes[i];
          view.strides[i] = c->picture->strides[i];
        }
        view.width = c->picture->width;
        view.height = c->picture->height;
        source.picture = &view;
      }
    }
    const int scalerFlags = library.renderer ? library.renderer->state().scalerFlags : 0;
    const int32_t result =
        video::CaptureStillBmp(channel, count, source, scalerFlags, fileName);
    return result;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
