// The decoder's outer surface: aligned blocks, pictures, open/decode/close, the result of
// each VOP type and the reference rule in both modes.
#include <gtest/gtest.h>

#include "decoder/access_units.h"
#include "decoder/aligned_alloc.h"
#include "decoder_fixture.h"
#include "stream_builder.h"

namespace strova::decoder::testing {
namespace {

// The byte in front of a block holds a distance between 1 and the alignment. It is at least 1
// because that byte itself needs room before the block. Size 0 still gives a real block that has
// to be freed.
TEST(AlignedAlloc, ZeroFilledAlignedWithDistanceByte) {
  for (uint32_t size : {0u, 1u, 63u, 64u, 1000u}) {
    auto* block = static_cast<uint8_t*>(AlignedAlloc(size, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    EXPECT_GE(block[-1], 1);
    EXPECT_LE(block[-1], 64);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0);
    AlignedFree(block);
  }
  // Alignment 0 asks for none, so the distance is just the one byte that stores it.
  auto* unaligned = static_cast<uint8_t*>(AlignedAlloc(10, 0));
  ASSERT_NE(unaligned, nullptr);
  EXPECT_EQ(unaligned[-1], 1);
  AlignedFree(unaligned);
  AlignedFree(nullptr);
}

TEST(PictureRecord, PlanesStridesAndRelease) {
  Picture picture{};
  EXPECT_EQ(PictureAlloc(&picture, 0, 176, 144), 0);
  ASSERT_TRUE(PictureHasPlanes(picture));
  EXPECT_EQ(picture.strides[0], 176);
  // Chroma planes have half the luma width, 176 / 2 = 88, and the fourth entry stays empty.
  EXPECT_EQ(picture.strides[1], 88);
  EXPECT_EQ(picture.strides[2], 88);
  EXPECT_EQ(picture.strides[3], 0);
  EXPECT_EQ(picture.planes[3], nullptr);
  EXPECT_EQ(picture.format, 0);
  EXPECT_EQ(picture.width, 176);
  EXPECT_EQ(picture.height, 144);
  // Two spare rows in front of each plane inside the same 64-aligned block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.planes[0] - 2 * 176) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.planes[1] - 2 * 88) % 64, 0u);
  // Besides freeing the planes this clears the record, so a released picture can be told by its
  // format and its null planes.
  PictureFree(&picture);
  EXPECT_EQ(picture.format, kPictureFormatReleased);
  EXPECT_EQ(picture.planes[0], nullptr);
  EXPECT_EQ(picture.width, 0);
}

TEST(DecoderOpen, RefusesSizesItCannotDecodeSafely) {
  // One reason to refuse per entry: a width of 40 is no multiple of 16, two sizes are negative,
  // and 2^20 x 2^20 is 2^40 samples. Only the width has to be a multiple of 16; a height of 120 is
  // accepted further down.
  for (auto [w, h] : {std::pair{40, 32}, {-16, 16}, {16, -16}, {1 << 20, 1 << 20}}) {
    DecoderHandle handle{};
    handle.width = w;
    handle.height = h;
    EXPECT_EQ(DecoderOpen(&handle), kNoMemory) << w << "x" << h;
    // A failed open leaves no instance behind, so there is nothing to close.
    EXPECT_EQ(handle.instance, nullptr);
  }
  EXPECT_EQ(DecoderOpen(nullptr), kNoMemory);
}

TEST(DecoderOpen, FillsTheHandle) {
  OpenedDecoder decoder(64, 48);
  ASSERT_EQ(decoder.open_result(), 0);
  DecoderHandle& handle = decoder.handle();
  ASSERT_NE(handle.instance, nullptr);
  EXPECT_EQ(handle.decode_calls, 0u);
  EXPECT_EQ(handle.picture.width, 64);
  // The handle's picture shares its planes with the decoder's current buffer instead of holding a
  // copy, so writing through it changes the decoder's own picture.
  EXPECT_EQ(handle.picture.planes[0], decoder.state().current.planes[0]);
  EXPECT_EQ(handle.instance->current_picture, &decoder.state().current);
  // The row above the picture alternates +1024 / -1024 starting at column -1.
  EXPECT_EQ(MacroblockAt(decoder.state(), -1, -1).vectors[0].x, 1024);
  // The sign changes with each column, and the samples are spread over different vectors and both
  // components, so a border filled only in part would show.
  EXPECT_EQ(MacroblockAt(decoder.state(), -1, 0).vectors[3].y, -1024);
  EXPECT_EQ(MacroblockAt(decoder.state(), -1, 1).vectors[2].x, 1024);
  // The column left of the picture holds zero vectors, unlike the row above.
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, -1).vectors[0].x, 0);
}

// The handle was never opened. The call is counted before the missing instance is noticed, and
// closing such a handle still returns 0.
TEST(DecoderDecode, HandleWithoutDecoderCountsTheCallAndFails) {
  DecoderHandle handle{};
  Picture picture{};
  uint32_t used = 0;
  const uint8_t data[8] = {};
  EXPECT_EQ(DecoderDecode(&handle, &picture, &used, data, sizeof(data)), kNoMemory);
  EXPECT_EQ(handle.decode_calls, 1u);
  EXPECT_EQ(DecoderClose(&handle), 0);
}

TEST(DecoderDecode, RefusesAPictureOfAnotherSize) {
  OpenedDecoder decoder(32, 16);
  Picture other{};
  PictureAlloc(&other, 0, 16, 16);
  // The data is a good unit for 32 x 16, which leaves the picture as the only reason to fail.
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, 2, 10);
  uint32_t used = 0;
  EXPECT_EQ(DecoderDecode(&decoder.handle(), &other, &used, w.bytes().data(), w.bytes().size()),
            kNoMemory);
  EXPECT_EQ(DecoderDecode(&decoder.handle(), nullptr, &used, w.bytes().data(), w.bytes().size()),
            kNoMemory);
  // Both refused calls were counted.
  EXPECT_EQ(decoder.handle().decode_calls, 2u);
  PictureFree(&other);
}

