// The plain forms: the reference that every vector form must match bit for bit.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "decoder/dsp/dsp_forms.h"

namespace strova::decoder {
namespace plain {
namespace {

// Scalar integer code that scales coefficients, runs the inverse transform, turns the results into
// pixels, builds half-sample predictions and smooths block edges. The exported functions are thin
// shells over the helpers in the anonymous namespace, and SetPlainForms puts them in a table for
// callers to reach. They share no state, so data passes between steps only through the caller's
// buffers. The vector kernels also call the transform and edge filters here for cases they do not
// handle, so a change in rounding or clamping must be made on both sides.
inline uint8_t ClampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline int Clip(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Row results are kept at full width (they reach about 2^21 for int16 inputs); final
// values are saturated to int16, which the put and add steps clamp to the same pixel.
inline void Keep(int32_t* p, int64_t v) { *p = static_cast<int32_t>(v); }
// Chosen by IdctPass's Out type: the column pass writes int16 and saturates here, while the row
// pass writes int32 and must not, or large row results would change the column sums.
inline void Keep(int16_t* p, int64_t v) {
  *p = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// One 8-point pass in 64-bit arithmetic: an int16 row can sum past 2^31 (the largest gain
// of an output is 489702), and so can a column of row results.
template <typename In, typename Out>
inline void IdctPass(const In* data, Out* result, int step, int64_t rounding, int shift) {
  // Step 1 walks along a row and step 8 down a column. Widening happens before any multiplication,
  // so the products are 64-bit too.
  auto in = [&](int k) { return static_cast<int64_t>(data[k * step]); };
  const int64_t d0 = in(0), d1 = in(1), d2 = in(2), d3 = in(3);
  const int64_t d4 = in(4), d5 = in(5), d6 = in(6), d7 = in(7);

  // Even half, with coefficients scaled by 65536. Sharing z1 saves a multiplication: e3 works out
  // as 85627 * d2 + 35468 * d6, and e2 as 35468 * d2 - 85627 * d6.
  int64_t z1 = (d2 + d6) * 35468;
  const int64_t e2 = z1 - d6 * 121095;
  const int64_t e3 = z1 + d2 * 50159;
  // The rounding term enters through e0 and e1 alone, and each output contains exactly one of
  // them, so it is counted once per output.
  const int64_t e0 = (d0 + d4) * 65536 + rounding;
  const int64_t e1 = (d0 - d4) * 65536 + rounding;
  const int64_t f0 = e0 + e3, f3 = e0 - e3, f1 = e1 + e2, f2 = e1 - e2;

  // Odd half, with products shared through z1..z5, so one input's weight is spread over several
  // constants. In o3, d1 has 98391 - 58981 - 25571 + 77062 = 90901, the figure the vector form's
  // matrix and overflow bound rely on.
  int64_t o0 = d7, o1 = d5, o2 = d3, o3 = d1;
  z1 = o0 + o3;
  int64_t z2 = o1 + o2;
  int64_t z3 = o0 + o2;
  int64_t z4 = o1 + o3;
  const int64_t z5 = (z3 + z4) * 77062;
  o0 *= 19571;
  o1 *= 134553;
  o2 *= 201373;
  o3 *= 98391;
  z1 *= -58981;
  z2 *= -167963;
  z3 = z3 * -128553 + z5;
  z4 = z4 * -25571 + z5;
  o0 += z1 + z3;
  o1 += z2 + z4;
  o2 += z2 + z3;
  o3 += z1 + z4;

  auto out = [&](int k, int64_t v) { Keep(result + k * step, v >> shift); };
  out(0, f0 + o3);
  out(7, f0 - o3);
  out(1, f1 + o2);
  out(6, f1 - o2);
  out(2, f2 + o1);
  out(5, f2 - o1);
  out(3, f3 + o0);
  out(4, f3 - o0);
}

// Without branches on the level's sign, which are as unpredictable as the stream.
inline void DequantAc(int16_t* out, const int16_t* in, int first, int q) {
  const int twice_q = 2 * q;
  // Odd q adds q and even q adds q - 1: level -3 at q = 5 gives -(3 * 10 + 5) = -35, and level 3
  // at q = 4 gives 3 * 8 + 3 = 27.
  const int add = (q & 1) ? q : q - 1;
  for (int i = first; i < 64; ++i) {
    const int level = in[i];
    const bool negative = level < 0;
    const int magnitude = negative ? -level : level;
    const int limit = negative ? 2048 : 2047;
    int v = magnitude * twice_q + add;
    v = v > limit ? limit : v;
    v = negative ? -v : v;
    // Zero needs its own case, since the formula would turn it into add. The level was read before
    // this store, so out may equal in.
    out[i] = static_cast<int16_t>(level == 0 ? 0 : v);
  }
}

// The edge filter on six samples; inlined into the plain loops, and the conditions are
// selects rather than branches.
inline void FilterSamples(const uint8_t* src, uint8_t* dst, int src_step, int dst_step, int beta,
                          int tc) {
  // All six samples are loaded before the first store, because the vertical edge filter passes the
  // same pointer as src and dst.
  const int p2 = src[-3 * src_step], p1 = src[-2 * src_step], p0 = src[-src_step];
  const int q0 = src[0], q1 = src[src_step], q2 = src[2 * src_step];
  // Example with 100 100 100 | 108 108 108, beta 20 and tc 4: m is 104, p1 becomes 102, q1 106,
  // and d is 28 >> 3 = 3, giving 100 102 103 | 105 106 108.
  const int m = (p0 + q0 + 1) >> 1;
  const int stepped_p1 = p1 + Clip(((m + p2) >> 1) - p1, -tc, tc);
  const int stepped_q1 = q1 + Clip(((m + q2) >> 1) - q1, -tc, tc);
  // Beta gates only the outer samples; p0 and q0 move by d whatever its value. With beta 0 neither
  // outer sample changes.
  const int new_p1 = std::abs(p2 - p0) < beta ? stepped_p1 : p1;
  const int new_q1 = std::abs(q2 - q0) < beta ? stepped_q1 : q1;
  const int d = Clip(((q0 - p0) * 4 + p1 - q1 + 4) >> 3, -(tc + 2), tc + 2);
  // No clamp is needed for p1 and q1, which move towards an average of bytes without passing it;
  // p0 + d and q0 - d can leave 0..255.
  dst[-2 * dst_step] = static_cast<uint8_t>(new_p1);
  dst[-dst_step] = ClampByte(p0 + d);
  dst[0] = ClampByte(q0 - d);
  dst[dst_step] = static_cast<uint8_t>(new_q1);
}

template <int N>
void InterpolateH(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride) {
  for (int i = 0; i < N; ++i, dst += dst_stride, src += src_stride) {
    for (int j = 0; j < N; ++j) dst[j] = static_cast<uint8_t>((src[j] + src[j + 1] + 1) >> 1);
  }
}

template <int N>
void InterpolateV(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride) {
  for (int i = 0; i < N; ++i, dst += dst_stride, src += src_stride) {
    for (int j = 0; j < N; ++j) {
      dst[j] = static_cast<uint8_t>((src[j] + src[j + src_stride] + 1) >> 1);
    }
  }
}

template <int N>
void InterpolateHv(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride) {
  for (int i = 0; i < N; ++i, dst += dst_stride, src += src_stride) {
    const uint8_t* below = src + src_stride;
    for (int j = 0; j < N; ++j) {
      // One rounding for the four-sample sum. Averaging two rounded averages differs: 0, 0, 0, 1
      // gives 0 here but 1 that way.
      dst[j] = static_cast<uint8_t>((src[j] + src[j + 1] + below[j] + below[j + 1] + 2) >> 2);
    }
  }
}

template <int N>
void Copy(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride) {
  for (int i = 0; i < N; ++i, dst += dst_stride, src += src_stride) std::memcpy(dst, src, N);
}

}  // namespace

// The slot must still be callable, because the table-wide EndSimd calls through it
// unconditionally.
void EndSimd() {}

void Idct(int16_t* block) {
  int32_t rows[64];
  // Rows must come first, as the rounding between passes makes the order visible. The shifts total
  // 35 bits: 32 remove the two 65536 scales and 3 divide by 8. A lone block[0] of 80 gives 640
  // across its row, then 10 in all 64 places.
  for (int row = 0; row < 8; ++row) IdctPass(block + 8 * row, rows + 8 * row, 1, 4096, 13);
  for (int column = 0; column < 8; ++column) {
    IdctPass(rows + column, block + column, 8, 32 * 65536, 22);
  }
}

void InterpolateH8(uint8_t* d, const uint8_t* s, int ds, int ss) { InterpolateH<8>(d, s, ds, ss); }
void InterpolateV8(uint8_t* d, const uint8_t* s, int ds, int ss) { InterpolateV<8>(d, s, ds, ss); }
void InterpolateHv8(uint8_t* d, const uint8_t* s, int ds, int ss) {
  InterpolateHv<8>(d, s, ds, ss);
}
void InterpolateH16(uint8_t* d, const uint8_t* s, int ds, int ss) {
  InterpolateH<16>(d, s, ds, ss);
}
void InterpolateV16(uint8_t* d, const uint8_t* s, int ds, int ss) {
  InterpolateV<16>(d, s, ds, ss);
}
void InterpolateHv16(uint8_t* d, const uint8_t* s, int ds, int ss) {
  InterpolateHv<16>(d, s, ds, ss);
}

void AddBlock(uint8_t* dst, const uint8_t* prediction, const int16_t* residual, int dst_stride,
              int prediction_stride) {
  for (int i = 0; i < 8; ++i, dst += dst_stride, prediction += prediction_stride, residual += 8) {
    for (int j = 0; j < 8; ++j) dst[j] = ClampByte(prediction[j] + residual[j]);
  }
}

void DequantIntra(int16_t* out, const int16_t* in, int quantiser, int dc_scaler) {
  const int16_t dc = DequantDc(in[0], dc_scaler);
  // Starting at 1 keeps the quantiser away from the first value, which is scaled by dc_scaler
  // alone: 300 * 8 = 2400 is limited to 2047.
  DequantAc(out, in, 1, LimitQuantiser(quantiser));
  out[0] = dc;
}

void DequantInter(int16_t* out, const int16_t* in, int quantiser) {
  DequantAc(out, in, 0, LimitQuantiser(quantiser));
}

void PutBlock(uint8_t* dst, const int16_t* values, int dst_stride, int values_per_row) {
  for (int i = 0; i < 8; ++i, dst += dst_stride, values += values_per_row) {
    for (int j = 0; j < 8; ++j) dst[j] = ClampByte(values[j]);
  }
}

void Copy8(uint8_t* d, const uint8_t* s, int ds, int ss) { Copy<8>(d, s, ds, ss); }
void Copy16(uint8_t* d, const uint8_t* s, int ds, int ss) { Copy<16>(d, s, ds, ss); }

// Does not limit beta and tc itself; callers pass limited values, since a negative tc would invert
// the clip range.
void FilterEdgeSamples(const uint8_t* src, uint8_t* dst, int src_step, int dst_step, int beta,
                       int tc) {
  FilterSamples(src, dst, src_step, dst_step, beta, tc);
}

void FilterHorizontalEdge(uint8_t* dst_row, const uint8_t* src_row, int stride, int beta, int tc) {
  beta = LimitFilterParameter(beta);
  tc = LimitFilterParameter(tc);
  for (int j = 0; j < stride; ++j) {
    FilterSamples(src_row + j, dst_row + j, stride, stride, beta, tc);
  }
}

void FilterVerticalEdge(uint8_t* strip, int stride, int beta, int tc, int rows) {
  FilterVerticalEdgeColumns(strip, stride, 8, stride, beta, tc, rows);
}

void FilterHorizontalEdgeColumns(uint8_t* dst_row, const uint8_t* src_row, int stride, int begin,
                                 int end, int beta, int tc) {
  beta = LimitFilterParameter(beta);
  tc = LimitFilterParameter(tc);
  // Each column is filtered from its own samples only, so splitting a row into ranges gives the
  // same pixels as one call. An empty range does nothing.
  for (int j = begin; j < end; ++j) {
    FilterSamples(src_row + j, dst_row + j, stride, stride, beta, tc);
  }
}

void FilterVerticalEdgeColumns(uint8_t* strip, int stride, int first_edge, int width, int beta,
                               int tc, int rows) {
  beta = LimitFilterParameter(beta);
  tc = LimitFilterParameter(tc);
  for (int i = 0; i < rows; ++i) {
    uint8_t* row = strip + static_cast<ptrdiff_t>(i) * stride;
    // An edge reads up to column e + 2, hence the bound: width 19 filters edge 16, width 18 skips
    // it. Edge e writes e - 2..e + 1 and the next reads from e + 5, so edges do not affect each
    // other.
    for (int e = first_edge; e + 3 <= width; e += 8) {
      FilterSamples(row + e, row + e, 1, 1, beta, tc);
    }
  }
}

}  // namespace plain

// Must run before the vector setters, as DspFill does: it overwrites their slots, and those they
// leave alone, such as end_simd in the SSE2 set, keep the values given here.
void SetPlainForms(DspTable* t) {
  t->end_simd = plain::EndSimd;
  t->idct = plain::Idct;
  // The full transform also serves blocks with only top-left values; the zeros simply add nothing.
  t->idct_top_left = plain::Idct;
  t->interpolate_h8 = plain::InterpolateH8;
  t->interpolate_v8 = plain::InterpolateV8;
  t->interpolate_hv8 = plain::InterpolateHv8;
  t->interpolate_h16 = plain::InterpolateH16;
  t->interpolate_v16 = plain::InterpolateV16;
  t->interpolate_hv16 = plain::InterpolateHv16;
  t->add_block = plain::AddBlock;
  t->dequant_intra = plain::DequantIntra;
  t->dequant_inter = plain::DequantInter;
  t->put_block = plain::PutBlock;
  t->copy8 = plain::Copy8;
  t->copy16 = plain::Copy16;
  t->filter_horizontal_edge = plain::FilterHorizontalEdge;
  t->filter_vertical_edge = plain::FilterVerticalEdge;
  t->filter_horizontal_edge_columns = plain::FilterHorizontalEdgeColumns;
  t->filter_vertical_edge_columns = plain::FilterVerticalEdgeColumns;
}

}  // namespace strova::decoder
