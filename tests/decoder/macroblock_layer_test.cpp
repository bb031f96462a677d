// Code tables, coefficient events, DC prediction, motion vectors and their limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/block_coefficients.h"
#include "decoder/coefficient_lookup.h"
#include "decoder/dc_only_block.h"
#include "decoder/dc_scaler_division.h"
#include "decoder/inter_decoding.h"
#include "decoder/vlc_tables.h"
#include "decoder_fixture.h"
#include "stream_builder.h"

namespace strova::decoder::testing {
namespace {

class Tables : public ::testing::Test {
 protected:
  void SetUp() override { DecoderGlobalInit(); }
};

TEST_F(Tables, EachCoefficientTableFillsAllButTheNoCodeAndEscapeEntries) {
  for (int t = 0; t < 2; ++t) {
    int filled = 0;
    for (int i = 0; i < 4096; ++i) {
      const bool empty = g_coefficient_lookup[t][i].level == 0;
      if (!empty) ++filled;
      const bool expected_empty = i < 8 || (i >= 0x60 && i <= 0x7F);
      ASSERT_EQ(empty, expected_empty) << "table " << t << " entry " << i;
    }
    EXPECT_EQ(filled, 4056);
  }
}

TEST_F(Tables, PackedCoefficientEntriesHoldTheSameEvents) {
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 4096; ++i) {
      const CoefficientEntry& e = g_coefficient_lookup[t][i];
      const uint32_t packed = g_coefficient_codes[t][i];
      if (e.level == 0) {
        EXPECT_EQ(packed, 0u) << t << " " << i;
        continue;
      }
      EXPECT_EQ(packed & kCodeBitsMask, e.length + 1u) << t << " " << i;
      EXPECT_EQ((packed & kCodeLastBit) != 0, e.last != 0) << t << " " << i;
      EXPECT_EQ((packed >> kCodeRunShift) & 63, e.run) << t << " " << i;
      EXPECT_EQ(static_cast<int>(packed >> kCodeLevelShift), e.level) << t << " " << i;
    }
  }
}

// Every scaler of quantisers 1..31 and every value the predictor can divide (DC values
// are limited to -2048..2047, plus half a scaler).
TEST(DcPrediction, DivisionByTheScalerTruncatesLikeIntegerDivision) {
  for (int q = 1; q <= 31; ++q) {
    for (int scaler : {LumaDcScaler(q), ChromaDcScaler(q)}) {
      for (int value = -2048 - 32; value <= 2047 + 32; ++value) {
        ASSERT_EQ(DivideByDcScaler(value, scaler), value / scaler) << value << " / " << scaler;
      }
    }
  }
}

TEST_F(Tables, EventsComeFromEachKindsOwnList) {
  // '110': run 1 level 1 for inter blocks, run 0 level 2 for intra blocks.
  const CoefficientEntry inter = g_coefficient_lookup[kInterTable][0b110 << 9];
  const CoefficientEntry intra = g_coefficient_lookup[kIntraTable][0b110 << 9];
  EXPECT_EQ(inter.length, 3);
  EXPECT_EQ(inter.run, 1);
  EXPECT_EQ(inter.level, 1);
  EXPECT_EQ(intra.run, 0);
  EXPECT_EQ(intra.level, 2);
  EXPECT_EQ(g_coefficient_lookup[kInterTable][0b1111 << 8].level, 2);
  EXPECT_EQ(g_coefficient_lookup[kIntraTable][0b1111 << 8].level, 3);
  EXPECT_EQ(g_coefficient_lookup[kInterTable][0b0111 << 8].last, 1);
}

TEST_F(Tables, EscapeLimitsMatchTheStandard) {
  EXPECT_EQ(g_max_level[0][0], 12);
  EXPECT_EQ(g_max_level[0][26], 1);
  EXPECT_EQ(g_max_level[0][27], 0);
  EXPECT_EQ(g_max_level[1][0], 3);
  EXPECT_EQ(g_max_level[1][40], 1);
  EXPECT_EQ(g_max_level[2][0], 27);
  EXPECT_EQ(g_max_level[2][14], 1);
  EXPECT_EQ(g_max_level[3][0], 8);
  EXPECT_EQ(g_max_run[0][1], 26);
  EXPECT_EQ(g_max_run[1][1], 40);
  EXPECT_EQ(g_max_run[2][1], 14);
  EXPECT_EQ(g_max_run[3][1], 20);
  EXPECT_EQ(g_max_run[2][27], 0);
}

