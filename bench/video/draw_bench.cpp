// One draw per render kind, CIF and D1 pictures, into windows of the same and of double
// size; next to each, the bare libswscale call of the same conversion (the floor). The
// DirectDraw kinds include the stand-in device's blit, which stands for display hardware.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/display/direct_draw.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/modules.h"
#include "video/render_kind.h"
#include "video/video_renderer.h"

namespace {

namespace p = strova::platform;
namespace v = strova::video;

// One display set-up and the render kind it must lead to. The kind is never passed to the
// renderer: StartKind arranges the display from the other fields and then compares what the
// renderer chose with this number.
struct KindSetup {
  int32_t kind;
  p::ScreenFormat format;
  int32_t mode;
  uint32_t onlyFourCc;  // 0: every format
  bool drawDib;
};

// Some rows differ in one field alone. Kinds 18 and 21 share format and mode 3, and only the
// DrawDib module tells them apart; kinds 0 and 1 share the FourCC, and only the mode does.
const KindSetup kSetups[] = {
    {0, p::ScreenFormat::kBgrx32, 0, p::kFourCcYv12, true},
    {1, p::ScreenFormat::kBgrx32, 1, p::kFourCcYv12, true},
    {2, p::ScreenFormat::kBgrx32, 0, 0, true},
    {3, p::ScreenFormat::kBgrx32, 1, 0, true},
    {4, p::ScreenFormat::kBgrx32, 0, p::kFourCcUyvy, true},
    {5, p::ScreenFormat::kBgrx32, 1, p::kFourCcUyvy, true},
    {6, p::ScreenFormat::kBgrx32, 0, p::kFourCcI420, true},
    {7, p::ScreenFormat::kBgrx32, 1, p::kFourCcI420, true},
    {10, p::ScreenFormat::kBgrx32, 0, p::kFourCcIyuv, true},
    {11, p::ScreenFormat::kBgrx32, 1, p::kFourCcIyuv, true},
    {16, p::ScreenFormat::kBgrx32, 2, 0, true},
    {18, p::ScreenFormat::kBgr24, 3, 0, true},
    {19, p::ScreenFormat::kRgb555, 3, 0, true},
    {21, p::ScreenFormat::kBgr24, 3, 0, false},
    {22, p::ScreenFormat::kRgb565, 3, 0, true},
    {23, p::ScreenFormat::kRgb555, 3, 0, false},
    {24, p::ScreenFormat::kPalette332, 3, 0, false},
};

// A decoded picture as the decoder lays it out (spare rows around each plane).
struct Picture {
  // The view points into this object's own vectors, so a copied Picture would still refer to the
  // source's pixels.
  Picture(int32_t w, int32_t h)
      : luma(static_cast<size_t>(w) * (h + 4)), u(static_cast<size_t>(w / 2) * (h / 2 + 4)),
        v(u.size()) {
    // Varied samples, not a flat picture: luma runs from 16 to 235, U from 64 to 191 and V from 73
    // to 200.
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(16 + (i * 7) % 220);
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<uint8_t>(64 + (i * 3) % 128);
      v[i] = static_cast<uint8_t>(200 - (i * 5) % 128);
    }
    // Each plane starts two rows into its buffer, leaving two spare rows above and two below. For
    // CIF, luma starts at byte 704 of 102784 and chroma at byte 352 of 26048.
    view.planes[0] = luma.data() + 2 * w;
    view.planes[1] = u.data() + 2 * (w / 2);
    view.planes[2] = v.data() + 2 * (w / 2);
    view.strides[0] = w;
    view.strides[1] = view.strides[2] = w / 2;
    view.width = w;
    view.height = h;
  }
  std::vector<uint8_t> luma, u, v;
  v::PictureView view;
};

// Sets up display, device and modules before Start, since the renderer picks its kind there.
// Returns false when it settled on another kind, so a row is not timed under the wrong name.
bool StartKind(v::VideoRenderer* renderer, const KindSetup& s, bool blitMovesPixels = true) {
  p::DisplayConfig display;
  display.width = 1920;
  display.height = 1200;
  display.format = s.format;
  p::ResetDisplay(display);
  p::DirectDrawConfig device;
  device.videoMemoryBytes = 512ull << 20;
  device.blitMovesPixels = blitMovesPixels;
  if (s.onlyFourCc != 0) {
    // Only mode 0 is offered the format as an overlay too; with 0 as FourCC both lists keep the
    // configuration's defaults.
    if (s.mode == 0) device.overlayFourCcs = {s.onlyFourCc};
    device.offscreenFourCcs = {s.onlyFourCc};
  }
  p::ConfigureDirectDraw(device);
  if (!s.drawDib) p::SetModuleLoadable("msvfw32.dll", false);
  renderer->Start(s.mode);
  return renderer->state().renderKind == s.kind;
}

