// A P-VOP's output leaves alone the macroblocks of the caller's picture whose output has
// not changed: every output picture stays byte for byte what a decoder that writes the whole
// picture every time makes, on hand-built sequences whose quantiser crosses the filter's
// rules, ffmpeg streams (CIF and D1, four vectors, frequent I-VOPs, quantiser changes) whole
// and damaged, and callers that reopen, alternate two pictures or write into theirs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "decoder/access_units.h"
#include "decoder/decoder.h"
#include "reference_streams.h"
#include "stream_builder.h"

namespace strova::decoder::testing {
namespace {

struct Playback {
  int reopen_at = -1;  // unit before which both decoders are closed and opened again
  bool alternate_pictures = false;  // the caller decodes into two pictures by turns
  int scribble_every = 0;  // the caller writes into its picture before every n-th unit
  bool into_handle_picture = false;  // the output goes into the buffer the handle shows
};

class ChannelDecoder {
 public:
  // keep: kKeepNothing, kKeepWhenMostUnchanged (as opened) or kKeepAnyUnchanged.
  ChannelDecoder(int width, int height, int32_t keep) : keep_(keep) {
    DecoderGlobalInit();
    handle_.width = width;
    handle_.height = height;
    PictureAlloc(&pictures_[0], 0, width, height);
    PictureAlloc(&pictures_[1], 0, width, height);
    Reopen();
  }
  ~ChannelDecoder() {
    DecoderClose(&handle_);
    PictureFree(&pictures_[0]);
    PictureFree(&pictures_[1]);
  }
  ChannelDecoder(const ChannelDecoder&) = delete;
  ChannelDecoder& operator=(const ChannelDecoder&) = delete;

  void Reopen() {
    if (handle_.instance != nullptr) skipped_ += skipped();
    DecoderClose(&handle_);
    open_result_ = DecoderOpen(&handle_);
    if (open_result_ == 0) handle_.instance->state->unchanged.keep_unchanged = keep_;
  }
  int open_result() const { return open_result_; }

  int Decode(const std::vector<uint8_t>& unit, int picture, bool into_handle_picture) {
    used_ = 0;
    output_ = into_handle_picture ? &handle_.picture : &pictures_[picture];
    return DecoderDecode(&handle_, output_, &used_, unit.data(),
                         static_cast<uint32_t>(unit.size()));
  }
  // As a caller that draws over its picture: the decoder is told.
  void Scribble(int picture, uint8_t value) {
    Picture& p = pictures_[picture];
    std::memset(p.planes[0] + p.width * (p.height / 3), value, size_t(p.width) * 5);
    std::memset(p.planes[2], value, size_t(p.width / 2) * 3);
    DecoderForgetOutput(&handle_);
  }
  uint32_t used() const { return used_; }
  uint64_t skipped() const {
    return handle_.instance == nullptr ? 0 : handle_.instance->state->unchanged.skipped_macroblocks;
  }
  uint64_t total_skipped() const { return skipped_ + skipped(); }

  std::vector<uint8_t> Output() const {
    return PictureBytes(output_->planes, output_->width, output_->height);
  }