TEST_F(Tables, MacroblockCodes) {
  EXPECT_EQ(kIntraMcbpc[0b100000].value, 3);
  EXPECT_EQ(kIntraMcbpc[0b000011].value, 4 | (3 << 4));
  EXPECT_EQ(kIntraMcbpc[0].length, 0);
  EXPECT_EQ(kIntraMcbpc[0].value, -1);
  EXPECT_EQ(kInterMcbpc[0b000000001].value, kInterMcbpcStuffing);
  EXPECT_EQ(kInterMcbpc[0].length, 0);
  EXPECT_EQ(kInterMcbpc[0b000101000].value, 0 | (3 << 4));
  EXPECT_EQ(kCbpy[0b110000].value, 15);
  EXPECT_EQ(kCbpy[0b001100].value, 0);
  EXPECT_EQ(kCbpy[0b000001].length, 0);
  // Vector differences after the leading 0: '1s' is +-1, ten zeros have no code.
  EXPECT_EQ(kMotionVectorDifference[0b100000000000].value, 1);
  EXPECT_EQ(kMotionVectorDifference[0b110000000000].value, -1);
  EXPECT_EQ(kMotionVectorDifference[0b000000000100].value, 32);
  EXPECT_EQ(kMotionVectorDifference[0b000000000101].value, -32);
  EXPECT_EQ(kMotionVectorDifference[0b000000000110].value, 31);
  for (int v = 0; v < 4; ++v) EXPECT_EQ(kMotionVectorDifference[v].length, 0);
  for (int v = 4; v < 4096; ++v) ASSERT_NE(kMotionVectorDifference[v].length, 0) << v;
}

// Decodes one block from hand-written bits.
struct BlockResult {
  int result;
  int16_t levels[64];
  int64_t bits;
};

BlockResult DecodeBits(const BitWriter& w, int table, int first) {
  BitReader reader;
  std::vector<uint8_t> bytes = w.bytes();
  reader.Start(bytes.data(), static_cast<int64_t>(bytes.size()));
  BlockResult r{};
  r.result = DecodeBlockCoefficients(reader, r.levels, kZigzagScan, table, first);
  r.bits = reader.BitsConsumed();
  return r;
}

TEST_F(Tables, CoefficientEventsIncludingAllThreeEscapes) {
  {
    BitWriter w;
    w.Put(0b10, 2);    // run 0 level 1, not last
    w.Put(1, 1);       // negative
    w.Put(0b0111, 4);  // last, run 0, level 1
    w.Put(0, 1);
    const BlockResult r = DecodeBits(w, kInterTable, 0);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.levels[0], -1);
    EXPECT_EQ(r.levels[1], 1);
    EXPECT_EQ(r.bits, 8);
  }
  {
    // Escape 1 (intra): run 0 level 1 becomes level 1 + 27.
    BitWriter w;
    w.Put(0b0000011, 7);
    w.Put(0, 1);
    w.Put(0b0111, 4);  // last run 0 level 1 (intra: last 1)
    w.Put(0, 1);
    const BlockResult r = DecodeBits(w, kIntraTable, 1);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.levels[kZigzagScan[1]], 1 + 8);
  }
  {
    // Escape 2 (inter): last 0 run 0 level 1 becomes run 0 + 26 + 1.
    BitWriter w;
    w.Put(0b0000011, 7);
    w.Put(0b10, 2);
    w.Put(0b10, 2);
    w.Put(1, 1);
    w.Put(0b0111, 4);
    w.Put(0, 1);
    const BlockResult r = DecodeBits(w, kInterTable, 0);
    EXPECT_EQ(r.result, 29);
    EXPECT_EQ(r.levels[kZigzagScan[27]], -1);
    EXPECT_EQ(r.levels[kZigzagScan[28]], 1);
  }
  {
    // Escape 3: last 1, run 5, level -2048 (1000 0000 0000).
    BitWriter w;
    w.Put(0b0000011, 7);
    w.Put(0b11, 2);
    w.Put(1, 1);
    w.Put(5, 6);
    w.Put(1, 1);
    w.Put(0x800, 12);
    w.Put(1, 1);
    const BlockResult r = DecodeBits(w, kIntraTable, 1);
    EXPECT_EQ(r.result, 7);
    EXPECT_EQ(r.levels[kZigzagScan[6]], -2048);
    EXPECT_EQ(r.bits, 30);
  }
}

