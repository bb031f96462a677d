// Known answers for the plain forms, which every vector form is measured against.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/dsp/dsp_table.h"
#include "decoder/dsp/kernel_check.h"

namespace strova::decoder {
namespace {

DspTable Plain() {
  DspTable t;
  DspFill(kDspMaskPlain, &t);
  return t;
}

TEST(PlainIdct, DcOnlyBlockRoundsHalvesUp) {
  const DspTable plain = Plain();
  for (int dc : {-2048, -1029, -12, -4, -1, 0, 3, 4, 12, 20, 1028, 2047}) {
    std::array<int16_t, 64> block{};
    block[0] = static_cast<int16_t>(dc);
    plain.idct(block.data());
    for (int16_t v : block) ASSERT_EQ(v, (dc + 4) >> 3) << "dc " << dc;
  }
}

// An independent reference: the 8-point matrix of rounded cosines (65536 for input 0,
// otherwise 65536 * sqrt(2) * cos((2k + 1) v pi / 16)), applied to the rows and then the
// columns in 64-bit arithmetic with the plain form's roundings and shifts. Not saturated.
std::array<int64_t, 64> ExactIdct(const int16_t* in) {
  int64_t c[8][8];
  for (int k = 0; k < 8; ++k) {
    for (int v = 0; v < 8; ++v) {
      c[k][v] =
          v == 0 ? 65536 : std::llround(65536 * M_SQRT2 * std::cos((2 * k + 1) * v * M_PI / 16));
    }
  }
  int64_t rows[64];
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) {
      int64_t sum = 4096;
      for (int v = 0; v < 8; ++v) sum += c[k][v] * in[8 * r + v];
      rows[8 * r + k] = sum >> 13;
    }
  }
  std::array<int64_t, 64> out;
  for (int column = 0; column < 8; ++column) {
    for (int k = 0; k < 8; ++k) {
      int64_t sum = 32 * 65536;
      for (int v = 0; v < 8; ++v) sum += c[k][v] * rows[8 * v + column];
      out[8 * k + column] = sum >> 22;
    }
  }
  return out;
}

int16_t Saturated(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// Every kind of block the kernel harness makes, from ordinary ones to ones whose sums
// leave 32 bits in either pass or whose row results leave int16.
TEST(PlainIdct, EqualsTheExactIntegerTransformSaturated) {
  const DspTable plain = Plain();
  kernel_check::Rng rng(11);
  for (int trial = 0; trial < 20000; ++trial) {
    std::array<int16_t, 64> block;
    kernel_check::FillIdctCase(rng, trial, block.data());
    const std::array<int64_t, 64> exact = ExactIdct(block.data());
    plain.idct(block.data());
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(block[i], Saturated(exact[i])) << "trial " << trial << " element " << i;
    }
  }
}

// The block of the decoder's bright-corner case: 528 in the corner, where 32-bit column
// sums gave -496.
TEST(PlainIdct, ColumnSumPastThirtyTwoBitsKeepsItsValue) {
  const DspTable plain = Plain();
  std::array<int16_t, 64> block{};
  block[0] = 2040;
  block[1] = block[8] = 787;
  ASSERT_EQ(ExactIdct(block.data())[0], 528);
  plain.idct(block.data());
  EXPECT_EQ(block[0], 528);
  EXPECT_EQ(block[1], 507);
  EXPECT_EQ(block[63], -18);
}

TEST(PlainIdct, ResultsBeyondInt16Saturate) {
  const DspTable plain = Plain();
  for (int16_t level : {int16_t{32767}, int16_t{-32768}}) {
    std::array<int16_t, 64> block;
    block.fill(level);
    const std::array<int64_t, 64> exact = ExactIdct(block.data());
    ASSERT_GT(std::abs(exact[0]), 32768) << level;
    plain.idct(block.data());
    EXPECT_EQ(block[0], level) << "the corner saturates to the input's sign";
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], Saturated(exact[i])) << level << " " << i;
  }
}

// The fixed-point transform stays within one level of the exact one.
TEST(PlainIdct, AgreesWithExactTransformWithinOne) {
  const DspTable plain = Plain();
  kernel_check::Rng rng(7);
  double basis[8][8];
  for (int x = 0; x < 8; ++x) {
    for (int u = 0; u < 8; ++u) {
      basis[x][u] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * M_PI / 16);
    }
  }
  for (int trial = 0; trial < 500; ++trial) {
    std::array<int16_t, 64> block{};
    const int nonzero = rng.Range(1, 64);
    for (int k = 0; k < nonzero; ++k) {
      block[rng.Range(0, 63)] = static_cast<int16_t>(rng.Range(-256, 255));
    }
    double exact[64];
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        double sum = 0;
        for (int v = 0; v < 8; ++v) {
          for (int u = 0; u < 8; ++u) sum += basis[y][v] * basis[x][u] * block[v * 8 + u];
        }
        exact[y * 8 + x] = sum;
      }
    }
    plain.idct(block.data());
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(block[i], exact[i], 1.0) << "trial " << trial;
  }
}