// With `freeHardware` the stand-in's blit moves no pixels: what is left is the library's
// own share of a DirectDraw draw (lock, conversion, unlock, clipper, blit call).
void Draw(benchmark::State& state, KindSetup setup, int32_t width, int32_t height, int scale,
          bool freeHardware) {
  v::VideoRenderer renderer;
  if (!StartKind(&renderer, setup, !freeHardware)) {
    state.SkipWithError("the stand-in did not give this kind");
    return;
  }
  Picture picture(width, height);
  p::HWND window = p::CreateStandInWindow(0, 0, width * scale, height * scale);
  // An overlay shows only where the window holds the colour key.
  if (v::IsOverlayKind(setup.kind)) p::PaintWindow(window, v::kDefaultColourKey);
  // The open comes before SetWindow because it makes the channel's drawing surface, which keeps
  // the window.
  renderer.OpenChannel(0, width, height);
  renderer.SetWindow(0, window, nullptr);
  for (auto _ : state) renderer.Draw(picture.view, 0);
  state.SetItemsProcessed(state.iterations());
  renderer.Stop();
}

// The offscreen RGB kind is answered here, without the table. Any other kind must be known to
// FindRenderKind, as its result is dereferenced unchecked.
AVPixelFormat OutputFormat(const KindSetup& s) {
  if (s.kind == v::kOffscreenRgbKind) return AV_PIX_FMT_BGRA;
  return v::FindRenderKind(s.kind)->output;
}

// The same conversion (and for DIB kinds the same scaling) with libswscale alone.
void Floor(benchmark::State& state, KindSetup setup, int32_t width, int32_t height, int scale) {
  const bool dib = v::IsDibKind(setup.kind);
  // Only DIB kinds scale during conversion. For the others the floor stays at picture size, so its
  // "same" and "double" runs do equal work.
  const int32_t outW = dib ? width * scale : width, outH = dib ? height * scale : height;
  Picture picture(width, height);
  SwsContext* c = sws_getContext(width, height, AV_PIX_FMT_YUV420P, outW, outH,
                                 OutputFormat(setup), SWS_FAST_BILINEAR, nullptr, nullptr,
                                 nullptr);
  // Four bytes a pixel is enough for the widest output, rounded up to a multiple of 64: 352 pixels
  // give 1408, already a multiple.
  const int pitch = (outW * 4 + 63) & ~63;
  std::vector<uint8_t> out(static_cast<size_t>(pitch) * (outH + 2) * 2);
  // Offsets for planar output. With CIF at picture size, the chroma planes start at bytes 406912
  // and 610368 and take 101376 each, so they neither overlap nor pass the buffer's 816640 bytes.
  uint8_t* planes[4] = {out.data(), out.data() + static_cast<size_t>(pitch) * (outH + 1),
                        out.data() + static_cast<size_t>(pitch) * (outH + 1) * 3 / 2, nullptr};
  const bool planar = OutputFormat(setup) == AV_PIX_FMT_YUV420P;
  int strides[4] = {pitch, planar ? pitch / 2 : 0, planar ? pitch / 2 : 0, 0};
  // Packed output uses the first plane alone.
  if (!planar) planes[1] = planes[2] = nullptr;
  for (auto _ : state) {
    sws_scale(c, picture.view.planes, picture.view.strides, 0, height, planes, strides);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(c);
}

// Builds names such as "DrawOwnShare/kind0/CIF/double", so a filter can pick out a kind, size or
// scale. DirectDraw kinds get the extra run without pixel movement.
int Register() {
  struct Size {
    const char* name;
    int32_t w, h;
  } sizes[] = {{"CIF", 352, 288}, {"D1", 704, 576}};
  for (const KindSetup& setup : kSetups) {
    for (const Size& size : sizes) {
      for (int scale : {1, 2}) {
        const std::string suffix = "/kind" + std::to_string(setup.kind) + "/" + size.name +
                                   (scale == 1 ? "/same" : "/double");
        benchmark::RegisterBenchmark(("Draw" + suffix).c_str(), Draw, setup, size.w, size.h,
                                     scale, false)
            ->Unit(benchmark::kMicrosecond);
        if (v::IsDirectDrawKind(setup.kind)) {
          benchmark::RegisterBenchmark(("DrawOwnShare" + suffix).c_str(), Draw, setup, size.w,
                                       size.h, scale, true)
              ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark(("SwsFloor" + suffix).c_str(), Floor, setup, size.w, size.h,
                                     scale)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  return 0;
}

// The initialiser registers everything before main runs. It must stay below kSetups, which it
// reads.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