TEST_F(Tables, InvalidCodesAndRunsPastTheBlockEndIt) {
  {
    BitWriter w;
    w.Put(0, 16);
    EXPECT_EQ(DecodeBits(w, kIntraTable, 1).result, kIntraCoefficientInvalid);
    EXPECT_EQ(DecodeBits(w, kInterTable, 0).result, kInterCoefficientInvalid);
  }
  {
    // Escape 3 with run 63 from position 1: past the block.
    BitWriter w;
    w.Put(0b000001111, 9);
    w.Put(1, 1);
    w.Put(63, 6);
    w.Put(1, 1);
    w.Put(5, 12);
    w.Put(1, 1);
    EXPECT_EQ(DecodeBits(w, kIntraTable, 1).result, kIntraCoefficientInvalid);
  }
  {
    // 64 events without last: the 65th position is refused.
    BitWriter w;
    for (int i = 0; i < 70; ++i) w.Put(0b100, 3);
    EXPECT_EQ(DecodeBits(w, kInterTable, 0).result, kInterCoefficientInvalid);
  }
}

// The block's events read one code at a time from the code list, as the standard gives
// them: what the decoder's one-or-two-event steps must reproduce, levels, result and the
// bits used up, on damaged data too.
int ModelBlockEvents(BitReader& reader, int16_t* block, int table, int first) {
  const int invalid = table == kIntraTable ? kIntraCoefficientInvalid : kInterCoefficientInvalid;
  int i = first;
  while (true) {
    const uint32_t w = reader.Show(32);
    const CoefficientEntry& code = g_coefficient_lookup[table][w >> 20];
    int last;
    int run;
    int level;
    if (code.level != 0) {
      reader.Skip(code.length);
      const bool negative = reader.Read(1) != 0;
      last = code.last;
      run = code.run;
      level = negative ? -code.level : code.level;
    } else if ((w >> 25) == 3 && ((w >> 24) & 1) == 0) {
      const CoefficientEntry& inner = g_coefficient_lookup[table][(w >> 12) & 0xFFF];
      if (inner.level == 0) return invalid;
      reader.Skip(8 + inner.length);
      const bool negative = reader.Read(1) != 0;
      last = inner.last;
      run = inner.run;
      level = inner.level + g_max_level[2 * table + last][run];
      if (negative) level = -level;
    } else if ((w >> 25) == 3 && ((w >> 23) & 1) == 0) {
      const CoefficientEntry& inner = g_coefficient_lookup[table][(w >> 11) & 0xFFF];
      if (inner.level == 0) return invalid;
      reader.Skip(9 + inner.length);
      const bool negative = reader.Read(1) != 0;
      last = inner.last;
      run = inner.run + g_max_run[2 * table + last][inner.level] + 1;
      level = negative ? -inner.level : inner.level;
    } else if ((w >> 25) == 3) {
      reader.Skip(30);
      last = (w >> 22) & 1;
      run = (w >> 16) & 63;
      const int raw = (w >> 3) & 0xFFF;
      level = raw >= 2048 ? raw - 4096 : raw;
    } else {
      return invalid;
    }
    if (i + run > 63) return invalid;
    block[kZigzagScan[i + run]] = static_cast<int16_t>(level);
    i += run + 1;
    if (last != 0) return i;
  }
}

// Random bits hold every kind of step: pairs of short codes, single ones, 12-bit codes,
// the escapes, codes with no entry, and (from later first positions) runs past the end,
// in the first event of a pair or in its second.
TEST_F(Tables, BlockEventsMatchReadingOneCodeAtATime) {
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<uint8_t> bytes(48);
  int outcomes[2] = {0, 0};  // ended by a last event, refused
  for (int trial = 0; trial < 40000; ++trial) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(next());
    const int table = trial & 1;
    const int firsts[] = {table == kIntraTable ? 1 : 0, 40, 60, 63};
    const int first = firsts[(trial >> 1) & 3];
    BitReader fast;
    BitReader model;
    fast.Start(bytes.data(), static_cast<int64_t>(bytes.size()));
    model.Start(bytes.data(), static_cast<int64_t>(bytes.size()));
    int16_t fast_levels[64] = {};
    int16_t model_levels[64] = {};
    const int fast_result = DecodeBlockCoefficients(fast, fast_levels, kZigzagScan, table, first);
    const int model_result = ModelBlockEvents(model, model_levels, table, first);
    ASSERT_EQ(fast_result, model_result) << "trial " << trial;
    ASSERT_EQ(fast.BitsConsumed(), model.BitsConsumed()) << "trial " << trial;
    for (int k = 0; k < 64; ++k) ASSERT_EQ(fast_levels[k], model_levels[k]) << trial << " " << k;
    ++outcomes[model_result < 0 ? 1 : 0];
  }
  // Both endings were met often.
  EXPECT_GT(outcomes[0], 5000);
  EXPECT_GT(outcomes[1], 5000);
}

