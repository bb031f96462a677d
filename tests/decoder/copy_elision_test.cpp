// Not-coded macroblocks whose bytes are already in place are not copied again: every
// output picture and both of the decoder's own buffers stay byte for byte what a decoder
// that copies every time makes, on hand-built sequences, the checked-in fixtures and ffmpeg
// streams with long static areas, also when VOPs are cut short, damaged or lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decoder/access_units.h"
#include "decoder/decoder.h"
#include "reference_streams.h"
#include "stream_builder.h"

namespace strova::decoder::testing {
namespace {

class ChannelDecoder {
 public:
  ChannelDecoder(int width, int height, bool elide) : elide_(elide) {
    DecoderGlobalInit();
    handle_.width = width;
    handle_.height = height;
    PictureAlloc(&picture_, 0, width, height);
    Reopen();
  }
  ~ChannelDecoder() {
    DecoderClose(&handle_);
    PictureFree(&picture_);
  }
  ChannelDecoder(const ChannelDecoder&) = delete;
  ChannelDecoder& operator=(const ChannelDecoder&) = delete;

  void Reopen() {
    DecoderClose(&handle_);
    open_result_ = DecoderOpen(&handle_);
    if (open_result_ == 0) handle_.instance->state->matching.elide_copies = elide_ ? 1 : 0;
  }
  int open_result() const { return open_result_; }

  // Into the caller's own picture, or into the one the handle shows (a decoder buffer).
  int Decode(const std::vector<uint8_t>& unit, bool into_handle_picture) {
    used_ = 0;
    output_ = into_handle_picture ? &handle_.picture : &picture_;
    return DecoderDecode(&handle_, output_, &used_, unit.data(),
                         static_cast<uint32_t>(unit.size()));
  }
  uint32_t used() const { return used_; }
  uint64_t elided() const { return handle_.instance->state->matching.elided_copies; }

  std::vector<uint8_t> Output() const {
    return PictureBytes(output_->planes, output_->width, output_->height);
  }
  // Both buffers whole: the padded macroblock rows and the spare rows around them.
  std::vector<uint8_t> Buffers() const {
    const DecoderState& state = *handle_.instance->state;
    std::vector<uint8_t> all;
    for (const Picture* p : {&state.current, &state.reference}) {
      for (int plane = 0; plane < 3; ++plane) {
        const int rows = state.macroblock_rows * (plane == 0 ? 16 : 8) + 4;
        const int stride = p->strides[plane];
        Append(p->planes[plane] - 2 * stride, size_t(stride) * rows, &all);
      }
    }
    return all;
  }

 private:
  static void Append(const uint8_t* data, size_t bytes, std::vector<uint8_t>* to) {
    to->insert(to->end(), data, data + bytes);
  }