TEST(PlainInterpolation, RoundsHalvesUp) {
  const DspTable plain = Plain();
  // Rows alternate so that every output of both directions sees odd sums.
  uint8_t src[17 * 17];
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; j < 17; ++j) src[i * 17 + j] = static_cast<uint8_t>((i + j) & 1 ? 255 : 0);
  }
  src[0] = 1;  // top-left four samples: 1, 255, 255, 0
  uint8_t out[16 * 16];
  plain.interpolate_h16(out, src, 16, 17);
  EXPECT_EQ(out[0], 128);  // (1 + 255 + 1) >> 1
  EXPECT_EQ(out[1], 128);  // (255 + 0 + 1) >> 1
  plain.interpolate_v8(out, src, 8, 17);
  EXPECT_EQ(out[0], 128);
  plain.interpolate_hv8(out, src, 8, 17);
  EXPECT_EQ(out[0], 128);  // (1 + 255 + 255 + 0 + 2) >> 2
  EXPECT_EQ(out[1], 128);  // (255 + 0 + 0 + 255 + 2) >> 2 = 128
  uint8_t flat[17 * 17];
  std::memset(flat, 255, sizeof(flat));
  plain.interpolate_hv16(out, flat, 16, 17);
  for (uint8_t v : out) ASSERT_EQ(v, 255);
}

struct DequantCase {
  int q;
  int level;
  int expected;
};

TEST(PlainDequant, InterFormulaAndLimits) {
  const DspTable plain = Plain();
  const DequantCase cases[] = {
      {1, 1, 3},      {2, 1, 5},        {2, -1, -5},        {3, 2, 15},
      {4, 255, 2043}, {31, 33, 2047},   {31, -34, -2048},   {31, 32, 2015},
      {16, 0, 0},     {1, 32767, 2047}, {1, -32768, -2048}, {0, 1, 3},  // 0 limited to 1
      {40, 1, 93},                                                      // 40 limited to 31
  };
  for (const DequantCase& c : cases) {
    std::array<int16_t, 64> in{}, out{};
    in[0] = in[37] = static_cast<int16_t>(c.level);
    plain.dequant_inter(out.data(), in.data(), c.q);
    EXPECT_EQ(out[0], c.expected) << "q " << c.q << " level " << c.level;
    EXPECT_EQ(out[37], c.expected) << "q " << c.q << " level " << c.level;
    EXPECT_EQ(out[1], 0);
  }
}

TEST(PlainDequant, IntraScalesTheDcAndQuantisesTheRest) {
  const DspTable plain = Plain();
  std::array<int16_t, 64> in{}, out{};
  in[0] = 16;
  in[1] = -3;
  plain.dequant_intra(out.data(), in.data(), 4, 8);
  EXPECT_EQ(out[0], 128);
  EXPECT_EQ(out[1], -(3 * 8 + 3));
  in[0] = 300;
  plain.dequant_intra(out.data(), in.data(), 4, 8);
  EXPECT_EQ(out[0], 2047);
  in[0] = -300;
  plain.dequant_intra(in.data(), in.data(), 4, 8);  // in place
  EXPECT_EQ(in[0], -2048);
  EXPECT_EQ(in[1], -27);
}

TEST(PlainAddAndPut, LimitToBytes) {
  const DspTable plain = Plain();
  uint8_t prediction[8 * 8];
  std::memset(prediction, 250, sizeof(prediction));
  prediction[1] = 5;
  std::array<int16_t, 64> residual{};
  residual[0] = 10;
  residual[1] = -10;
  residual[2] = -32768;
  residual[3] = 32767;
  uint8_t out[8 * 8];
  plain.add_block(out, prediction, residual.data(), 8, 8);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(out[4], 250);
  plain.put_block(out, residual.data(), 8, 8);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 255);
}

