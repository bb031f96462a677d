// Decoding speed, single thread, frames per second: our decoder with each kernel set and
// libavcodec's native mpeg4 decoder, fed the same access units. The streams are made with
// ffmpeg when the program starts: testsrc2 (flat areas, many not-coded macroblocks) and
// mandelbrot (fine detail everywhere, so most of the time goes to coefficients).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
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

// The console table as usual, then per stream each kernel set's speed against
// libavcodec's from the same run (medians when repetitions were asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, as the default reporter does.
  explicit RatioReporter(std::string processor)
      : ConsoleReporter(isatty(fileno(stdout)) ? OO_Color : OO_None),
        processor_(std::move(processor)) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.function_name;
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      Entry& entry = times_[name.substr(slash + 1)][name.substr(0, slash)];
      if (median || !entry.median) entry = Entry{run.GetAdjustedRealTime(), median};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSpeed against libavcodec (its time / ours), %s:\n", processor_.c_str());
    for (const auto& [stream, decoders] : times_) {
      const auto reference = decoders.find("libavcodec");
      if (reference == decoders.end()) continue;
      std::printf("  %-20s", stream.c_str());
      for (const auto& [decoder, entry] : decoders) {
        if (decoder == "libavcodec" || entry.time <= 0) continue;
        std::printf("  %s %.2fx", decoder.c_str(), reference->second.time / entry.time);
      }
      std::printf("\n");
    }
  }

 private:
  struct Entry {
    double time = 0;
    bool median = false;
  };
  std::string processor_;
  std::map<std::string, std::map<std::string, Entry>> times_;  // stream, decoder
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string processor = ProcessorModel();
  benchmark::AddCustomContext("processor", processor);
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
  RatioReporter reporter(processor);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