// Every entry of the one-or-two-event table against the code list: each 12-bit index,
// followed by bits that end the block at once, decodes as one code at a time would.
TEST_F(Tables, EventEntriesHoldTheEventsTheirIndexBegins) {
  for (int table = 0; table < 2; ++table) {
    int pairs = 0;
    for (int index = 0; index < 4096; ++index) {
      const uint32_t entry = g_coefficient_events[table][index];
      if (entry == 0) continue;
      if (((entry >> kEventSecondShift) & 63) != 0) ++pairs;
      BitWriter w;
      w.Put(static_cast<uint32_t>(index), 12);
      w.Put(0b0111, 4);  // last, run 0, level 1 in both lists
      w.Put(0, 1);
      w.Put(0, 32);
      const BlockResult fast = DecodeBits(w, table, 0);
      BitReader model;
      std::vector<uint8_t> bytes = w.bytes();
      model.Start(bytes.data(), static_cast<int64_t>(bytes.size()));
      int16_t levels[64] = {};
      const int result = ModelBlockEvents(model, levels, table, 0);
      ASSERT_EQ(fast.result, result) << table << " " << index;
      ASSERT_EQ(fast.bits, model.BitsConsumed()) << table << " " << index;
      for (int k = 0; k < 64; ++k) ASSERT_EQ(fast.levels[k], levels[k]) << table << " " << index;
    }
    // Most indices begin with two short codes.
    EXPECT_GT(pairs, 2000) << table;
  }
}

// An I-VOP of one macroblock written by hand, for DC details.
struct OneMacroblock {
  OpenedDecoder decoder{16, 16};
  int Decode(const std::function<void(BitWriter&)>& macroblock, int quantiser = 4) {
    BitWriter w;
    WriteVol(w);
    VopFields vop;
    vop.quantiser = quantiser;
    WriteVopHeader(w, vop);
    macroblock(w);
    w.Align();
    w.Put(0, 32);
    return decoder.Decode(w.bytes());
  }
};

TEST(IntraMacroblock, FirstBlockPredictsOneTwentyEightAndLargeSizesHaveAMarker) {
  OneMacroblock one;
  ASSERT_EQ(one.Decode([](BitWriter& w) {
    const int dc[6] = {0, 0, 0, 0, 0, 0};
    WriteFlatIntraMacroblock(w, dc);
  }),
            kVopI);
  EXPECT_EQ(one.decoder.Luma(0, 0), 128);
  EXPECT_EQ(MacroblockAt(one.decoder.state(), 0, 0).dc_values[0], 1024);

  // Size 9 differential (-300) then +300 back: the marker after each must be skipped.
  ASSERT_EQ(one.Decode([](BitWriter& w) {
    const int dc[6] = {-100, 100, -300, 300, 50, -60};
    WriteFlatIntraMacroblock(w, dc);
  }),
            kVopI);
  EXPECT_EQ(one.decoder.Luma(0, 0), 28);
  EXPECT_EQ(one.decoder.Luma(8, 0), 128);
  EXPECT_EQ(one.decoder.Chroma(1, 0, 0), 178);
  EXPECT_EQ(one.decoder.Chroma(2, 0, 0), 68);
}

TEST(IntraMacroblock, AcPredictionFlagChangesNothing) {
  std::vector<uint8_t> pictures[2];
  for (int flag = 0; flag < 2; ++flag) {
    OneMacroblock one;
    ASSERT_EQ(one.Decode([flag](BitWriter& w) {
      w.Put(1, 1);
      w.Put(flag, 1);
      w.Put(0b0011, 4);
      const int dc[6] = {5, -3, 7, 1, 2, -2};
      for (int b = 0; b < 6; ++b) WriteDc(w, b < 4, dc[b]);
    }),
              kVopI);
    pictures[flag] = one.decoder.Planes();
  }
  EXPECT_EQ(pictures[0], pictures[1]);
}