// Two flat 8-sample blocks of 100 and 140 across one edge, q = 10 (beta 10, tc 5).
TEST(PlainEdgeFilter, StepOfFortyMovesByAtMostTcAndTcPlusTwo) {
  const DspTable plain = Plain();
  constexpr int kWidth = 16;
  uint8_t row[8 * kWidth];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < kWidth; ++j) row[i * kWidth + j] = j < 8 ? 100 : 140;
  }
  plain.filter_vertical_edge(row, kWidth, 10, 5, 8);
  for (int i = 0; i < 8; ++i) {
    const uint8_t* r = row + i * kWidth;
    const uint8_t expected[kWidth] = {100, 100, 100, 100, 100, 100, 105, 107,
                                      133, 135, 140, 140, 140, 140, 140, 140};
    for (int j = 0; j < kWidth; ++j) ASSERT_EQ(r[j], expected[j]) << "row " << i << " col " << j;
  }

  // The same step across a horizontal edge, read from the source, written to the target.
  uint8_t src[16 * kWidth], dst[16 * kWidth];
  for (int i = 0; i < 16; ++i) std::memset(src + i * kWidth, i < 8 ? 100 : 140, kWidth);
  std::memset(dst, 7, sizeof(dst));
  plain.filter_horizontal_edge(dst + 8 * kWidth, src + 8 * kWidth, kWidth, 10, 5);
  const int expected_rows[4] = {105, 107, 133, 135};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < kWidth; ++j) {
      const int expected = (i >= 6 && i <= 9) ? expected_rows[i - 6] : 7;
      ASSERT_EQ(dst[i * kWidth + j], expected) << "row " << i << " col " << j;
    }
  }
}

TEST(PlainEdgeFilter, FlatPictureIsUnchangedAndBordersAreNotFiltered) {
  const DspTable plain = Plain();
  constexpr int kWidth = 24;
  uint8_t strip[8 * kWidth];
  std::memset(strip, 77, sizeof(strip));
  plain.filter_vertical_edge(strip, kWidth, 20, 25, 8);
  for (uint8_t v : strip) ASSERT_EQ(v, 77);

  // Random content: columns 0..5 and the last two columns are never written.
  kernel_check::Rng rng(3);
  for (uint8_t& v : strip) v = static_cast<uint8_t>(rng.Next());
  uint8_t before[sizeof(strip)];
  std::memcpy(before, strip, sizeof(strip));
  plain.filter_vertical_edge(strip, kWidth, 255, 255, 5);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < kWidth; ++j) {
      const bool written = i < 5 && ((j >= 6 && j <= 9) || (j >= 14 && j <= 17));
      if (!written) {
        ASSERT_EQ(strip[i * kWidth + j], before[i * kWidth + j]) << i << "," << j;
      }
    }
  }
}

// The column range forms against the whole-row forms: on a range, a horizontal edge writes
// what the whole edge writes there and nothing else; the vertical edges from first_edge up to
// a bound write what the whole strip's pass writes in those edges' columns (each edge reads
// only its own six columns, so the edges are independent) and nothing else.
TEST(PlainEdgeFilter, ColumnRangesWriteWhatTheWholeRowsWriteThere) {
  const DspTable plain = Plain();
  kernel_check::Rng rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const int width = 8 * rng.Range(1, 30) + (trial % 5 == 0 ? rng.Range(1, 7) : 0);
    const int rows = trial % 4 == 0 ? rng.Range(1, 7) : 8;
    const int beta = rng.Range(0, 40);
    const int tc = rng.Range(0, 30);
    std::vector<uint8_t> source(size_t(6) * width);
    for (uint8_t& v : source) v = static_cast<uint8_t>(100 + rng.Range(-12, 12));
    std::vector<uint8_t> whole(source.size(), 0x5A), range(source.size(), 0x5A);
    const int begin = rng.Range(0, width);
    const int end = rng.Range(begin, width);
    plain.filter_horizontal_edge(whole.data() + 3 * width, source.data() + 3 * width, width, beta,
                                 tc);
    plain.filter_horizontal_edge_columns(range.data() + 3 * width, source.data() + 3 * width,
                                         width, begin, end, beta, tc);
    for (size_t i = 0; i < range.size(); ++i) {
      const int column = int(i % size_t(width));
      const uint8_t expected = column >= begin && column < end ? whole[i] : uint8_t(0x5A);
      ASSERT_EQ(range[i], expected) << "trial " << trial << " at " << i;
    }

    std::vector<uint8_t> strip(size_t(rows) * width);
    for (uint8_t& v : strip) v = static_cast<uint8_t>(100 + rng.Range(-12, 12));
    std::vector<uint8_t> filtered = strip, ranged = strip;
    const int first_edge = 8 * rng.Range(1, width / 8 + 1);
    const int bound = rng.Range(0, width);
    plain.filter_vertical_edge(filtered.data(), width, beta, tc, rows);
    plain.filter_vertical_edge_columns(ranged.data(), width, first_edge, bound, beta, tc, rows);
    for (size_t i = 0; i < ranged.size(); ++i) {
      const int column = int(i % size_t(width));
      const int edge = (column + 2) / 8 * 8;  // the edge whose written columns hold it
      const bool written = edge >= first_edge && edge + 3 <= bound && column >= edge - 2 &&
                           column <= edge + 1;
      ASSERT_EQ(ranged[i], written ? filtered[i] : strip[i]) << "trial " << trial << " at " << i;
    }
  }
}

}  // namespace
}  // namespace strova::decoder