TEST(DecoderClose, ZeroesTheInstanceAndIsSafeTwice) {
  DecoderHandle handle{};
  handle.width = 32;
  handle.height = 32;
  ASSERT_EQ(DecoderOpen(&handle), 0);
  EXPECT_EQ(DecoderClose(&handle), 0);
  EXPECT_EQ(handle.instance, nullptr);
  // The first close set the instance to null, which leaves the second with nothing to release.
  EXPECT_EQ(DecoderClose(&handle), 0);
}

// Builds small units that show which picture a P-VOP predicts from. The probe is a P-VOP with no
// coded macroblocks: it adds nothing of its own, so its output is the reference itself. Each frame
// is flat with a level of its own, so a single luma sample tells which one was used.
class ReferenceRule : public ::testing::Test {
 protected:
  static constexpr int kMacroblocks = 2;  // 32 x 16
  static std::vector<uint8_t> IntraFrame(bool net_encode, int differential) {
    BitWriter w;
    WriteVol(w);
    // The mode is switched by a user data text placed between the VOL and the VOP, so it already
    // holds for this I-VOP.
    if (net_encode) {
      w.StartCode(0xB2);
      w.Text("-net_encode_enable");
    }
    WriteFlatIntraVop(w, kMacroblocks, differential);
    return w.bytes();
  }
  // A P-VOP of intra macroblocks: every sample becomes 128 + differential.
  static std::vector<uint8_t> IntraInP(int differential) {
    BitWriter w;
    VopFields vop;
    vop.type = 1;
    WriteVopHeader(w, vop);
    // Only the first macroblock carries the differential. DC values are predicted from neighbours,
    // so a zero differential makes the next macroblock repeat the level.
    const int first[6] = {differential, 0, 0, 0, 0, 0};
    const int rest[6] = {0, 0, 0, 0, 0, 0};
    WriteFlatIntraMacroblockInP(w, first);
    WriteFlatIntraMacroblockInP(w, rest);
    w.Align();
    return w.bytes();
  }
  static std::vector<uint8_t> Skipped() {
    BitWriter w;
    WriteSkippedInterVop(w, kMacroblocks);
    return w.bytes();
  }
};