  bool elide_;
  DecoderHandle handle_{};
  Picture picture_{};
  Picture* output_ = &picture_;
  int open_result_ = 0;
  uint32_t used_ = 0;
};

struct Playback {
  int reopen_at = -1;  // unit before which both decoders are closed and opened again
  bool into_handle_picture = false;
};

// Decodes the units with and without the elision side by side, comparing after each one;
// returns the copies left out.
uint64_t ExpectSameAsCopyingEveryTime(const Units& units, int width, int height,
                                      const Playback& playback = Playback{}) {
  ChannelDecoder eliding(width, height, true);
  ChannelDecoder copying(width, height, false);
  EXPECT_EQ(eliding.open_result(), 0);
  EXPECT_EQ(copying.open_result(), 0);
  if (eliding.open_result() != 0 || copying.open_result() != 0) return 0;
  uint64_t elided = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    if (int(i) == playback.reopen_at) {
      elided += eliding.elided();
      eliding.Reopen();
      copying.Reopen();
    }
    const int result = eliding.Decode(units[i], playback.into_handle_picture);
    EXPECT_EQ(result, copying.Decode(units[i], playback.into_handle_picture));
    EXPECT_EQ(eliding.used(), copying.used());
    if (result == kVopI || result == kVopP) {
      EXPECT_TRUE(eliding.Output() == copying.Output()) << "output picture differs";
    }
    EXPECT_TRUE(eliding.Buffers() == copying.Buffers()) << "decoder buffers differ";
    EXPECT_EQ(copying.elided(), 0u);
    if (::testing::Test::HasFailure()) return 0;
  }
  return elided + eliding.elided();
}

void AppendUnit(Units* units, const BitWriter& w) { units->push_back(w.bytes()); }

// Three macroblocks in a row (48 x 16), a flat I-VOP at the start.
Units IntraThenStill(int quantiser, bool net_encode) {
  Units units;
  BitWriter i;
  WriteVol(i);
  if (net_encode) {
    i.StartCode(0xB2);
    i.Text("-net_encode_enable");
  }
  WriteFlatIntraVop(i, 3, 12, quantiser);
  AppendUnit(&units, i);
  // A P-VOP writing macroblock `intra` itself (the others not coded), then still ones.
  auto p_with_intra = [&](int intra, int differential) {
    BitWriter p;
    VopFields vop;
    vop.type = 1;
    vop.quantiser = quantiser;
    WriteVopHeader(p, vop);
    for (int k = 0; k < 3; ++k) {
      if (k != intra) {
        p.Put(1, 1);
        continue;
      }
      const int dc[6] = {differential, 0, 0, 0, differential / 2, -differential / 2};
      WriteFlatIntraMacroblockInP(p, dc);
    }
    p.Align();
    AppendUnit(&units, p);
  };
  auto still = [&] {
    BitWriter p;
    WriteSkippedInterVop(p, 3, quantiser);
    AppendUnit(&units, p);
  };
  p_with_intra(0, 20);
  still();
  still();
  still();
  p_with_intra(2, -16);
  still();
  p_with_intra(1, 9);
  still();
  still();
  // A P-VOP whose data ends after its header: nothing in it is written.
  BitWriter header_only;
  VopFields vop;
  vop.type = 1;
  vop.quantiser = quantiser;
  WriteVopHeader(header_only, vop);
  header_only.Align();
  AppendUnit(&units, header_only);
  still();
  still();
  return units;
}

TEST(CopyElision, HandBuiltSequencesDecodeAsWhenEveryCopyIsMade) {
  const struct {
    const char* name;
    int quantiser;
    bool net_encode;
    Playback playback;
    bool elides;
  } kCases[] = {
      {"copied output", 4, false, {}, true},
      {"filtered output", 8, false, {}, true},
      {"net encode: P-VOPs are no reference", 4, true, {}, true},
      {"reopened halfway", 4, false, {6, false}, true},
      // The handle shows one of the decoder's buffers: writing the output there changes it,
      // so nothing is left out after that.
      {"output into the handle's picture", 8, false, {-1, true}, false},
      {"copied output into the handle's picture", 4, false, {-1, true}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Units units = IntraThenStill(c.quantiser, c.net_encode);
    const uint64_t elided = ExpectSameAsCopyingEveryTime(units, 48, 16, c.playback);
    if (c.elides) {
      EXPECT_GT(elided, 0u);
    }
  }
}

// Two I-VOPs' coded areas: 32 x 16 of 64 x 32, then all of it, still P-VOPs after each.
TEST(CopyElision, ChangesOfTheCodedAreaDecodeAsWhenEveryCopyIsMade) {
  Units units;
  for (const bool small : {true, false, true}) {
    BitWriter i;
    WriteVol(i);
    if (small) {
      i.StartCode(0xB2);
      i.Text("-net_encode_enable");
      i.Text("-real_width");
      i.Put(32, 32);
      i.Text("-real_height");
      i.Put(16, 32);
    }
    WriteFlatIntraVop(i, small ? 2 : 8, small ? 30 : -20);
    units.push_back(i.bytes());
    for (int k = 0; k < 3; ++k) {
      BitWriter p;
      WriteSkippedInterVop(p, small ? 2 : 8);
      units.push_back(p.bytes());
    }
  }
  EXPECT_GT(ExpectSameAsCopyingEveryTime(units, 64, 32), 0u);
}

TEST(CopyElision, CheckedInFixturesWholeAndDamaged) {
  const struct {
    const char* file;
    int width;
    int height;
  } kFixtures[] = {{"qcif_q4_mv4.m4v", 176, 144}, {"qcif120_q12.m4v", 176, 120}};
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    const Units units =
        Split(ReadFile(std::string(STROVA_DECODER_FIXTURES) + "/" + fixture.file));
    ASSERT_GE(units.size(), 8u);
    ExpectSameAsCopyingEveryTime(units, fixture.width, fixture.height);
    ExpectSameAsCopyingEveryTime(Damaged(units), fixture.width, fixture.height);
  }
}

TEST(CopyElision, FfmpegStreamsWithStaticAreasWholeAndDamaged) {
  if (!FfmpegAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
  char pattern[] = "/tmp/strova_elision_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const struct {
    const char* name;
    int width;
    int height;
    const char* source;
    const char* options;
  } kStreams[] = {
      // As the recorders' streams are made.
      {"cif_q5_g12", 352, 288, "testsrc2", "-g 12 -qscale:v 5"},
      {"qcif_q4_g3", 176, 144, "testsrc2", "-g 3 -qscale:v 4"},
      // A still background with a moving picture over it, four vectors, one I-VOP.
      {"qcif_q3_mv4_g250", 176, 144,
       "testsrc=size=176x144:rate=25,trim=end_frame=1,loop=-1:1[bg];"
       "testsrc2=size=88x72:rate=25[fg];[bg][fg]overlay=x='22+2*n':y='36+n'",
       "-flags +mv4+bitexact -g 250 -qscale:v 3"},
  };
  for (const auto& s : kStreams) {
    SCOPED_TRACE(s.name);
    const std::string source = std::string(s.source).find('[') == std::string::npos
                                   ? std::string(s.source) + "=size=" + std::to_string(s.width) +
                                         "x" + std::to_string(s.height) + ":rate=25"
                                   : std::string(s.source);
    const std::string path = directory + "/" + s.name + ".m4v";
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i \"" + source +
                          "\" -frames:v 40 -c:v mpeg4 -threads 1 -flags +bitexact -bf 0 " +
                          s.options + " -f m4v " + path));
    const Units units = Split(ReadFile(path));
    ASSERT_EQ(units.size(), 40u);
    EXPECT_GT(ExpectSameAsCopyingEveryTime(units, s.width, s.height), 0u);
    EXPECT_GT(ExpectSameAsCopyingEveryTime(Damaged(units), s.width, s.height), 0u);
    ExpectSameAsCopyingEveryTime(units, s.width, s.height, {17, false});
    ExpectSameAsCopyingEveryTime(Damaged(units), s.width, s.height, {-1, true});
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace strova::decoder::testing