// Block 0 of a bright intra macroblock: DC 2040 and the first horizontal and vertical
// coefficients 787, so the picture falls from white in the top-left corner to black in
// the opposite one. The exact transform gives 528 in the corner, where the column sum
// passes 2^31: computed in 32 bits it came out as -496, a black sample in the white.
TEST(IntraMacroblock, BrightCornerPastTheThirtyTwoBitRangeComesOutWhite) {
  for (uint32_t mask : {kDspMaskPlain, kDspMaskSse2, kDspMaskAvx2}) {
    OneMacroblock one;
    DspInit(mask);
    const int result = one.Decode([](BitWriter& w) {
      w.Put(1, 1);                         // MCBPC: intra, cbpc 0
      w.Put(0, 1);                         // ac_pred_flag
      w.Put(0b00010, 5);                   // CBPY 8: block 0 alone has AC coefficients
      WriteDc(w, true, 127);               // level 128 + 127, times the DC scaler 8
      WriteEscapedEvent(w, false, 0, 98);  // 98 * 2q + (q - 1) = 787 at q 4
      WriteEscapedEvent(w, true, 0, 98);
      for (int b = 1; b < 6; ++b) WriteDc(w, b < 4, 0);
    });
    const std::string form =
        "mask " + std::to_string(mask) + " (in use " + std::to_string(DspActiveMask()) + ")";
    DspInit(0);
    ASSERT_EQ(result, kVopI) << form;
    EXPECT_EQ(one.decoder.Luma(0, 0), 255) << form;
    EXPECT_EQ(one.decoder.Luma(7, 7), 0) << form;
    // Non-increasing away from the corner, and symmetric about the diagonal.
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int here = one.decoder.Luma(x, y);
        const int right = x < 7 ? one.decoder.Luma(x + 1, y) : 0;
        const int below = y < 7 ? one.decoder.Luma(x, y + 1) : 0;
        EXPECT_EQ(here, one.decoder.Luma(y, x)) << x << "," << y << " " << form;
        EXPECT_GE(here, right) << x << "," << y << " " << form;
        EXPECT_GE(here, below) << x << "," << y << " " << form;
      }
    }
  }
}

TEST(IntraMacroblock, StuffingIsDiscardedAndDquantLimitsOnlyTheStoredQuantiser) {
  OpenedDecoder decoder(64, 16);
  BitWriter w;
  WriteVol(w);
  VopFields vop;
  vop.quantiser = 2;
  WriteVopHeader(w, vop);
  const int dc[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    w.Put(0b000000001, 9);  // stuffing, then the same macroblock
    w.Put(0b0001, 4);       // mode 4, cbpc 0
    w.Put(0, 1);
    w.Put(0b0011, 4);
    w.Put(i < 2 ? 1 : 3, 2);  // -2, -2, +2, +2
    for (int b = 0; b < 6; ++b) WriteDc(w, b < 4, dc[b]);
  }
  w.Align();
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  // Running quantiser 0, -2, 0, 2: stored 1, 1, 1, 2.
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 0).quantiser, 1);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 1).quantiser, 1);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 2).quantiser, 1);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 3).quantiser, 2);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 3).mode, kModeIntraQuant);
  EXPECT_EQ(decoder.Luma(63, 15), 128);
}

TEST(IntraMacroblock, InvalidMcbpcGivesModeSevenWithAllBlocksCoded) {
  OneMacroblock one;
  one.Decode([](BitWriter& w) { w.Put(0, 24); });
  const MacroblockInfo& record = MacroblockAt(one.decoder.state(), 0, 0);
  EXPECT_EQ(record.mode, kModeInvalid);
  EXPECT_EQ(record.coded_block_pattern & 63u, 63u);
}

class Vectors : public ::testing::Test {
 protected:
  Vectors() : decoder_(64, 48) {}
  // Decodes vector k of macroblock (column, row) from the given bits.
  MotionVector Decode(const BitWriter& w, int column, int row, int k, int f, bool* valid) {
    bytes_ = w.bytes();
    bytes_.resize(bytes_.size() + 8, 0);
    decoder_.state().reader.Start(bytes_.data(), static_cast<int64_t>(bytes_.size()));
    *valid = DecodeMotionVector(decoder_.state(), column, row, k, f);
    return MacroblockAt(decoder_.state(), row, column).vectors[k];
  }
  MacroblockInfo& Record(int row, int column) {
    return MacroblockAt(decoder_.state(), row, column);
  }
  OpenedDecoder decoder_;
  std::vector<uint8_t> bytes_;
};

void PutDifference(BitWriter& w, int value) {
  if (value == 0) {
    w.Put(1, 1);
    return;
  }
  // Codes for 1 and 2 only: 0 + '1s', 0 + '01s'.
  const int magnitude = value < 0 ? -value : value;
  w.Put(0, 1);
  if (magnitude == 2) w.Put(0, 1);
  w.Put(1, 1);
  w.Put(value < 0 ? 1 : 0, 1);
}

