// The decode loop's work per frame, stage by stage, on the streams the load benchmark plays:
// decode (our decoder), conversion (the renderer's libswscale call, YUV 4:2:0 to BGR24), the
// bottom-up layout of a scaled DrawDib DIB, and the blit into the window (the display stand-in's
// DrawDibDraw). Draw is the renderer's whole draw (conversion, layout and blit).
// Each runs on 1 channel (everything stays in cache) and on 32 channels taken in turn with
// their windows on one screen, as the decode loop visits them (each channel's picture,
// DIB and screen area cold again by its next turn).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "decoder/access_units.h"
#include "decoder/decoder.h"
#include "decoder/picture.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/draw_dib.h"
#include "platform/display/gdi.h"
#include "video/video_renderer.h"

namespace {

namespace d = strova::decoder;
namespace p = strova::platform;
namespace v = strova::video;

struct Stream {
  const char* name;
  int32_t width, height;
  std::vector<uint8_t> data;
  std::vector<d::AccessUnit> units;
};

std::vector<Stream>& Streams() {
  static std::vector<Stream> streams;
  return streams;
}

// The same encoder settings as run_load_bench.sh's recordings.
bool MakeStreams() {
  char pattern[] = "/tmp/strova_stage_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  const std::string directory = pattern;
  for (auto [name, w, h] : {std::tuple{"CIF", 352, 288}, std::tuple{"D1", 704, 576}}) {
    Stream s{name, w, h, {}, {}};
    const std::string path = directory + "/" + name + ".m4v";
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
        std::to_string(w) + "x" + std::to_string(h) +
        ":rate=25 -frames:v 100 -pix_fmt yuv420p -c:v mpeg4 -threads 1 -flags +bitexact "
        "-bf 0 -g 12 -q:v 5 -f m4v file:" + path;
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream in(path, std::ios::binary);
    s.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    s.units = d::SplitAccessUnits(s.data.data(), s.data.size());
    // The decode loop's working buffer: 12 readable bytes after every frame.
    s.data.resize(s.data.size() + 64, 0);
    if (s.units.empty()) return false;
    Streams().push_back(std::move(s));
  }
  std::filesystem::remove_all(directory);
  return true;
}

// One channel's decoder and picture.
struct ChannelDecoder {
  explicit ChannelDecoder(const Stream& s) {
    handle.width = s.width;
    handle.height = s.height;
    d::PictureAlloc(&picture, 0, s.width, s.height);
    ok = d::PictureHasPlanes(picture) && d::DecoderOpen(&handle) >= 0;
  }
  ~ChannelDecoder() {
    d::PictureFree(&picture);
    d::DecoderClose(&handle);
  }
  d::DecoderHandle handle{};
  d::Picture picture{};
  bool ok = false;
  size_t next = 0;
};

v::PictureView ViewOf(const d::Picture& picture) {
  v::PictureView view;
  for (int i = 0; i < 4; ++i) {
    view.planes[i] = picture.planes[i];
    view.strides[i] = picture.strides[i];
  }
  view.width = picture.width;
  view.height = picture.height;
  return view;
}

// The load benchmark's screen: a 24-bit display with the channels' windows in a grid of
// eight columns, each the picture's size.
struct Screen {
  Screen(const Stream& s, int channels) {
    const int columns = std::min(channels, 8), rows = (channels + columns - 1) / columns;
    p::DisplayConfig display;
    display.width = std::max(640, columns * s.width);
    display.height = std::max(480, rows * s.height);
    display.format = p::ScreenFormat::kBgr24;
    p::ResetDisplay(display);
    for (int c = 0; c < channels; ++c) {
      windows.push_back(p::CreateStandInWindow((c % columns) * s.width, (c / columns) * s.height,
                                               s.width, s.height));
    }
  }
  ~Screen() {
    for (p::HWND w : windows) p::DestroyStandInWindow(w);
  }
  std::vector<p::HWND> windows;
};

void Decode(benchmark::State& state, const Stream* s, int channels) {
  d::DecoderGlobalInit();
  std::vector<std::unique_ptr<ChannelDecoder>> decoders;
  for (int c = 0; c < channels; ++c) decoders.push_back(std::make_unique<ChannelDecoder>(*s));
  for (auto& dec : decoders) {
    if (!dec->ok) return state.SkipWithError("no decoder");
  }
  int c = 0;
  for (auto _ : state) {
    ChannelDecoder& dec = *decoders[static_cast<size_t>(c)];
    const d::AccessUnit& unit = s->units[dec.next];
    uint32_t used = 0;
    const int32_t result = d::DecoderDecode(&dec.handle, &dec.picture, &used,
                                            s->data.data() + unit.offset,
                                            static_cast<uint32_t>(unit.size));
    if (result < 0) return state.SkipWithError("decode failed");
    dec.next = (dec.next + 1) % s->units.size();
    c = (c + 1) % channels;
  }
  state.SetItemsProcessed(state.iterations());
}

// Pictures to convert and draw: the stream's first frames, one per channel.
std::vector<std::unique_ptr<ChannelDecoder>> DecodedPictures(const Stream& s, int channels) {
  d::DecoderGlobalInit();
  std::vector<std::unique_ptr<ChannelDecoder>> decoders;
  for (int c = 0; c < channels; ++c) {
    auto dec = std::make_unique<ChannelDecoder>(s);
    for (size_t i = 0; dec->ok && i <= static_cast<size_t>(c) % s.units.size(); ++i) {
      uint32_t used = 0;
      const d::AccessUnit& unit = s.units[i];
      dec->ok = d::DecoderDecode(&dec->handle, &dec->picture, &used, s.data.data() + unit.offset,
                                 static_cast<uint32_t>(unit.size)) >= 0;
    }
    decoders.push_back(std::move(dec));
  }
  return decoders;
}

enum class Stage { kConvert, kLayout, kBlit };

// A DIB kind-18 channel without the renderer: its conversion into the DIB that all
// channels share (as the renderer's do).
struct DibChannel {
  DibChannel(const Stream& s, uint8_t* dib)
      : rowBytes(static_cast<size_t>(s.width) * 3),
        buffer(dib),
        scratch(new uint8_t[rowBytes]),
        scaler(sws_getContext(s.width, s.height, AV_PIX_FMT_YUV420P, s.width, s.height,
                              AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr)) {
    header.biSize = 40;
    header.biWidth = s.width;
    header.biHeight = s.height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = p::BI_RGB;
  }
  ~DibChannel() { sws_freeContext(scaler); }
  size_t rowBytes;
  uint8_t* buffer;
  std::unique_ptr<uint8_t[]> scratch;
  SwsContext* scaler;
  p::BITMAPINFOHEADER header{};
};

void DibStage(benchmark::State& state, const Stream* s, int channels, Stage stage) {
  Screen screen(*s, channels);
  auto pictures = DecodedPictures(*s, channels);
  const p::DisplayConfig& display = p::CurrentDisplayConfig();
  std::unique_ptr<uint8_t[]> shared(
      new uint8_t[static_cast<size_t>(display.width) * display.height * 3 + 256]());
  std::vector<std::unique_ptr<DibChannel>> dibs;
  for (int c = 0; c < channels; ++c) {
    if (!pictures[static_cast<size_t>(c)]->ok) return state.SkipWithError("no picture");
    dibs.push_back(std::make_unique<DibChannel>(*s, shared.get()));
  }
  p::HDRAWDIB drawDib = p::DrawDibOpen();
  int c = 0;
  for (auto _ : state) {
    DibChannel& dib = *dibs[static_cast<size_t>(c)];
    if (stage == Stage::kConvert) {
      const v::PictureView view = ViewOf(pictures[static_cast<size_t>(c)]->picture);
      uint8_t* planes[4] = {dib.buffer, nullptr, nullptr, nullptr};
      int strides[4] = {static_cast<int>(dib.rowBytes), 0, 0, 0};
      sws_scale(dib.scaler, view.planes, view.strides, 0, s->height, planes, strides);
    } else if (stage == Stage::kLayout) {
      // The renderer turns a DIB over only for scaled pictures; unscaled ones are converted
      // bottom-up. This is what the turn costs.
      uint8_t* buffer = dib.buffer;
      for (int32_t top = 0, bottom = s->height - 1; top < bottom; ++top, --bottom) {
        uint8_t* a = buffer + static_cast<size_t>(top) * dib.rowBytes;
        uint8_t* b = buffer + static_cast<size_t>(bottom) * dib.rowBytes;
        std::memcpy(dib.scratch.get(), a, dib.rowBytes);
        std::memcpy(a, b, dib.rowBytes);
        std::memcpy(b, dib.scratch.get(), dib.rowBytes);
      }
    } else {
      p::HWND window = screen.windows[static_cast<size_t>(c)];
      p::HDC dc = p::GetDC(window);
      p::DrawDibDraw(drawDib, dc, 0, 0, s->width, s->height, &dib.header, dib.buffer, 0, 0,
                     s->width, s->height, p::DDF_SAME_HDC);
      p::ReleaseDC(window, dc);
    }
    benchmark::ClobberMemory();
    c = (c + 1) % channels;
  }
  p::DrawDibClose(drawDib);
  state.SetItemsProcessed(state.iterations());
}

// The renderer's whole draw for render kind 18 (DrawDib, 24-bit DIB).
void Draw(benchmark::State& state, const Stream* s, int channels) {
  Screen screen(*s, channels);
  auto pictures = DecodedPictures(*s, channels);
  v::VideoRenderer renderer;
  renderer.Start(3);
  if (renderer.state().renderKind != 18) return state.SkipWithError("not render kind 18");
  std::vector<v::PictureView> views;
  for (int c = 0; c < channels; ++c) {
    if (!pictures[static_cast<size_t>(c)]->ok) return state.SkipWithError("no picture");
    renderer.OpenChannel(c, s->width, s->height);
    renderer.SetWindow(c, screen.windows[static_cast<size_t>(c)], nullptr);
    views.push_back(ViewOf(pictures[static_cast<size_t>(c)]->picture));
  }
  int c = 0;
  for (auto _ : state) {
    renderer.Draw(views[static_cast<size_t>(c)], c);
    c = (c + 1) % channels;
  }
  renderer.Stop();
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  for (const Stream& s : Streams()) {
    for (int channels : {1, 32}) {
      const std::string suffix = std::string("/") + s.name + "/channels:" + std::to_string(channels);
      benchmark::RegisterBenchmark(("Decode" + suffix).c_str(), Decode, &s, channels)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("Convert" + suffix).c_str(), DibStage, &s, channels,
                                   Stage::kConvert)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("BottomUpLayout" + suffix).c_str(), DibStage, &s, channels,
                                   Stage::kLayout)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("Blit" + suffix).c_str(), DibStage, &s, channels,
                                   Stage::kBlit)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("Draw" + suffix).c_str(), Draw, &s, channels)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!MakeStreams()) {
    std::fprintf(stderr, "bench_playback_stages: ffmpeg could not make the streams\n");
    return 1;
  }
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