 private:
  int32_t keep_;
  DecoderHandle handle_{};
  Picture pictures_[2]{};
  Picture* output_ = &pictures_[0];
  int open_result_ = 0;
  uint32_t used_ = 0;
  uint64_t skipped_ = 0;
};

// Decodes the units with and without leaving macroblocks alone, side by side, comparing
// every output picture; returns the macroblocks left alone. The keeping decoder leaves
// alone whatever it can, unless `keep` says otherwise.
uint64_t ExpectSameAsWritingEverything(const Units& units, int width, int height,
                                       const Playback& playback = Playback{},
                                       int32_t keep = kKeepAnyUnchanged) {
  ChannelDecoder keeping(width, height, keep);
  ChannelDecoder writing(width, height, kKeepNothing);
  EXPECT_EQ(keeping.open_result(), 0);
  EXPECT_EQ(writing.open_result(), 0);
  if (keeping.open_result() != 0 || writing.open_result() != 0) return 0;
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    if (int(i) == playback.reopen_at) {
      keeping.Reopen();
      writing.Reopen();
    }
    const int picture = playback.alternate_pictures ? int(i % 2) : 0;
    if (playback.scribble_every > 0 && i > 0 && i % size_t(playback.scribble_every) == 0) {
      keeping.Scribble(picture, uint8_t(i * 37));
      writing.Scribble(picture, uint8_t(i * 37));
    }
    const int result = keeping.Decode(units[i], picture, playback.into_handle_picture);
    EXPECT_EQ(result, writing.Decode(units[i], picture, playback.into_handle_picture));
    EXPECT_EQ(keeping.used(), writing.used());
    if (result == kVopI || result == kVopP) {
      EXPECT_TRUE(keeping.Output() == writing.Output()) << "output picture differs";
    }
    EXPECT_EQ(writing.skipped(), 0u);
    if (::testing::Test::HasFailure()) return 0;
  }
  return keeping.total_skipped();
}

// A copy of the stream whose P-VOP headers carry the quantisers of `pattern` in turn (the
// macroblocks are then dequantised with them: a different picture, but the same for both
// decoders). ffmpeg's 25 frames a second take five bits of time increment; every header
// found must hold `original`, which checks the place.
Units WithPQuantisers(const Units& units, const std::vector<int>& pattern, int original) {
  constexpr int time_bits = 5;
  Units copy = units;
  size_t next = 0;
  for (std::vector<uint8_t>& unit : copy) {
    for (size_t i = 0; i + 8 < unit.size(); ++i) {
      if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1 || unit[i + 3] != 0xB6) continue;
      size_t bit = (i + 4) * 8;
      auto at = [&](size_t b) { return (unit[b >> 3] >> (7 - (b & 7))) & 1; };
      const int type = at(bit) * 2 + at(bit + 1);
      bit += 2;
      while (bit < unit.size() * 8 && at(bit)) ++bit;
      bit += 1 + 1 + time_bits + 1;
      if (bit + 10 >= unit.size() * 8 || type != 1 || at(bit) == 0) break;
      bit += 1 + 1 + 3;  // vop_coded, rounding type, intra_dc_vlc_thr
      int found = 0;
      for (int k = 0; k < 5; ++k) found = found * 2 + at(bit + size_t(k));
      EXPECT_EQ(found, original);
      const int quantiser = pattern[next++ % pattern.size()];
      for (int k = 0; k < 5; ++k, ++bit) {
        const auto mask = static_cast<uint8_t>(0x80 >> (bit & 7));
        if ((quantiser >> (4 - k)) & 1) {
          unit[bit >> 3] |= mask;
        } else {
          unit[bit >> 3] &= static_cast<uint8_t>(~mask);
        }
      }
      break;
    }
  }
  return copy;
}

// 3 x 2 macroblocks: an I-VOP with a step between the first two macroblocks, then P-VOPs at
// the quantisers given, all macroblocks not coded except, in the marked ones, one intra
// macroblock. The filter's rules change with the quantiser while the decoded picture does
// not: only the rule tells the outputs apart.
Units StillAtQuantisers(const std::vector<int>& quantisers, bool net_encode) {
  Units units;
  BitWriter i;
  WriteVol(i);
  if (net_encode) {
    i.StartCode(0xB2);
    i.Text("-net_encode_enable");
  }
  WriteFlatIntraVop(i, 6, 12, 8, 3);
  units.push_back(i.bytes());
  for (size_t n = 0; n < quantisers.size(); ++n) {
    BitWriter p;
    VopFields vop;
    vop.type = 1;
    vop.quantiser = quantisers[n];
    WriteVopHeader(p, vop);
    const int intra = n % 4 == 1 ? int(n / 4 % 6) : -1;
    for (int k = 0; k < 6; ++k) {
      if (k != intra) {
        p.Put(1, 1);
        continue;
      }
      const int dc[6] = {9 - int(n), 0, 0, 0, 2, -2};
      WriteFlatIntraMacroblockInP(p, dc);
    }
    p.Align();
    units.push_back(p.bytes());
  }
  return units;
}

TEST(UnchangedOutput, HandBuiltQuantiserChangesWriteWhatTheRuleChanges) {
  // 15 and 16 share a strength (beta 15, tc 9); 4 and 5 cross from copy to filter.
  const std::vector<int> kQuantisers = {8, 8, 8, 4, 4, 4, 5, 5, 8, 8, 5, 5,
                                        16, 15, 15, 17, 3, 3, 31, 31, 8, 8};
  const struct {
    const char* name;
    bool net_encode;
    Playback playback;
  } kCases[] = {
      {"one picture", false, {}},
      {"net encode: P-VOPs are no reference", true, {}},
      {"reopened halfway", false, {9, false, 0, false}},
      {"two pictures by turns", false, {-1, true, 0, false}},
      {"caller writes into its picture", false, {-1, false, 3, false}},
      {"output into the handle's picture", false, {-1, false, 0, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Units units = StillAtQuantisers(kQuantisers, c.net_encode);
    const uint64_t skipped = ExpectSameAsWritingEverything(units, 48, 32, c.playback);
    if (c.playback.alternate_pictures || c.playback.into_handle_picture) {
      EXPECT_EQ(skipped, 0u);
    } else {
      EXPECT_GT(skipped, 0u);
    }
  }
}

class UnchangedOutputStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FfmpegAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
    char pattern[] = "/tmp/strova_unchanged_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  Units Make(const char* name, const std::string& source, int frames, const char* options) {
    const std::string path = directory_ + "/" + name + ".m4v";
    EXPECT_TRUE(RunFfmpeg("-f lavfi -i \"" + source + "\" -frames:v " + std::to_string(frames) +
                          " -c:v mpeg4 -threads 1 -flags +bitexact -bf 0 " + options +
                          " -f m4v " + path));
    Units units = Split(ReadFile(path));
    EXPECT_EQ(units.size(), size_t(frames));
    return units;
  }
  static std::string Testsrc2(int width, int height) {
    return "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
           ":rate=25";
  }
  std::string directory_;
};