TEST_F(Vectors, MedianOfTheThreeCandidates) {
  for (MotionVector& v : Record(0, 0).vectors) v = {4, -6};   // left: A
  for (MotionVector& v : Record(-1, 1).vectors) v = {10, 2};  // above: B
  for (MotionVector& v : Record(-1, 2).vectors) v = {-2, 8};  // above right: C
  BitWriter w;
  PutDifference(w, 1);
  PutDifference(w, -2);
  bool valid = false;
  const MotionVector v = Decode(w, 1, 0, 0, 1, &valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(v.x, 4 + 1);
  EXPECT_EQ(v.y, 2 - 2);
}

TEST_F(Vectors, FirstRowUsesTheLeftCandidateWithinPlusMinus1024) {
  for (MotionVector& v : Record(0, 0).vectors) v = {1500, -7};
  BitWriter w;
  PutDifference(w, 0);
  PutDifference(w, 0);
  bool valid = false;
  const MotionVector v = Decode(w, 1, 0, 0, 7, &valid);
  EXPECT_EQ(v.x, 1024);
  EXPECT_EQ(v.y, -7);
}

TEST_F(Vectors, SumsWrapIntoTheFcodeRange) {
  for (MotionVector& v : Record(0, 0).vectors) v = {31, -32};
  BitWriter w;
  PutDifference(w, 2);
  PutDifference(w, -1);
  bool valid = false;
  const MotionVector v = Decode(w, 1, 0, 0, 1, &valid);
  EXPECT_EQ(v.x, -31);
  EXPECT_EQ(v.y, 31);
}

TEST_F(Vectors, ResidualBitsScaleTheDifference) {
  // f = 3: difference code 2 with residual 3 gives (2 - 1) * 4 + 3 + 1 = 8.
  BitWriter w;
  PutDifference(w, -2);
  w.Put(3, 2);
  PutDifference(w, 0);
  bool valid = false;
  const MotionVector v = Decode(w, 0, 1, 0, 3, &valid);
  EXPECT_EQ(v.x, -8);
  EXPECT_EQ(v.y, 0);
}

TEST_F(Vectors, CodeWithoutEntryIsInvalidAndConsumesNothing) {
  BitWriter w;
  w.Put(0, 13);
  bool valid = true;
  const MotionVector v = Decode(w, 0, 1, 0, 1, &valid);
  EXPECT_FALSE(valid);
  EXPECT_EQ(v.x, 0);
  EXPECT_EQ(decoder_.state().reader.BitsConsumed(), 2) << "only the two leading 0 bits";
}

TEST(VectorLimits, BothComponentsAreLimitedWhenEitherIsOut) {
  MotionVector v{-10, 3};
  LimitVector(&v, 0, 16, 0, 2 * 64 - 32, 0, 2 * 48 - 32);
  EXPECT_EQ(v.x, 0);
  EXPECT_EQ(v.y, 3);
  MotionVector inside{-10, 3};
  LimitVector(&inside, 16, 16, 0, 96, 0, 64);
  EXPECT_EQ(inside.x, -10);
  MotionVector both{200, -200};
  LimitVector(&both, 16, 16, 0, 96, 0, 64);
  EXPECT_EQ(both.x, 96 - 32);
  EXPECT_EQ(both.y, -32);
}

TEST(InterVop, EveryMacroblockNotCodedReproducesTheReference) {
  OpenedDecoder decoder(48, 32);
  BitWriter w;
  WriteVol(w);
  VopFields vop;
  WriteVopHeader(w, vop);
  // Six macroblocks with different levels.
  int previous = 128;
  for (int i = 0; i < 6; ++i) {
    const int level = 60 + 25 * i;
    const int dc[6] = {i < 3 ? level - previous : 0, 0, 0, 0, 0, 0};
    if (i < 3) previous = level;
    WriteFlatIntraMacroblock(w, dc);
  }
  w.Align();
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  const std::vector<uint8_t> intra = decoder.Planes();
  BitWriter p;
  WriteSkippedInterVop(p, 6);
  ASSERT_EQ(decoder.Decode(p.bytes()), kVopP);
  EXPECT_EQ(decoder.Planes(), intra);
  EXPECT_EQ(MacroblockAt(decoder.state(), 1, 2).mode, kModeNotCoded);
}

TEST(InterVop, InvalidVectorEndsTheVop) {
  OpenedDecoder decoder(48, 16);
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, 3, 20);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  decoder.FillPicture(9);
  BitWriter p;
  VopFields vop;
  vop.type = 1;
  WriteVopHeader(p, vop);
  p.Put(0, 1);       // coded
  p.Put(1, 1);       // mode 0, cbpc 0
  p.Put(0b0011, 4);  // cbpy 15 - 0 = 15: all luma coded (never read: the vector is bad)
  p.Put(0, 13);      // no vector code
  p.Put(0xFFFFFFFF, 32);
  ASSERT_EQ(decoder.Decode(p.bytes()), kVopP);
  EXPECT_LT(decoder.bytes_used(), p.bytes().size());
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 0).mode, kModeInter);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 1).mode, kModeIntra)
      << "the VOP ended after one macroblock; the next keeps its I-VOP record";
}

}  // namespace
}  // namespace strova::decoder::testing