// The levels are 128 + 10 = 138 for the I-VOP and 128 + 60 = 188 for the P-VOP. The empty P-VOP
// shows 188, so the P-VOP had become the reference.
TEST_F(ReferenceRule, NormalModePredictsFromTheLastDecodedPicture) {
  OpenedDecoder decoder(32, 16);
  ASSERT_EQ(decoder.Decode(IntraFrame(false, 10)), kVopI);
  EXPECT_EQ(decoder.Luma(0, 0), 138);
  ASSERT_EQ(decoder.Decode(IntraInP(60)), kVopP);
  EXPECT_EQ(decoder.Luma(31, 15), 188);
  ASSERT_EQ(decoder.Decode(Skipped()), kVopP);
  EXPECT_EQ(decoder.Luma(17, 3), 188);
  EXPECT_EQ(decoder.bytes_used(), Skipped().size());
}

TEST_F(ReferenceRule, NetEncodeModePredictsEveryPFromTheLastI) {
  OpenedDecoder decoder(32, 16);
  ASSERT_EQ(decoder.Decode(IntraFrame(true, 10)), kVopI);
  ASSERT_EQ(decoder.Decode(IntraInP(60)), kVopP);
  EXPECT_EQ(decoder.Luma(0, 0), 188);
  ASSERT_EQ(decoder.Decode(Skipped()), kVopP);
  EXPECT_EQ(decoder.Luma(0, 0), 138) << "P2 must come from I, not from P1";
  const std::vector<uint8_t> with_p1 = decoder.Planes();

  // This decoder never sees P1. Equal planes prove that P2 takes nothing from it, so a sender may
  // leave out P-VOPs in this mode.
  OpenedDecoder dropped(32, 16);
  ASSERT_EQ(dropped.Decode(IntraFrame(true, 10)), kVopI);
  ASSERT_EQ(dropped.Decode(Skipped()), kVopP);
  EXPECT_EQ(dropped.Planes(), with_p1) << "dropping P1 must leave P2 intact";
}

TEST_F(ReferenceRule, NotCodedVopReturnsFourAndChangesNothing) {
  OpenedDecoder decoder(32, 16);
  ASSERT_EQ(decoder.Decode(IntraFrame(false, 10)), kVopI);
  // Paints the output with a level no frame here has, so a 5 afterwards means that nothing was
  // written.
  decoder.FillPicture(5);
  BitWriter w;
  VopFields vop;
  vop.type = 1;
  vop.coded = 0;
  WriteVopHeader(w, vop);
  w.Align();
  decoder.Decode(w.bytes());
  EXPECT_EQ(decoder.handle().last_vop_type, kVopNotCoded);
  EXPECT_EQ(decoder.bytes_used(), 0xFFFFFFFFu) << "bytes used is written for I and P only";
  EXPECT_EQ(decoder.Luma(0, 0), 5);
  // The empty P-VOP shows 138 again, so the reference came through the not-coded VOP unchanged.
  ASSERT_EQ(decoder.Decode(Skipped()), kVopP);
  EXPECT_EQ(decoder.Luma(0, 0), 138);
}

TEST_F(ReferenceRule, BVopReturnsTwoAndChangesNothing) {
  OpenedDecoder decoder(32, 16);
  ASSERT_EQ(decoder.Decode(IntraFrame(false, 10)), kVopI);
  decoder.FillPicture(5);
  BitWriter w;
  VopFields vop;
  vop.type = 2;
  WriteVopHeader(w, vop);
  // Some payload after the header, which the decoder must leave undecoded.
  w.Put(0xFFFF, 16);
  EXPECT_EQ(decoder.Decode(w.bytes()), kVopB);
  EXPECT_EQ(decoder.handle().last_vop_type, kVopB);
  EXPECT_EQ(decoder.Luma(0, 0), 5);
  // The two counters part here: the B-VOP counts as an output, making 2, but not as a decoded VOP,
  // so that stays at the 1 of the I-VOP.
  EXPECT_EQ(decoder.state().decoded_vops, 1u);
  EXPECT_EQ(decoder.handle().instance->output_count, 2u);
  ASSERT_EQ(decoder.Decode(Skipped()), kVopP);
  EXPECT_EQ(decoder.Luma(0, 0), 138);
}

