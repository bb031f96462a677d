// Decoding speed, single thread, frames per second: our decoder with each kernel set and
// libavcodec's native mpeg4 decoder, fed the same access units. The streams are made with
// ffmpeg when the program starts: testsrc2 (flat areas, many not-coded macroblocks) and
// mandelbrot (fine detail everywhere, so most of the time goes to coefficients).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "decoder/access_units.h"
#include "decoder/decoder.h"
#include "decoder/dsp/dsp_table.h"

namespace {

using namespace strova::decoder;

struct BenchStream {
  std::string name;
  int width;
  int height;
  int qscale;
  bool mv4;
  std::vector<uint8_t> data;
  std::vector<AccessUnit> units;
};

std::vector<BenchStream>& Streams() {
  static std::vector<BenchStream> streams;
  return streams;
}

bool MakeStreams() {
  char pattern[] = "/tmp/strova_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  const std::string directory = pattern;
  const struct {
    const char* label;
    int width;
    int height;
  } kSizes[] = {{"cif", 352, 288}, {"d1", 704, 576}};
  const struct {
    const char* prefix;
    const char* source;
  } kSources[] = {{"", "testsrc2"}, {"mandel_", "mandelbrot"}};
  for (const auto& source : kSources) {
    for (const auto& size : kSizes) {
      for (int q : {4, 10}) {
        for (bool mv4 : {false, true}) {
          BenchStream s;
          s.name = std::string(source.prefix) + size.label + "_q" + std::to_string(q) +
                   (mv4 ? "_mv4" : "");
          s.width = size.width;
          s.height = size.height;
          s.qscale = q;
          s.mv4 = mv4;
          const std::string path = directory + "/" + s.name + ".m4v";
          const std::string command =
              "ffmpeg -nostdin -y -loglevel error -f lavfi -i " + std::string(source.source) +
              "=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
              ":rate=25 -frames:v 100 -c:v mpeg4 -threads 1 -flags " +
              (mv4 ? "+mv4+bitexact" : "+bitexact") + " -bf 0 -g 12 -qscale:v " +
              std::to_string(q) + " -f m4v " + path;
          if (std::system(command.c_str()) != 0) return false;
          std::ifstream in(path, std::ios::binary);
          s.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          // Room for libavcodec's read-ahead after the last unit.
          s.data.resize(s.data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
          s.units = SplitAccessUnits(s.data.data(), s.data.size() - AV_INPUT_BUFFER_PADDING_SIZE);
          Streams().push_back(std::move(s));
        }
      }
    }
  }
  std::filesystem::remove_all(directory);
  return true;
}

void OursBench(benchmark::State& state, const BenchStream* s, uint32_t mask) {
  DecoderGlobalInit();
  DspInit(mask);
  DecoderHandle handle{};
  handle.width = s->width;
  handle.height = s->height;
  if (DecoderOpen(&handle) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  Picture picture{};
  PictureAlloc(&picture, 0, s->width, s->height);
  int64_t frames = 0;
  for (auto _ : state) {
    for (const AccessUnit& unit : s->units) {
      uint32_t used = 0;
      const int result = DecoderDecode(&handle, &picture, &used, s->data.data() + unit.offset,
                                       static_cast<uint32_t>(unit.size));
      benchmark::DoNotOptimize(result);
      ++frames;
    }
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  PictureFree(&picture);
  DecoderClose(&handle);
  DspInit(0);
}

void LibavcodecBench(benchmark::State& state, const BenchStream* s) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (context == nullptr) {
    state.SkipWithError("no mpeg4 decoder");
    return;
  }
  context->thread_count = 1;
  context->width = s->width;
  context->height = s->height;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    state.SkipWithError("open failed");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t frames = 0;
  for (auto _ : state) {
    for (const AccessUnit& unit : s->units) {
      packet->data = const_cast<uint8_t*>(s->data.data() + unit.offset);
      packet->size = static_cast<int>(unit.size);
      if (avcodec_send_packet(context, packet) == 0) {
        while (avcodec_receive_frame(context, frame) == 0) ++frames;
      }
    }
    benchmark::ClobberMemory();
  }
  avcodec_send_packet(context, nullptr);
  while (avcodec_receive_frame(context, frame) == 0) ++frames;
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

// Every table names the processor: the ratios differ between processor kinds.
std::string ProcessorModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos && colon + 2 <= line.size()) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("processor", ProcessorModel());
  benchmark::AddCustomContext(
      "detected_kernels",
      CpuDetect() & kCpuAvx2 ? "avx2" : (CpuDetect() & kCpuSse2 ? "sse2" : "plain"));
  if (!MakeStreams()) {
    std::fprintf(stderr, "bench_decoder: ffmpeg could not make the streams\n");
    return 1;
  }
  for (const BenchStream& s : Streams()) {
    benchmark::RegisterBenchmark(("libavcodec/" + s.name).c_str(), LibavcodecBench, &s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("strova_plain/" + s.name).c_str(), OursBench, &s, kDspMaskPlain)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("strova_sse2/" + s.name).c_str(), OursBench, &s, kDspMaskSse2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("strova_avx2/" + s.name).c_str(), OursBench, &s, kDspMaskAvx2)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