namespace strova::decoder::testing {
namespace {

TEST(DcOnlyTransform, EqualsThePlainInverseTransformForEveryDc) {
  DspTable plain{};
  DspFill(kDspMaskPlain, &plain);
  for (int dc = -2048; dc <= 2047; ++dc) {
    int16_t full[64] = {};
    full[0] = static_cast<int16_t>(dc);
    plain.idct(full);
    int16_t shortcut[64];
    TransformDcOnly(shortcut, dc);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(shortcut[i], full[i]) << "dc " << dc << " at " << i;
  }
}

}  // namespace
}  // namespace strova::decoder::testing

namespace strova::decoder::testing {
namespace {

TEST(InterVop, StuffingIsDiscardedAndTheSameMacroblockReadsItsNotCodedBitAgain) {
  OpenedDecoder decoder(32, 16);
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, 2, 20);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  BitWriter p;
  VopFields vop;
  vop.type = 1;
  WriteVopHeader(p, vop);
  for (int i = 0; i < 2; ++i) {
    p.Put(0, 1);
    p.Put(0b000000001, 9);  // stuffing
    p.Put(1, 1);            // not coded after all
  }
  p.Align();
  ASSERT_EQ(decoder.Decode(p.bytes()), kVopP);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 0).mode, kModeNotCoded);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 1).mode, kModeNotCoded);
  EXPECT_EQ(decoder.Luma(31, 15), 148);
  EXPECT_EQ(decoder.bytes_used(), p.bytes().size());
}

}  // namespace
}  // namespace strova::decoder::testing

namespace strova::decoder::testing {
namespace {

// Reference: 48 x 32, flat macroblocks with luma 60 | 100 | 200 and chroma 128 | 140 | 180
// in both rows. Then a P-VOP whose middle top macroblock has vector (3, 2).
TEST(InterVop, HalfSampleVectorAndItsChromaVector) {
  OpenedDecoder decoder(48, 32);
  BitWriter w;
  WriteVol(w);
  WriteVopHeader(w, VopFields{});
  const int first_row[3][6] = {{-68, 0, 0, 0, 0, 0}, {40, 0, 0, 0, 12, 12}, {100, 0, 0, 0, 40, 40}};
  const int zero[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& dc : first_row) WriteFlatIntraMacroblock(w, dc);
  for (int i = 0; i < 3; ++i) WriteFlatIntraMacroblock(w, zero);
  w.Align();
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  ASSERT_EQ(decoder.Luma(16, 16), 100);
  ASSERT_EQ(decoder.Chroma(1, 8, 8), 140);

  BitWriter p;
  VopFields vop;
  vop.type = 1;
  WriteVopHeader(p, vop);
  p.Put(1, 1);        // macroblock 0 not coded
  p.Put(0, 1);        // macroblock 1 coded
  p.Put(1, 1);        // MCBPC: inter, cbpc 0
  p.Put(0b11, 2);     // CBPY 15: no luma block coded
  p.Put(0b00010, 5);  // x difference +3 (the predictor is 0)
  p.Put(0b0010, 4);   // y difference +2
  for (int i = 0; i < 4; ++i) p.Put(1, 1);
  p.Align();
  ASSERT_EQ(decoder.Decode(p.bytes()), kVopP);
  const MotionVector v = MacroblockAt(decoder.state(), 0, 1).vectors[0];
  EXPECT_EQ(v.x, 3);
  EXPECT_EQ(v.y, 2);
  // Luma: horizontal half-sample interpolation from column x + 1, row y + 1.
  EXPECT_EQ(decoder.Luma(16, 0), 100);
  EXPECT_EQ(decoder.Luma(29, 5), 100);
  EXPECT_EQ(decoder.Luma(30, 5), 150);
  EXPECT_EQ(decoder.Luma(31, 15), 200);
  // Chroma vector (1, 1): both directions from column x/2, row y/2.
  EXPECT_EQ(decoder.Chroma(1, 14, 3), 140);
  EXPECT_EQ(decoder.Chroma(1, 15, 3), 160);
  EXPECT_EQ(decoder.Chroma(2, 15, 7), 160);
  EXPECT_EQ(decoder.Luma(0, 0), 60) << "not-coded neighbours stay";

  // Four vectors (-16, 0) in the same macroblock: the chroma vector is (-64 >> 3) = -8, which
  // needs no limiting at x = 16.
  BitWriter q;
  WriteVopHeader(q, vop);
  q.Put(1, 1);
  q.Put(0, 1);
  q.Put(0b010, 3);                             // MCBPC: four vectors, cbpc 0
  q.Put(0b11, 2);                              // CBPY 15: nothing coded
  q.Put(0b00000011001, 11);                    // block 0: x -16 (predictor 0)
  q.Put(1, 1);                                 //          y 0
  for (int k = 1; k < 4; ++k) q.Put(0b11, 2);  // blocks 1-3: predicted -16, difference 0
  for (int i = 0; i < 4; ++i) q.Put(1, 1);
  q.Align();
  ASSERT_EQ(decoder.Decode(q.bytes()), kVopP);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(MacroblockAt(decoder.state(), 0, 1).vectors[k].x, -16);
  // The reference is the previous P-VOP's picture: luma 60 | 100-or-150-or-200 | 200.
  EXPECT_EQ(decoder.Luma(16, 0), 60);
  EXPECT_EQ(decoder.Luma(23, 9), 60);
  EXPECT_EQ(decoder.Luma(24, 9), 100);
  EXPECT_EQ(decoder.Chroma(1, 8, 0), 128);
  EXPECT_EQ(decoder.Chroma(1, 11, 7), 128);
  EXPECT_EQ(decoder.Chroma(1, 12, 7), 140);
}

}  // namespace
}  // namespace strova::decoder::testing