TEST_F(UnchangedOutputStreams, CifAsRecordedWholeDamagedAndWithItsCallers) {
  const Units units = Make("cif_q5_g12", Testsrc2(352, 288), 40, "-g 12 -qscale:v 5");
  ASSERT_EQ(units.size(), 40u);
  EXPECT_GT(ExpectSameAsWritingEverything(units, 352, 288), 0u);
  EXPECT_GT(ExpectSameAsWritingEverything(Damaged(units), 352, 288), 0u);
  EXPECT_GT(ExpectSameAsWritingEverything(units, 352, 288, {17, false, 0, false}), 0u);
  EXPECT_EQ(ExpectSameAsWritingEverything(units, 352, 288, {-1, true, 0, false}), 0u);
  EXPECT_GT(ExpectSameAsWritingEverything(Damaged(units), 352, 288, {-1, false, 4, false}), 0u);
  EXPECT_EQ(ExpectSameAsWritingEverything(units, 352, 288, {-1, false, 0, true}), 0u);
  // As opened: only pictures of which at least half is left alone.
  ExpectSameAsWritingEverything(units, 352, 288, {}, kKeepWhenMostUnchanged);
  ExpectSameAsWritingEverything(Damaged(units), 352, 288, {}, kKeepWhenMostUnchanged);
}

TEST_F(UnchangedOutputStreams, QuantiserChangesBetweenVops) {
  const Units units = Make("cif_q5_g12", Testsrc2(352, 288), 30, "-g 12 -qscale:v 5");
  ASSERT_EQ(units.size(), 30u);
  const std::vector<int> kPatterns[] = {{4, 5}, {4, 4, 5, 5}, {5, 8}, {8, 5, 5}, {5, 6, 7, 6},
                                        {16, 15}, {3, 12, 4}};
  for (const auto& pattern : kPatterns) {
    SCOPED_TRACE("pattern starting " + std::to_string(pattern[0]) + "," +
                 std::to_string(pattern[1]));
    const Units changed = WithPQuantisers(units, pattern, 5);
    ASSERT_NE(changed, units);
    ExpectSameAsWritingEverything(changed, 352, 288);
    ExpectSameAsWritingEverything(Damaged(changed), 352, 288);
  }
  // Rate control between bounds: the encoder's own quantiser changes.
  const Units ranged = Make("cif_rate", Testsrc2(352, 288), 40,
                            "-g 12 -b:v 250k -qmin 3 -qmax 9");
  ASSERT_EQ(ranged.size(), 40u);
  EXPECT_GT(ExpectSameAsWritingEverything(ranged, 352, 288), 0u);
}

TEST_F(UnchangedOutputStreams, FrequentIntraVopsFourVectorsAndD1) {
  const Units frequent = Make("qcif_q6_g3", Testsrc2(176, 144), 30, "-g 3 -qscale:v 6");
  ASSERT_EQ(frequent.size(), 30u);
  ExpectSameAsWritingEverything(frequent, 176, 144);
  ExpectSameAsWritingEverything(Damaged(frequent), 176, 144);
  // A still background with a moving picture over it, four vectors, one I-VOP.
  for (const char* quantiser : {"3", "6"}) {
    SCOPED_TRACE(std::string("mv4 q") + quantiser);
    const Units mv4 = Make("cif_mv4",
                           "testsrc=size=352x288:rate=25,trim=end_frame=1,loop=-1:1[bg];"
                           "testsrc2=size=176x144:rate=25[fg];[bg][fg]overlay=x='40+3*n':y='60+n'",
                           30, (std::string("-flags +mv4+bitexact -g 250 -qscale:v ") + quantiser)
                                   .c_str());
    ASSERT_EQ(mv4.size(), 30u);
    EXPECT_GT(ExpectSameAsWritingEverything(mv4, 352, 288), 0u);
    EXPECT_GT(ExpectSameAsWritingEverything(Damaged(mv4), 352, 288), 0u);
  }
  const Units d1 = Make("d1_q5_g12", Testsrc2(720, 576), 16, "-g 12 -qscale:v 5");
  ASSERT_EQ(d1.size(), 16u);
  EXPECT_GT(ExpectSameAsWritingEverything(d1, 720, 576), 0u);
  EXPECT_GT(ExpectSameAsWritingEverything(Damaged(d1), 720, 576), 0u);
  EXPECT_GT(ExpectSameAsWritingEverything(d1, 720, 576, {}, kKeepWhenMostUnchanged), 0u);
}

}  // namespace
}  // namespace strova::decoder::testing
