// Our decode against ffmpeg's decode of the same streams (made with ffmpeg's native mpeg4
// encoder at test time) and against the source pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "decoder/dsp/dsp_table.h"
#include "decoder/result_codes.h"
#include "reference_streams.h"

namespace strova::decoder::testing {
namespace {

// A moving test pattern over a still, textured background: the encoder has no reason to
// point vectors outside the picture, where our decoder limits them and ffmpeg does not.
constexpr const char* kInsideMotion =
    "testsrc=size={W}x{H}:rate=25,trim=end_frame=1,loop=-1:1[bg];"
    "testsrc2=size={FW}x{FH}:rate=25[fg];[bg][fg]overlay=x='{X}+2*n':y='{Y}+n'";
// Motion up to the borders and beyond them.
constexpr const char* kFullMotion = "testsrc2=size={W}x{H}:rate=25";
constexpr const char* kZoom = "mandelbrot=size={W}x{H}:rate=25";

struct StreamSpec {
  const char* name;
  int width;
  int height;
  const char* source;
  int qscale;
  bool mv4;
  int gop;
  int frames;
  // Thresholds, set from measured values with a margin (see the comments at each use).
  double min_luma_vs_ffmpeg;
  double min_chroma_vs_ffmpeg;
  double min_luma_vs_source;
};

// Thresholds: the measured minimum minus about 3 dB. Where they sit well below identity the
// cause is named: vectors that ffmpeg's encoder points outside the picture, which this
// decoder limits to the coded area (the limited vector then also predicts the next ones),
// and the output filter at quantisers above 4 (ffmpeg's decoder has none).
const StreamSpec kStreams[] = {
    // A few outside vectors at the bottom border (measured 43.1 / 40.7 / 41.3 dB).
    {"qcif_q2_inside", 176, 144, kInsideMotion, 2, false, 12, 25, 40, 37, 38},
    // Measured 58.8 / 42.9 / 44.3 dB.
    {"qcif_q3_inside_mv4", 176, 144, kInsideMotion, 3, true, 12, 25, 55, 39, 41},
    // Long GOP: an outside vector's damage lasts (measured 40.2 / 38.5 / 37.5 dB).
    {"qcif_q4_inside_g250", 176, 144, kInsideMotion, 4, false, 250, 25, 37, 35, 34},
    // Filtered output (measured 43.0 / 40.5 / 35.6 dB).
    {"qcif_q8_inside_mv4", 176, 144, kInsideMotion, 8, true, 12, 25, 40, 37, 32},
    // Measured 54.6 / 64.0 / 25.6 dB.
    {"qcif_q31_inside", 176, 144, kInsideMotion, 31, false, 12, 25, 51, 60, 22},
    // Motion across the borders everywhere (measured 30.6 / 25.0 / 30.3 dB).
    {"qcif_q4_full", 176, 144, kFullMotion, 4, false, 12, 25, 27, 22, 27},
    // Measured 71.8 / 67.9 / 45.5 dB: only the inverse transform's rounding differs.
    {"cif_q4_inside_mv4", 352, 288, kInsideMotion, 4, true, 12, 25, 65, 62, 42},
    // Measured 38.8 / 34.8 / 34.9 dB.
    {"cif_q10_full", 352, 288, kFullMotion, 10, false, 250, 25, 35, 31, 31},
    // Measured 52.5 / 58.2 / 37.5 dB.
    {"cif_q6_zoom_mv4", 352, 288, kZoom, 6, true, 12, 25, 49, 55, 34},
    // Measured 75.1 / 70.5 / 47.8 dB.
    {"d1_q4_inside", 704, 576, kInsideMotion, 4, false, 12, 13, 70, 65, 44},
    // Measured 48.2 / 43.4 / 35.9 dB.
    {"d1_q16_full_mv4", 704, 576, kFullMotion, 16, true, 250, 13, 45, 40, 32},
};

std::string Replace(std::string text, const std::string& key, int value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) {
    text.replace(at, key.size(), std::to_string(value));
  }
  return text;
}

std::string SourceGraph(const StreamSpec& s) {
  std::string graph = s.source;
  graph = Replace(graph, "{FW}", s.width / 2);
  graph = Replace(graph, "{FH}", s.height / 2);
  graph = Replace(graph, "{X}", s.width / 8);
  graph = Replace(graph, "{Y}", s.height / 4);
  graph = Replace(graph, "{W}", s.width);
  graph = Replace(graph, "{H}", s.height);
  return graph;
}

struct PreparedStream {
  bool ok = false;
  std::vector<uint8_t> stream;  // rounding type cleared: both decoders predict alike
  YuvFrames ffmpeg;             // ffmpeg's decode of that copy
  YuvFrames source;
};

class FfmpegStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FfmpegAvailable()) return;
    char pattern[] = "/tmp/strova_decoder_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
  }
  static void TearDownTestSuite() {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
    prepared_.clear();
  }

  static const PreparedStream& Prepare(const StreamSpec& s) {
    PreparedStream& p = prepared_[s.name];
    if (p.ok || directory_.empty()) return p;
    const std::string base = directory_ + "/" + s.name;
    const std::string graph =
        "-f lavfi -i \"" + SourceGraph(s) + "\" -frames:v " + std::to_string(s.frames);
    const std::string flags = s.mv4 ? "+mv4+bitexact" : "+bitexact";
    if (!RunFfmpeg(graph + " -c:v mpeg4 -threads 1 -flags " + flags + " -bf 0 -g " +
                   std::to_string(s.gop) + " -qscale:v " + std::to_string(s.qscale) + " -f m4v " +
                   base + ".m4v")) {
      return p;
    }
    if (!RunFfmpeg(graph + " -f rawvideo -pix_fmt yuv420p " + base + "_source.yuv")) return p;
    p.stream = ClearRoundingType(ReadFile(base + ".m4v"));
    WriteFile(base + "_r0.m4v", p.stream);
    if (!RunFfmpeg("-threads 1 -i " + base + "_r0.m4v -f rawvideo -pix_fmt yuv420p " + base +
                   "_ffmpeg.yuv")) {
      return p;
    }
    p.ffmpeg = ReadYuv(base + "_ffmpeg.yuv", s.width, s.height);
    p.source = ReadYuv(base + "_source.yuv", s.width, s.height);
    p.ok = !p.ffmpeg.frames.empty();
    return p;
  }

  static std::string directory_;
  static std::map<std::string, PreparedStream> prepared_;
};