namespace strova::decoder::testing {
namespace {

// When the coded width shrinks, the records right of the new area must not keep serving
// as above-right candidates with vectors of an earlier VOP.
TEST(InterVop, ShrinkingTheCodedAreaForgetsOldRecords) {
  OpenedDecoder decoder(64, 48);
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, 12, 20);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);

  BitWriter p;
  VopFields vop;
  vop.type = 1;
  WriteVopHeader(p, vop);
  p.Put(1, 1);
  p.Put(1, 1);
  p.Put(0, 1);  // macroblock (0, 2): vector (10, 10)
  p.Put(1, 1);
  p.Put(0b11, 2);
  p.Put(0b0000010010, 10);
  p.Put(0b0000010010, 10);
  for (int i = 0; i < 9; ++i) p.Put(1, 1);
  p.Align();
  ASSERT_EQ(decoder.Decode(p.bytes()), kVopP);
  ASSERT_EQ(MacroblockAt(decoder.state(), 0, 2).vectors[2].y, 10);

  BitWriter q;
  WriteVol(q);
  q.StartCode(0xB2);
  q.Text("-net_encode_enable");
  q.Text("-real_width");
  q.Put(32, 32);
  WriteVopHeader(q, vop);
  q.Put(1, 1);  // (0, 0) not coded
  q.Put(0, 1);  // (0, 1): vector difference (20, 20), limited to (0, 20)
  q.Put(1, 1);
  q.Put(0b11, 2);
  q.Put(0b00000010000, 11);
  q.Put(0b00000010000, 11);
  q.Put(1, 1);  // (1, 0) not coded
  q.Put(0, 1);  // (1, 1): difference 0, so the vector is the predictor
  q.Put(1, 1);
  q.Put(0b11, 2);
  q.Put(1, 1);
  q.Put(1, 1);
  q.Put(1, 1);  // row 2 not coded
  q.Put(1, 1);
  q.Align();
  ASSERT_EQ(decoder.Decode(q.bytes()), kVopP);
  ASSERT_EQ(decoder.state().coded_width, 32);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 1).vectors[2].y, 20);
  // Candidates A = 0 (left, not coded), B = 20 (above), C = the record above right, outside
  // the new area: cleared, so 0, and the median is 0 (a stale C of 10 would give 10).
  EXPECT_EQ(MacroblockAt(decoder.state(), 1, 1).vectors[0].y, 0);
}

}  // namespace
}  // namespace strova::decoder::testing

namespace strova::decoder::testing {
namespace {

TEST(InterVop, FcodeZeroReadsAsOneAndEndsTheVopAfterTheFirstVector) {
  OpenedDecoder decoder(48, 16);
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, 3, 20);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  BitWriter p;
  VopFields vop;
  vop.type = 1;
  vop.fcode = 0;
  WriteVopHeader(p, vop);
  p.Put(1, 1);  // (0, 0) not coded: no vector, the VOP goes on
  p.Put(0, 1);  // (0, 1): vector difference (1, 0) read as f_code 1
  p.Put(1, 1);
  p.Put(0b11, 2);
  p.Put(0b010, 3);
  p.Put(1, 1);
  p.Put(1, 1);  // (0, 2) would be not coded, but the VOP has ended
  p.Align();
  ASSERT_EQ(decoder.Decode(p.bytes()), kVopP);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 0).mode, kModeNotCoded);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 1).vectors[0].x, 1);
  EXPECT_EQ(MacroblockAt(decoder.state(), 0, 2).mode, kModeIntra);
}

}  // namespace
}  // namespace strova::decoder::testing