TEST(DecoderDecode, CallsAreCountedAndTheLastTypeKeptAfterFailures) {
  OpenedDecoder decoder(32, 16);
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, 2, 10);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  // A start code prefix without its code byte. The call is counted, but the last type stays that
  // of the I-VOP before it.
  EXPECT_EQ(decoder.Decode({0, 0, 1}), kOutOfData);
  EXPECT_EQ(decoder.handle().decode_calls, 2u);
  EXPECT_EQ(decoder.handle().last_vop_type, kVopI);
}

TEST(DecoderDecode, TruncatedFramesDecodeWhatTheyHold) {
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, 99, 20);  // 176 x 144
  const std::vector<uint8_t> whole = w.bytes();
  // Steps of 7 bytes put the cut at different places in the macroblock data. The loop ends while
  // cut is still positive, so the unsigned value does not wrap. Each cut gets a new decoder, since
  // an older picture would hide macroblocks that were not decoded.
  for (size_t cut = whole.size() - 1; cut > 20; cut -= 7) {
    OpenedDecoder decoder(176, 144);
    std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
    const int result = decoder.Decode(part);
    ASSERT_TRUE(result == kVopI || result < 0) << cut;
    // A negative result is allowed for a cut unit, but then there is no picture to look at.
    if (result != kVopI) continue;
    EXPECT_LE(decoder.bytes_used(), cut);
    // Macroblocks are decoded in order until the data can no longer hold the rest; the
    // others keep the zeros of a new decoder.
    bool seen_zero = false;
    for (int my = 0; my < 9; ++my) {
      for (int mx = 0; mx < 11; ++mx) {
        const int value = decoder.Luma(mx * 16 + 7, my * 16 + 7);
        // Once one macroblock reads 0, each later one in scan order must too, so a hole followed
        // by a decoded macroblock fails. Decoded ones read 128 + 20 = 148.
        if (value == 0) seen_zero = true;
        ASSERT_EQ(value, seen_zero ? 0 : 148) << cut << " at " << mx << "," << my;
      }
    }
  }
  // The uncut unit must reach the very last sample, which shows that the zeros above came from the
  // cuts.
  OpenedDecoder decoder(176, 144);
  ASSERT_EQ(decoder.Decode(whole), kVopI);
  EXPECT_EQ(decoder.Luma(175, 143), 148);
}

TEST(DecoderDecode, HeightNotAMultipleOfSixteenStaysInsideThePlanes) {
  // 176 x 120: the last macroblock row is half outside; the decoder pads its own pictures
  // and writes exactly the caller's planes (ASan sees any write past them).
  OpenedDecoder decoder(176, 120);
  ASSERT_EQ(decoder.open_result(), 0);
  BitWriter w;
  WriteVol(w);
  // 120 / 16 is 7.5, so 8 macroblock rows are coded, 11 x 8 = 88 macroblocks in all. Quantiser 8
  // also sends the output through the filter, which has to stop at row 119 as well.
  WriteFlatIntraVop(w, 11 * 8, 20, 8);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  EXPECT_EQ(decoder.Luma(175, 119), decoder.Luma(0, 0));
  BitWriter p;
  WriteSkippedInterVop(p, 88, 8);
  ASSERT_EQ(decoder.Decode(p.bytes()), kVopP);
  EXPECT_EQ(decoder.Luma(175, 119), decoder.Luma(0, 0));
}

TEST(DecoderDecode, SmallerCodedSizeDecodesOnlyThatArea) {
  OpenedDecoder decoder(64, 48);
  BitWriter w;
  WriteVol(w);
  w.StartCode(0xB2);
  w.Text("-net_encode_enable");
  w.Text("-real_width");
  // Each size follows its text as a 32-bit number. The coded area becomes 32 x 16, which is why
  // the VOP below has only 2 macroblocks.
  w.Put(32, 32);
  w.Text("-real_height");
  w.Put(16, 32);
  WriteFlatIntraVop(w, 2, 20);
  // Gives the area outside the coded part a known level, so the zeros checked below mean it was
  // not written.
  decoder.FillPicture(0);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  EXPECT_EQ(decoder.Luma(31, 15), 148);
  // The first sample to the right of the coded area; the next check takes the first one below it.
  EXPECT_EQ(decoder.Luma(32, 0), 0);
  EXPECT_EQ(decoder.Luma(0, 16), 0);
}