std::string FfmpegStreams::directory_;
std::map<std::string, PreparedStream> FfmpegStreams::prepared_;

TEST_F(FfmpegStreams, DecodesCloseToFfmpegAndToTheSource) {
  if (directory_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const StreamSpec& s : kStreams) {
    SCOPED_TRACE(s.name);
    const PreparedStream& p = Prepare(s);
    ASSERT_TRUE(p.ok) << "ffmpeg could not make the stream";
    const DecodedStream ours = DecodeStream(p.stream, s.width, s.height, 0);
    for (int r : ours.results) ASSERT_TRUE(r == 0 || r == 1) << r;
    ASSERT_EQ(ours.output.frames.size(), p.ffmpeg.frames.size());
    const PsnrSummary vs_ffmpeg = ComparePsnr(ours.unfiltered, p.ffmpeg);
    const PsnrSummary out_vs_ffmpeg = ComparePsnr(ours.output, p.ffmpeg);
    const PsnrSummary vs_source = ComparePsnr(ours.output, p.source);
    const PsnrSummary ffmpeg_vs_source = ComparePsnr(p.ffmpeg, p.source);
    std::printf(
        "%-22s %2zu frames | unfiltered vs ffmpeg Y %5.1f/%5.1f C %5.1f/%5.1f max %3d | "
        "output vs ffmpeg Y %5.1f/%5.1f C %5.1f/%5.1f | vs source Y %5.1f/%5.1f C %5.1f/%5.1f "
        "| ffmpeg vs source Y %5.1f/%5.1f\n",
        s.name, ours.output.frames.size(), vs_ffmpeg.luma_mean, vs_ffmpeg.luma_min,
        vs_ffmpeg.chroma_mean, vs_ffmpeg.chroma_min, vs_ffmpeg.max_difference,
        out_vs_ffmpeg.luma_mean, out_vs_ffmpeg.luma_min, out_vs_ffmpeg.chroma_mean,
        out_vs_ffmpeg.chroma_min, vs_source.luma_mean, vs_source.luma_min, vs_source.chroma_mean,
        vs_source.chroma_min, ffmpeg_vs_source.luma_mean, ffmpeg_vs_source.luma_min);
    // Where both rules agree (I-VOPs) only the inverse transform's rounding of exact
    // halves differs: at most a few levels.
    size_t frame = 0;
    for (int r : ours.results) {
      if (r == 0) {
        YuvFrames a{s.width, s.height, {ours.unfiltered.frames[frame]}};
        YuvFrames b{s.width, s.height, {p.ffmpeg.frames[frame]}};
        EXPECT_LE(ComparePsnr(a, b).max_difference, 3) << "I-VOP frame " << frame;
      }
      ++frame;
    }
    EXPECT_GE(vs_ffmpeg.luma_min, s.min_luma_vs_ffmpeg);
    EXPECT_GE(vs_ffmpeg.chroma_min, s.min_chroma_vs_ffmpeg);
    EXPECT_GE(vs_source.luma_min, s.min_luma_vs_source);
  }
}

