// Decoding speed, single thread, frames per second: our decoder with each kernel set and
// libavcodec's native mpeg4 decoder, fed the same access units. The streams are made with
// ffmpeg when the program starts: testsrc2 (flat areas, many not-coded macroblocks) and
// mandelbrot (fine detail everywhere, so most of the time goes to coefficients).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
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

// One pass over a stream's access units with our decoder and one kernel set, the
// decoder opened once (the Google Benchmark loop and the paired passes share it).
class OursRunner {
 public:
  OursRunner(const BenchStream* s, uint32_t mask) : s_(s), mask_(mask) {
    DecoderGlobalInit();
    handle_.width = s->width;
    handle_.height = s->height;
    open_ = DecoderOpen(&handle_) == 0;
    if (open_) PictureAlloc(&picture_, 0, s->width, s->height);
  }
  ~OursRunner() {
    if (!open_) return;
    PictureFree(&picture_);
    DecoderClose(&handle_);
  }
  OursRunner(const OursRunner&) = delete;
  OursRunner& operator=(const OursRunner&) = delete;
  bool ok() const { return open_; }
  // Frames decoded.
  int64_t Pass() {
    DspInit(mask_);
    int64_t frames = 0;
    for (const AccessUnit& unit : s_->units) {
      uint32_t used = 0;
      const int result = DecoderDecode(&handle_, &picture_, &used, s_->data.data() + unit.offset,
                                       static_cast<uint32_t>(unit.size));
      benchmark::DoNotOptimize(result);
      ++frames;
    }
    benchmark::ClobberMemory();
    return frames;
  }

 private:
  const BenchStream* s_;
  uint32_t mask_;
  DecoderHandle handle_{};
  Picture picture_{};
  bool open_ = false;
};

class LibavcodecRunner {
 public:
  explicit LibavcodecRunner(const BenchStream* s) : s_(s) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (context_ == nullptr) return;
    context_->thread_count = 1;
    context_->width = s->width;
    context_->height = s->height;
    if (avcodec_open2(context_, codec, nullptr) < 0) return;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    open_ = packet_ != nullptr && frame_ != nullptr;
  }
  ~LibavcodecRunner() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  LibavcodecRunner(const LibavcodecRunner&) = delete;
  LibavcodecRunner& operator=(const LibavcodecRunner&) = delete;
  bool ok() const { return open_; }
  int64_t Pass() {
    int64_t frames = 0;
    for (const AccessUnit& unit : s_->units) {
      packet_->data = const_cast<uint8_t*>(s_->data.data() + unit.offset);
      packet_->size = static_cast<int>(unit.size);
      if (avcodec_send_packet(context_, packet_) == 0) {
        while (avcodec_receive_frame(context_, frame_) == 0) ++frames;
      }
    }
    benchmark::ClobberMemory();
    return frames;
  }
  // The frames still held for output (counted with the passes that fed them).
  int64_t Drain() {
    int64_t frames = 0;
    avcodec_send_packet(context_, nullptr);
    while (avcodec_receive_frame(context_, frame_) == 0) ++frames;
    return frames;
  }

 private:
  const BenchStream* s_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool open_ = false;
};

void OursBench(benchmark::State& state, const BenchStream* s, uint32_t mask) {
  OursRunner runner(s, mask);
  if (!runner.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) frames += runner.Pass();
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  DspInit(0);
}

void LibavcodecBench(benchmark::State& state, const BenchStream* s) {
  LibavcodecRunner runner(s);
  if (!runner.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) frames += runner.Pass();
  frames += runner.Drain();
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

const BenchStream* StreamNamed(const std::string& name) {
  for (const BenchStream& s : Streams()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

uint32_t MaskOf(const std::string& decoder) {
  if (decoder == "strova_plain") return kDspMaskPlain;
  if (decoder == "strova_sse2") return kDspMaskSse2;
  if (decoder == "strova_avx2") return kDspMaskAvx2;
  return 0;
}

template <typename Runner>
double PassSeconds(Runner& runner) {
  const auto begin = std::chrono::steady_clock::now();
  runner.Pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// libavcodec's time over ours from `pairs` passes of each taken in turn (which side goes
// first alternates), each side's fastest pass: both sides sample the same stretch of time,
// so a slow spell of the machine no longer falls on one side's whole run, and the fastest
// pass is the one least disturbed by it.
double PairedRatio(const BenchStream* s, uint32_t mask, int pairs) {
  OursRunner ours(s, mask);
  LibavcodecRunner reference(s);
  if (!ours.ok() || !reference.ok() || pairs <= 0) return 0;
  ours.Pass();  // warm both: tables, caches, reference pictures
  reference.Pass();
  double fastest_ours = 0, fastest_reference = 0;
  for (int i = 0; i < pairs; ++i) {
    double ours_time, reference_time;
    if (i % 2 == 0) {
      ours_time = PassSeconds(ours);
      reference_time = PassSeconds(reference);
    } else {
      reference_time = PassSeconds(reference);
      ours_time = PassSeconds(ours);
    }
    if (i == 0 || ours_time < fastest_ours) fastest_ours = ours_time;
    if (i == 0 || reference_time < fastest_reference) fastest_reference = reference_time;
  }
  DspInit(0);
  return fastest_ours > 0 ? fastest_reference / fastest_ours : 0;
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

// The console table as usual, then per stream each kernel set that ran against
// libavcodec, measured again in paired passes (see PairedRatio).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, as the default reporter does.
  RatioReporter(std::string processor, int pairs)
      : ConsoleReporter(isatty(fileno(stdout)) ? OO_Color : OO_None),
        processor_(std::move(processor)),
        pairs_(pairs) {}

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
    std::printf("\nSpeed against libavcodec (its time / ours, fastest of %d interleaved passes), %s:\n",
                pairs_, processor_.c_str());
    for (const auto& [stream, decoders] : times_) {
      const BenchStream* s = StreamNamed(stream);
      if (s == nullptr || decoders.find("libavcodec") == decoders.end()) continue;
      std::printf("  %-20s", stream.c_str());
      for (const auto& [decoder, entry] : decoders) {
        const uint32_t mask = MaskOf(decoder);
        if (mask == 0) continue;
        const double ratio = PairedRatio(s, mask, pairs_);
        if (ratio > 0) std::printf("  %s %.2fx", decoder.c_str(), ratio);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

 private:
  struct Entry {
    double time = 0;
    bool median = false;
  };
  std::string processor_;
  int pairs_;
  std::map<std::string, std::map<std::string, Entry>> times_;  // stream, decoder
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // --pairs=N: paired passes behind each closing ratio (15 unless given).
  int pairs = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::atoi(argv[i] + 8);
  }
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
  RatioReporter reporter(processor, pairs);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