TEST(DecoderDecode, QuantiserFourCopiesAndFiveFiltersWhileTheReferenceStaysUnfiltered) {
  // Two flat macroblocks side by side with a step between them: the vertical edge at x = 16
  // is filtered at quantiser 5, not at 4.
  auto intra = [](int quantiser) {
    BitWriter w;
    WriteVol(w);
    VopFields vop;
    vop.quantiser = quantiser;
    WriteVopHeader(w, vop);
    // The second differential counts from the first macroblock's level: 128 - 28 = 100, then 100 +
    // 40 = 140.
    const int first[6] = {-28, 0, 0, 0, 0, 0};
    const int second[6] = {40, 0, 0, 0, 0, 0};
    WriteFlatIntraMacroblock(w, first);
    WriteFlatIntraMacroblock(w, second);
    w.Align();
    return w.bytes();
  };
  OpenedDecoder exact(32, 16);
  ASSERT_EQ(exact.Decode(intra(4)), kVopI);
  EXPECT_EQ(exact.Luma(15, 0), 100);
  EXPECT_EQ(exact.Luma(16, 0), 140);

  OpenedDecoder filtered(32, 16);
  ASSERT_EQ(filtered.Decode(intra(5)), kVopI);
  // The flat levels are read from the outer columns, away from the edge, instead of being written
  // as numbers: MPEG-4's luma DC step is 8 at quantiser 4 but 10 at quantiser 5, so the same
  // differentials need not give 100 and 140.
  const int left = filtered.Luma(0, 0);
  const int right = filtered.Luma(31, 0);
  EXPECT_NE(left, right);
  EXPECT_GT(filtered.Luma(15, 0), left) << "p0 moves toward the right block";
  EXPECT_LT(filtered.Luma(16, 0), right);
  // A P-VOP at quantiser 4 with nothing coded shows the reference itself: unfiltered.
  BitWriter p;
  WriteSkippedInterVop(p, 2, 4);
  ASSERT_EQ(filtered.Decode(p.bytes()), kVopP);
  // Had the filter worked on the decoder's own picture, columns 15 and 16 would still be pulled
  // toward each other here.
  EXPECT_EQ(filtered.Luma(15, 0), left);
  EXPECT_EQ(filtered.Luma(16, 0), right);
}

}  // namespace
}  // namespace strova::decoder::testing

namespace strova::decoder::testing {
namespace {

// A unit runs up to and including its VOP, and whatever headers follow belong to the next one. The
// first holds 1 + 5 + 6 + 5 = 17 bytes, the second only its 6-byte VOP, and the third starts at 23
// with the group header.
TEST(AccessUnits, OneVopEachWithTheHeadersBeforeIt) {
  const std::vector<uint8_t> stream = {
      0x12,                       // garbage stays with the first unit
      0,    0, 1, 0xB0, 1,        // sequence
      0,    0, 1, 0x20, 2, 3,     // VOL
      0,    0, 1, 0xB6, 4,        // VOP 1
      0,    0, 1, 0xB6, 5, 6,     // VOP 2
      0,    0, 1, 0xB3, 7,        // group of VOPs
      0,    0, 1, 0xB2, 8,        // user data
      0,    0, 1, 0xB6, 9, 0, 0,  // VOP 3, ending in zeros
  };
  const std::vector<AccessUnit> units = SplitAccessUnits(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].offset, 0u);
  EXPECT_EQ(units[0].size, 17u);
  EXPECT_EQ(units[1].offset, 17u);
  EXPECT_EQ(units[1].size, 6u);
  EXPECT_EQ(units[2].offset, 23u);
  // The zeros at the end stay with the last unit, so the units together cover the stream without
  // gaps.
  EXPECT_EQ(units[2].size, stream.size() - 23);
  EXPECT_TRUE(SplitAccessUnits(stream.data(), 0).empty());
}

}  // namespace
}  // namespace strova::decoder::testing