TEST_F(FfmpegStreams, EveryKernelSetDecodesIdentically) {
  if (directory_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const char* name : {"qcif_q3_inside_mv4", "qcif_q8_inside_mv4", "cif_q10_full"}) {
    SCOPED_TRACE(name);
    const StreamSpec* spec = nullptr;
    for (const StreamSpec& s : kStreams) {
      if (std::string(s.name) == name) spec = &s;
    }
    ASSERT_NE(spec, nullptr);
    const PreparedStream& p = Prepare(*spec);
    ASSERT_TRUE(p.ok);
    const DecodedStream plain = DecodeStream(p.stream, spec->width, spec->height, kDspMaskPlain);
    for (uint32_t mask : {kDspMaskSse2, kDspMaskAvx2, 0u}) {
      const DecodedStream other = DecodeStream(p.stream, spec->width, spec->height, mask);
      EXPECT_EQ(other.output.frames, plain.output.frames) << "mask " << mask;
    }
  }
}

// Small streams checked in: decodable without ffmpeg; with it, compared with its decode.
TEST(CheckedInFixtures, DecodeAlikeWithEveryKernelSetAndCloseToFfmpeg) {
  const struct {
    const char* file;
    int width;
    int height;
    double min_luma;  // measured minimum minus about 3 dB
  } kFixtures[] = {
      {"qcif_q4_mv4.m4v", 176, 144, 50},  // measured 53.2 dB
      {"qcif120_q12.m4v", 176, 120, 40},  // measured 43.5 dB (borders)
  };
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    const std::string path = std::string(STROVA_DECODER_FIXTURES) + "/" + fixture.file;
    const std::vector<uint8_t> stream = ClearRoundingType(ReadFile(path));
    ASSERT_FALSE(stream.empty());
    const DecodedStream plain = DecodeStream(stream, fixture.width, fixture.height, kDspMaskPlain);
    ASSERT_EQ(plain.results.size(), 8u);
    for (int r : plain.results) EXPECT_TRUE(r == kVopI || r == kVopP) << r;
    for (uint32_t mask : {kDspMaskSse2, kDspMaskAvx2}) {
      EXPECT_EQ(DecodeStream(stream, fixture.width, fixture.height, mask).output.frames,
                plain.output.frames);
    }
    if (!FfmpegAvailable()) continue;
    char pattern[] = "/tmp/strova_fixture_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = std::string(pattern) + "/f";
    WriteFile(base + ".m4v", stream);
    ASSERT_TRUE(RunFfmpeg("-i " + base + ".m4v -f rawvideo -pix_fmt yuv420p " + base + ".yuv"));
    const PsnrSummary summary =
        ComparePsnr(plain.unfiltered, ReadYuv(base + ".yuv", fixture.width, fixture.height));
    std::filesystem::remove_all(pattern);
    std::printf("%s: unfiltered vs ffmpeg Y %.1f/%.1f C %.1f/%.1f\n", fixture.file,
                summary.luma_mean, summary.luma_min, summary.chroma_mean, summary.chroma_min);
    EXPECT_GE(summary.luma_min, fixture.min_luma);
  }
}

// Streams that ffmpeg can make but this decoder is not meant to follow.
TEST_F(FfmpegStreams, RefusedEncoderModesNeverDecode) {
  if (directory_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const struct {
    const char* name;
    const char* options;
  } kModes[] = {
      {"mpeg_quant", "-mpeg_quant 1"},
      {"interlaced", "-flags +ildct+bitexact"},
      {"aspect", "-aspect 16:9"},
      {"data_partitioning", "-data_partitioning 1"},
  };
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const std::string path = directory_ + "/refused_" + mode.name + ".m4v";
    ASSERT_TRUE(
        RunFfmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 6 -c:v mpeg4 "
                  "-threads 1 -flags +bitexact -bf 0 -g 12 -qscale:v 4 " +
                  std::string(mode.options) + " -f m4v " + path));
    const DecodedStream ours = DecodeStream(ReadFile(path), 176, 144, 0);
    ASSERT_FALSE(ours.results.empty());
    for (int r : ours.results) EXPECT_EQ(r, kNoVideoObjectLayer);
  }
}

TEST_F(FfmpegStreams, AcPredictionIsPassedOverSoSuchStreamsDecodeWrong) {
  if (directory_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string base = directory_ + "/aic";
  ASSERT_TRUE(
      RunFfmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 3 -c:v mpeg4 "
                "-threads 1 -flags +aic+bitexact -bf 0 -g 1 -qscale:v 3 -f m4v " +
                base + ".m4v"));
  ASSERT_TRUE(RunFfmpeg("-i " + base + ".m4v -f rawvideo -pix_fmt yuv420p " + base + ".yuv"));
  const DecodedStream ours = DecodeStream(ReadFile(base + ".m4v"), 176, 144, 0);
  for (int r : ours.results) ASSERT_EQ(r, kVopI);
  const PsnrSummary summary = ComparePsnr(ours.output, ReadYuv(base + ".yuv", 176, 144));
  std::printf("aic stream: Y %.1f / %.1f dB against ffmpeg\n", summary.luma_mean, summary.luma_min);
  EXPECT_LT(summary.luma_mean, 30.0);
}

// The coded area from user data after each VOL: a 176 x 144 I-VOP stream in a decoder
// opened at 352 x 288 fills the top-left corner only. ffmpeg decodes the copy without the
// user data (a size such as 0x120 would look like a start code to it).
TEST_F(FfmpegStreams, CodedAreaFromUserDataMatchesFfmpegInThatArea) {
  if (directory_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string base = directory_ + "/coded_area";
  ASSERT_TRUE(
      RunFfmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 4 -c:v mpeg4 "
                "-threads 1 -flags +bitexact -bf 0 -g 1 -qscale:v 3 -f m4v " +
                base + ".m4v"));
  ASSERT_TRUE(RunFfmpeg("-i " + base + ".m4v -f rawvideo -pix_fmt yuv420p " + base + ".yuv"));
  const std::vector<uint8_t> plain = ReadFile(base + ".m4v");
  std::vector<uint8_t> injected;
  const std::string options[] = {"-net_encode_enable", "-real_width", "-real_height"};
  for (size_t i = 0; i < plain.size(); ++i) {
    const bool vop = i + 3 < plain.size() && plain[i] == 0 && plain[i + 1] == 0 &&
                     plain[i + 2] == 1 && plain[i + 3] == 0xB6;
    if (vop) {
      // ffmpeg repeats the VOL before every I-VOP: the options follow it each time.
      const uint8_t start[] = {0, 0, 1, 0xB2};
      injected.insert(injected.end(), start, start + 4);
      for (int k = 0; k < 3; ++k) {
        injected.insert(injected.end(), options[k].begin(), options[k].end());
        injected.push_back(0);
        if (k == 0) continue;
        const uint32_t value = k == 1 ? 176 : 144;
        for (int shift = 24; shift >= 0; shift -= 8) injected.push_back(uint8_t(value >> shift));
      }
    }
    injected.push_back(plain[i]);
  }
  DecodedStream ours = DecodeStream(injected, 352, 288, 0);
  const YuvFrames reference = ReadYuv(base + ".yuv", 176, 144);
  ASSERT_EQ(ours.output.frames.size(), reference.frames.size());
  for (size_t f = 0; f < reference.frames.size(); ++f) {
    // Cut our 352 x 288 output down to the coded corner.
    std::vector<uint8_t> corner;
    const std::vector<uint8_t>& big = ours.output.frames[f];
    for (int y = 0; y < 144; ++y) corner.insert(corner.end(), &big[y * 352], &big[y * 352] + 176);
    for (int plane = 0; plane < 2; ++plane) {
      const size_t offset = 352 * 288 + plane * 176 * 144;
      for (int y = 0; y < 72; ++y) {
        corner.insert(corner.end(), &big[offset + y * 176], &big[offset + y * 176] + 88);
      }
    }
    YuvFrames a{176, 144, {corner}};
    YuvFrames b{176, 144, {reference.frames[f]}};
    EXPECT_LE(ComparePsnr(a, b).max_difference, 3) << f;
    EXPECT_EQ(big[352 * 200 + 300], 0) << "outside the coded area nothing is written";
  }
}

}  // namespace
}  // namespace strova::decoder::testing
