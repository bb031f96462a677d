#pragma once
// 128-bit kernels shared by the SSE2 and AVX2 files. Included only by those files; the
// anonymous namespace gives each file its own copy compiled with its own flags, so the
// linker can never hand the SSE2 table a copy that was compiled for AVX2.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "decoder/dsp/dsp_forms.h"

namespace strova::decoder {
namespace {  // NOLINT(build/namespaces): internal linkage on purpose, see above

inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load16(const void* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store16(void* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline const uint8_t* Row(const uint8_t* p, int stride, int i) {
  return p + static_cast<ptrdiff_t>(stride) * i;
}
inline uint8_t* Row(uint8_t* p, int stride, int i) {
  return p + static_cast<ptrdiff_t>(stride) * i;
}

// ---- inverse DCT ----------------------------------------------------------------
//
// The plain form's butterflies, expanded into one integer matrix and evaluated modulo
// 2^32: every coefficient C is split into C = hi * 65536 + lo with lo a signed 16-bit
// value; lo terms go through pmaddwd, hi terms are sums of inputs shifted into the upper
// half of each 32-bit lane.
//
// That is exact while every sum stays inside 32 bits and every row result inside int16;
// a block that might leave either goes to the plain form, which computes in 64 bits.
// Inputs within -4096..4095 keep the row sums inside (an output's largest gain is
// 489702). Row results are packed with saturation, and a saturated one always fails the
// column test, which bounds a column sum by sum_j M_j |r_j|: M_j is the largest
// coefficient magnitude of input j, 65536 (j = 0, 4), 85627 (2, 6) or 90901 (odd j). The
// weights are M_j / 16 rounded up, so that the weighted sum of any int16 values fits a
// 32-bit lane; the sum is exact while 16 W + 2^21 (the rounding) stays below 2^31.
inline constexpr int16_t kIdctInputBias = 4096;  // -4096..4095 -> 0..8191
inline constexpr int16_t kIdctInputOutside = static_cast<int16_t>(0xE000);
inline constexpr int16_t kIdctWeightEven = 4096;     // inputs 0 and 4
inline constexpr int16_t kIdctWeightQuarter = 5352;  // inputs 2 and 6
inline constexpr int16_t kIdctWeightOdd = 5682;      // inputs 1, 3, 5 and 7
inline constexpr int32_t kIdctColumnLimit =
    static_cast<int32_t>(((int64_t{1} << 31) - 1 - (1 << 21)) / 16);

inline __m128i Pair(int16_t a, int16_t b) {
  return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a)) |
                        (static_cast<int32_t>(b) << 16));
}

inline void Transpose(__m128i r[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// One 8-point pass on four transforms, from interleaved inputs pXY = X | Y << 16 per
// 32-bit lane (pairs 04, 15, 26, 37). X << 16 and Y << 16 (the hi parts, whose
// coefficients are 0 or +-1) come from the same registers by a shift and a mask, so no
// further shuffles are needed. Gives the eight 32-bit sums before the final shift.
inline void IdctHalf(const __m128i p[4], __m128i rounding, __m128i out[8]) {
  const __m128i p04 = p[0], p15 = p[1], p26 = p[2], p37 = p[3];
  const __m128i high = _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  const __m128i s0 = _mm_slli_epi32(p04, 16), s4 = _mm_and_si128(p04, high);
  const __m128i s1 = _mm_slli_epi32(p15, 16), s5 = _mm_and_si128(p15, high);
  const __m128i s2 = _mm_slli_epi32(p26, 16), s6 = _mm_and_si128(p26, high);
  const __m128i s3 = _mm_slli_epi32(p37, 16), s7 = _mm_and_si128(p37, high);
  const __m128i e0 = _mm_add_epi32(_mm_add_epi32(s0, s4), rounding);
  const __m128i e1 = _mm_add_epi32(_mm_sub_epi32(s0, s4), rounding);
  const __m128i e3 = _mm_add_epi32(_mm_madd_epi16(p26, Pair(20091, -30068)), _mm_add_epi32(s2, s6));
  const __m128i e2 =
      _mm_add_epi32(_mm_madd_epi16(p26, Pair(-30068, -20091)), _mm_sub_epi32(s2, s6));
  const __m128i f0 = _mm_add_epi32(e0, e3), f3 = _mm_sub_epi32(e0, e3);
  const __m128i f1 = _mm_add_epi32(e1, e2), f2 = _mm_sub_epi32(e1, e2);
  auto odd = [&](int16_t k1, int16_t k5, int16_t k3, int16_t k7, __m128i hi) {
    return _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(p15, Pair(k1, k5)), _mm_madd_epi16(p37, Pair(k3, k7))), hi);
  };
  const __m128i o0 = odd(18081, 11526, 14045, -25365, _mm_sub_epi32(_mm_sub_epi32(s5, s3), s7));
  const __m128i o1 = odd(-14045, 18081, -25365, 11526, _mm_add_epi32(_mm_sub_epi32(s1, s3), s7));
  const __m128i o2 = odd(11526, -25365, -18081, 14045, _mm_sub_epi32(_mm_sub_epi32(s1, s7), s5));
  const __m128i o3 = odd(25365, -14045, 11526, 18081, _mm_add_epi32(_mm_add_epi32(s1, s3), s5));
  out[0] = _mm_add_epi32(f0, o3);
  out[7] = _mm_sub_epi32(f0, o3);
  out[1] = _mm_add_epi32(f1, o2);
  out[6] = _mm_sub_epi32(f1, o2);
  out[2] = _mm_add_epi32(f2, o1);
  out[5] = _mm_sub_epi32(f2, o1);
  out[3] = _mm_add_epi32(f3, o0);
  out[4] = _mm_sub_epi32(f3, o0);
}

// q[0..3]: the pairs (x0,x4) (x1,x5) (x2,x6) (x3,x7) of four lines, one line per
// register -> p[0..3]: pair k of the four lines, one line per 32-bit lane.
inline void TransposePairs(const __m128i q[4], __m128i p[4]) {
  const __m128i t0 = _mm_unpacklo_epi32(q[0], q[1]), t1 = _mm_unpacklo_epi32(q[2], q[3]);
  const __m128i t2 = _mm_unpackhi_epi32(q[0], q[1]), t3 = _mm_unpackhi_epi32(q[2], q[3]);
  p[0] = _mm_unpacklo_epi64(t0, t1);
  p[1] = _mm_unpackhi_epi64(t0, t1);
  p[2] = _mm_unpacklo_epi64(t2, t3);
  p[3] = _mm_unpackhi_epi64(t2, t3);
}

// 16-bit magnitudes, -32768 taken as 32767, so that pmaddwd never sees a negative one.
inline __m128i Magnitude16(__m128i v) {
  return _mm_max_epi16(v, _mm_subs_epi16(_mm_setzero_si128(), v));
}

// All ones in the lane of a column (pairs as IdctHalf takes them) whose sums might leave
// 32 bits.
inline __m128i ColumnMayOverflow(const __m128i p[4]) {
  const __m128i even = _mm_set1_epi16(kIdctWeightEven);
  const __m128i quarter = _mm_set1_epi16(kIdctWeightQuarter);
  const __m128i odd = _mm_set1_epi16(kIdctWeightOdd);
  const __m128i w = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(Magnitude16(p[0]), even),
                                                _mm_madd_epi16(Magnitude16(p[2]), quarter)),
                                  _mm_add_epi32(_mm_madd_epi16(Magnitude16(p[1]), odd),
                                                _mm_madd_epi16(Magnitude16(p[3]), odd)));
  return _mm_cmpgt_epi32(w, _mm_set1_epi32(kIdctColumnLimit));
}

// Rows first, then columns, without a full transpose: a row's pairs come from one
// interleave with its own upper half; between the passes, each column's eight row
// results are packed into one register and interleaved the same way.
inline void Idct(int16_t* block) {
  __m128i q[8], p_low[4], p_high[4], low[8], high[8];
  const __m128i bias = _mm_set1_epi16(kIdctInputBias);
  __m128i biased = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    const __m128i row = Load16(block + 8 * r);
    biased = _mm_or_si128(biased, _mm_add_epi16(row, bias));
    q[r] = _mm_unpacklo_epi16(row, _mm_srli_si128(row, 8));
  }
  TransposePairs(q, p_low);
  TransposePairs(q + 4, p_high);
  IdctHalf(p_low, _mm_set1_epi32(4096), low);    // rows 0..3, one per lane
  IdctHalf(p_high, _mm_set1_epi32(4096), high);  // rows 4..7
  for (int c = 0; c < 8; ++c) {
    const __m128i column = _mm_packs_epi32(_mm_srai_epi32(low[c], 13), _mm_srai_epi32(high[c], 13));
    q[c] = _mm_unpacklo_epi16(column, _mm_srli_si128(column, 8));
  }
  TransposePairs(q, p_low);
  TransposePairs(q + 4, p_high);
  const __m128i unsafe =
      _mm_or_si128(_mm_and_si128(biased, _mm_set1_epi16(kIdctInputOutside)),
                   _mm_or_si128(ColumnMayOverflow(p_low), ColumnMayOverflow(p_high)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(unsafe, _mm_setzero_si128())) != 0xFFFF) [[unlikely]] {
    plain::Idct(block);
    return;
  }
  IdctHalf(p_low, _mm_set1_epi32(32 * 65536), low);    // columns 0..3
  IdctHalf(p_high, _mm_set1_epi32(32 * 65536), high);  // columns 4..7
  for (int i = 0; i < 8; ++i) {
    Store16(block + 8 * i,
            _mm_packs_epi32(_mm_srai_epi32(low[i], 22), _mm_srai_epi32(high[i], 22)));
  }
}

// ---- inverse DCT of a block whose non-zero values lie in its top-left 4 x 4 ---------
//
// The same sums as Idct with inputs 4..7 of every line zero: their products and hi parts
// drop out, so a line's pairs are (x0,x2) and (x1,x3), and rows 4..7 (all zero, and zero
// after the row pass) are never computed. The range tests are Idct's on what is left.

// One 8-point pass on four lines whose inputs 4..7 are zero: p02 = x0 | x2 << 16 and
// p13 = x1 | x3 << 16 per 32-bit lane. Gives the eight 32-bit sums before the final shift.
inline void IdctHalfTopLeft(__m128i p02, __m128i p13, __m128i rounding, __m128i out[8]) {
  const __m128i high = _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  const __m128i s0 = _mm_slli_epi32(p02, 16), s2 = _mm_and_si128(p02, high);
  const __m128i s1 = _mm_slli_epi32(p13, 16), s3 = _mm_and_si128(p13, high);
  const __m128i e0 = _mm_add_epi32(s0, rounding);
  const __m128i e3 = _mm_add_epi32(_mm_madd_epi16(p02, Pair(0, 20091)), s2);
  const __m128i e2 = _mm_add_epi32(_mm_madd_epi16(p02, Pair(0, -30068)), s2);
  const __m128i f0 = _mm_add_epi32(e0, e3), f3 = _mm_sub_epi32(e0, e3);
  const __m128i f1 = _mm_add_epi32(e0, e2), f2 = _mm_sub_epi32(e0, e2);
  const __m128i o0 = _mm_sub_epi32(_mm_madd_epi16(p13, Pair(18081, 14045)), s3);
  const __m128i o1 =
      _mm_add_epi32(_mm_madd_epi16(p13, Pair(-14045, -25365)), _mm_sub_epi32(s1, s3));
  const __m128i o2 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(11526, -18081)), s1);
  const __m128i o3 =
      _mm_add_epi32(_mm_madd_epi16(p13, Pair(25365, 11526)), _mm_add_epi32(s1, s3));
  out[0] = _mm_add_epi32(f0, o3);
  out[7] = _mm_sub_epi32(f0, o3);
  out[1] = _mm_add_epi32(f1, o2);
  out[6] = _mm_sub_epi32(f1, o2);
  out[2] = _mm_add_epi32(f2, o1);
  out[5] = _mm_sub_epi32(f2, o1);
  out[3] = _mm_add_epi32(f3, o0);
  out[4] = _mm_sub_epi32(f3, o0);
}

// Words w0..w3 of a register -> the pairs (w0,w2) and (w1,w3) in its first two lanes.
inline __m128i TopLeftPairs(__m128i words) {
  return _mm_unpacklo_epi16(words, _mm_srli_si128(words, 4));
}

// Lanes [02, 13, -, -] of four lines -> all four lines' 02 pairs, and their 13 pairs.
inline void GatherTopLeftPairs(const __m128i q[4], __m128i* p02, __m128i* p13) {
  const __m128i t0 = _mm_unpacklo_epi32(q[0], q[1]), t1 = _mm_unpacklo_epi32(q[2], q[3]);
  *p02 = _mm_unpacklo_epi64(t0, t1);
  *p13 = _mm_unpackhi_epi64(t0, t1);
}

// Idct's column test for columns whose rows 4..7 are zero.
inline __m128i TopLeftColumnMayOverflow(__m128i p02, __m128i p13) {
  const __m128i w = _mm_add_epi32(
      _mm_madd_epi16(Magnitude16(p02), Pair(kIdctWeightEven, kIdctWeightQuarter)),
      _mm_madd_epi16(Magnitude16(p13), _mm_set1_epi16(kIdctWeightOdd)));
  return _mm_cmpgt_epi32(w, _mm_set1_epi32(kIdctColumnLimit));
}

// The row pass of the four non-zero rows: their input test bits, and per column the
// pairs (r0,r2) and (r1,r3) of its four row results, columns 0..3 in the lanes of
// *low02 / *low13 and columns 4..7 in *high02 / *high13.
inline __m128i TopLeftRowPass(const int16_t* block, __m128i* low02, __m128i* low13,
                              __m128i* high02, __m128i* high13) {
  const __m128i bias = _mm_set1_epi16(kIdctInputBias);
  __m128i biased = _mm_setzero_si128();
  __m128i q[4];
  for (int r = 0; r < 4; ++r) {
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 8 * r));
    biased = _mm_or_si128(biased, _mm_add_epi16(row, bias));
    q[r] = TopLeftPairs(row);
  }
  __m128i p02, p13, rows[8];
  GatherTopLeftPairs(q, &p02, &p13);
  IdctHalfTopLeft(p02, p13, _mm_set1_epi32(4096), rows);  // rows 0..3, one per lane
  __m128i columns[8];
  for (int c = 0; c < 8; c += 2) {
    // Words: column c's rows 0..3, then column c + 1's.
    const __m128i two =
        _mm_packs_epi32(_mm_srai_epi32(rows[c], 13), _mm_srai_epi32(rows[c + 1], 13));
    const __m128i shifted = _mm_srli_si128(two, 4);
    columns[c] = _mm_unpacklo_epi16(two, shifted);
    columns[c + 1] = _mm_unpackhi_epi16(two, shifted);
  }
  GatherTopLeftPairs(columns, low02, low13);
  GatherTopLeftPairs(columns + 4, high02, high13);
  return biased;
}

inline void IdctTopLeft(int16_t* block) {
  __m128i low02, low13, high02, high13;
  const __m128i biased = TopLeftRowPass(block, &low02, &low13, &high02, &high13);
  const __m128i unsafe = _mm_or_si128(
      _mm_and_si128(biased, _mm_set1_epi16(kIdctInputOutside)),
      _mm_or_si128(TopLeftColumnMayOverflow(low02, low13),
                   TopLeftColumnMayOverflow(high02, high13)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(unsafe, _mm_setzero_si128())) != 0xFFFF) [[unlikely]] {
    plain::Idct(block);
    return;
  }
  __m128i low[8], high[8];
  IdctHalfTopLeft(low02, low13, _mm_set1_epi32(32 * 65536), low);     // columns 0..3
  IdctHalfTopLeft(high02, high13, _mm_set1_epi32(32 * 65536), high);  // columns 4..7
  for (int i = 0; i < 8; ++i) {
    Store16(block + 8 * i,
            _mm_packs_epi32(_mm_srai_epi32(low[i], 22), _mm_srai_epi32(high[i], 22)));
  }
}

// ---- interpolation and copies -----------------------------------------------------

// (a + b + c + d + 2) >> 2 from two byte averages, corrected where both rounded up.
inline __m128i Average4(__m128i avg_top, __m128i xor_top, __m128i avg_bottom, __m128i xor_bottom) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i rounded = _mm_avg_epu8(avg_top, avg_bottom);
  const __m128i correction = _mm_and_si128(
      _mm_and_si128(_mm_or_si128(xor_top, xor_bottom), _mm_xor_si128(avg_top, avg_bottom)), one);
  return _mm_sub_epi8(rounded, correction);
}

inline void InterpolateH8(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  for (int i = 0; i < 8; ++i) {
    Store8(Row(dst, ds, i), _mm_avg_epu8(Load8(Row(src, ss, i)), Load8(Row(src, ss, i) + 1)));
  }
}

inline void InterpolateV8(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  __m128i above = Load8(src);
  for (int i = 0; i < 8; ++i) {
    const __m128i below = Load8(Row(src, ss, i + 1));
    Store8(Row(dst, ds, i), _mm_avg_epu8(above, below));
    above = below;
  }
}

inline void InterpolateHv8(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  __m128i a = Load8(src), b = Load8(src + 1);
  __m128i avg_top = _mm_avg_epu8(a, b), xor_top = _mm_xor_si128(a, b);
  for (int i = 0; i < 8; ++i) {
    a = Load8(Row(src, ss, i + 1));
    b = Load8(Row(src, ss, i + 1) + 1);
    const __m128i avg_bottom = _mm_avg_epu8(a, b), xor_bottom = _mm_xor_si128(a, b);
    Store8(Row(dst, ds, i), Average4(avg_top, xor_top, avg_bottom, xor_bottom));
    avg_top = avg_bottom;
    xor_top = xor_bottom;
  }
}

inline void InterpolateH16(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  for (int i = 0; i < 16; ++i) {
    Store16(Row(dst, ds, i), _mm_avg_epu8(Load16(Row(src, ss, i)), Load16(Row(src, ss, i) + 1)));
  }
}

inline void InterpolateV16(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  __m128i above = Load16(src);
  for (int i = 0; i < 16; ++i) {
    const __m128i below = Load16(Row(src, ss, i + 1));
    Store16(Row(dst, ds, i), _mm_avg_epu8(above, below));
    above = below;
  }
}

inline void InterpolateHv16(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  __m128i a = Load16(src), b = Load16(src + 1);
  __m128i avg_top = _mm_avg_epu8(a, b), xor_top = _mm_xor_si128(a, b);
  for (int i = 0; i < 16; ++i) {
    a = Load16(Row(src, ss, i + 1));
    b = Load16(Row(src, ss, i + 1) + 1);
    const __m128i avg_bottom = _mm_avg_epu8(a, b), xor_bottom = _mm_xor_si128(a, b);
    Store16(Row(dst, ds, i), Average4(avg_top, xor_top, avg_bottom, xor_bottom));
    avg_top = avg_bottom;
    xor_top = xor_bottom;
  }
}

inline void Copy8(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  for (int i = 0; i < 8; ++i) Store8(Row(dst, ds, i), Load8(Row(src, ss, i)));
}

inline void Copy16(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  for (int i = 0; i < 16; ++i) Store16(Row(dst, ds, i), Load16(Row(src, ss, i)));
}

// ---- block reconstruction ---------------------------------------------------------

inline void AddBlock(uint8_t* dst, const uint8_t* prediction, const int16_t* residual, int ds,
                     int ps) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; i += 2) {
    const __m128i p0 = _mm_unpacklo_epi8(Load8(Row(prediction, ps, i)), zero);
    const __m128i p1 = _mm_unpacklo_epi8(Load8(Row(prediction, ps, i + 1)), zero);
    // A saturating add is exact here: the prediction is 0..255, so only sums above
    // 32767 saturate, and those clamp to 255 either way.
    const __m128i s0 = _mm_adds_epi16(p0, Load16(residual + 8 * i));
    const __m128i s1 = _mm_adds_epi16(p1, Load16(residual + 8 * i + 8));
    const __m128i bytes = _mm_packus_epi16(s0, s1);
    Store8(Row(dst, ds, i), bytes);
    Store8(Row(dst, ds, i + 1), _mm_srli_si128(bytes, 8));
  }
}

inline void PutBlock(uint8_t* dst, const int16_t* values, int ds, int values_per_row) {
  for (int i = 0; i < 8; i += 2) {
    const __m128i bytes =
        _mm_packus_epi16(Load16(values + static_cast<ptrdiff_t>(values_per_row) * i),
                         Load16(values + static_cast<ptrdiff_t>(values_per_row) * (i + 1)));
    Store8(Row(dst, ds, i), bytes);
    Store8(Row(dst, ds, i + 1), _mm_srli_si128(bytes, 8));
  }
}

// min(|L|, 1024) * 2q + a stays below 65536, so unsigned 16-bit lanes are exact, and a
// level above 1024 reaches the limit either way.
inline void DequantBlock(int16_t* out, const int16_t* in, int q) {
  const __m128i twice_q = _mm_set1_epi16(static_cast<int16_t>(2 * q));
  const __m128i add = _mm_set1_epi16(static_cast<int16_t>((q & 1) ? q : q - 1));
  const __m128i level_cap = _mm_set1_epi16(1024);
  const __m128i positive_limit = _mm_set1_epi16(2047);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i level = Load16(in + i);
    const __m128i sign = _mm_srai_epi16(level, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
    const __m128i capped = _mm_sub_epi16(magnitude, _mm_subs_epu16(magnitude, level_cap));
    const __m128i value = _mm_add_epi16(_mm_mullo_epi16(capped, twice_q), add);
    const __m128i limit = _mm_add_epi16(positive_limit, _mm_and_si128(sign, one));
    const __m128i limited = _mm_sub_epi16(value, _mm_subs_epu16(value, limit));
    const __m128i signed_value = _mm_sub_epi16(_mm_xor_si128(limited, sign), sign);
    Store16(out + i, _mm_andnot_si128(_mm_cmpeq_epi16(level, zero), signed_value));
  }
}

inline void DequantIntra(int16_t* out, const int16_t* in, int quantiser, int dc_scaler) {
  const int16_t dc = plain::DequantDc(in[0], dc_scaler);
  DequantBlock(out, in, plain::LimitQuantiser(quantiser));
  out[0] = dc;
}

inline void DequantInter(int16_t* out, const int16_t* in, int quantiser) {
  DequantBlock(out, in, plain::LimitQuantiser(quantiser));
}

// ---- deblocking -------------------------------------------------------------------

struct EdgeParameters {
  __m128i beta, tc, minus_tc, tc2, minus_tc2;
  EdgeParameters(int beta_value, int tc_value)
      : beta(_mm_set1_epi16(static_cast<int16_t>(beta_value))),
        tc(_mm_set1_epi16(static_cast<int16_t>(tc_value))),
        minus_tc(_mm_set1_epi16(static_cast<int16_t>(-tc_value))),
        tc2(_mm_set1_epi16(static_cast<int16_t>(tc_value + 2))),
        minus_tc2(_mm_set1_epi16(static_cast<int16_t>(-tc_value - 2))) {}
};

inline __m128i Clip(__m128i v, __m128i lo, __m128i hi) {
  return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

inline __m128i Absolute(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Six samples per lane (16-bit) in s[0..5] = p2 p1 p0 q0 q1 q2; new p1 p0 q0 q1 into
// s[1..4] (p0 and q0 not yet limited to bytes: the packing does that).
inline void FilterLanes(__m128i s[6], const EdgeParameters& k) {
  const __m128i one = _mm_set1_epi16(1), four = _mm_set1_epi16(4);
  const __m128i p2 = s[0], p1 = s[1], p0 = s[2], q0 = s[3], q1 = s[4], q2 = s[5];
  const __m128i m = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
  const __m128i p_active = _mm_cmplt_epi16(Absolute(_mm_sub_epi16(p2, p0)), k.beta);
  const __m128i q_active = _mm_cmplt_epi16(Absolute(_mm_sub_epi16(q2, q0)), k.beta);
  const __m128i p_step =
      Clip(_mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(m, p2), 1), p1), k.minus_tc, k.tc);
  const __m128i q_step =
      Clip(_mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(m, q2), 1), q1), k.minus_tc, k.tc);
  __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  delta = Clip(_mm_srai_epi16(_mm_add_epi16(delta, four), 3), k.minus_tc2, k.tc2);
  s[1] = _mm_add_epi16(p1, _mm_and_si128(p_active, p_step));
  s[2] = _mm_add_epi16(p0, delta);
  s[3] = _mm_sub_epi16(q0, delta);
  s[4] = _mm_add_epi16(q1, _mm_and_si128(q_active, q_step));
}

// The same filter on sixteen byte lanes. Every step but the last difference stays in
// bytes, exactly: m and the outer targets are averages (the truncating one corrected by
// the parity of the sum), |a - b| is the OR of the two saturated differences, and
// p1 + clip(t - p1, -tc, tc) is t clamped to [p1 - tc, p1 + tc], whose saturated bounds
// give the same result for t in 0..255. The difference d needs 16 bits.
struct ByteEdgeParameters {
  __m128i beta, tc;
  EdgeParameters words;
  ByteEdgeParameters(int beta_value, int tc_value)
      : beta(_mm_set1_epi8(static_cast<char>(beta_value))),
        tc(_mm_set1_epi8(static_cast<char>(tc_value))),
        words(beta_value, tc_value) {}
};

__attribute__((always_inline)) inline __m128i FilterOuterByteLanes(__m128i x2, __m128i x1, __m128i x0, __m128i m,
                                    const ByteEdgeParameters& k) {
  const __m128i distance = _mm_or_si128(_mm_subs_epu8(x2, x0), _mm_subs_epu8(x0, x2));
  const __m128i inactive = _mm_cmpeq_epi8(_mm_subs_epu8(k.beta, distance), _mm_setzero_si128());
  const __m128i target = _mm_sub_epi8(_mm_avg_epu8(m, x2),
                                      _mm_and_si128(_mm_xor_si128(m, x2), _mm_set1_epi8(1)));
  const __m128i stepped =
      _mm_min_epu8(_mm_max_epu8(target, _mm_subs_epu8(x1, k.tc)), _mm_adds_epu8(x1, k.tc));
  return _mm_or_si128(_mm_and_si128(inactive, x1), _mm_andnot_si128(inactive, stepped));
}

inline __m128i EdgeDifference(__m128i p1, __m128i p0, __m128i q0, __m128i q1,
                              const EdgeParameters& k) {
  const __m128i d =
      _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  return Clip(_mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3), k.minus_tc2, k.tc2);
}

// s[0..5] = p2 p1 p0 q0 q1 q2, sixteen samples each; new p1 p0 q0 q1 into s[1..4].
__attribute__((always_inline)) inline void FilterByteLanes(__m128i s[6], const ByteEdgeParameters& k) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i p2 = s[0], p1 = s[1], p0 = s[2], q0 = s[3], q1 = s[4], q2 = s[5];
  const __m128i m = _mm_avg_epu8(p0, q0);
  const __m128i p0_low = _mm_unpacklo_epi8(p0, zero), p0_high = _mm_unpackhi_epi8(p0, zero);
  const __m128i q0_low = _mm_unpacklo_epi8(q0, zero), q0_high = _mm_unpackhi_epi8(q0, zero);
  const __m128i d_low = EdgeDifference(_mm_unpacklo_epi8(p1, zero), p0_low, q0_low,
                                       _mm_unpacklo_epi8(q1, zero), k.words);
  const __m128i d_high = EdgeDifference(_mm_unpackhi_epi8(p1, zero), p0_high, q0_high,
                                        _mm_unpackhi_epi8(q1, zero), k.words);
  s[1] = FilterOuterByteLanes(p2, p1, p0, m, k);
  s[4] = FilterOuterByteLanes(q2, q1, q0, m, k);
  s[2] = _mm_packus_epi16(_mm_add_epi16(p0_low, d_low), _mm_add_epi16(p0_high, d_high));
  s[3] = _mm_packus_epi16(_mm_sub_epi16(q0_low, d_low), _mm_sub_epi16(q0_high, d_high));
}

// Columns [j, end) of one horizontal edge; beta and tc already limited.
inline void FilterHorizontalColumns(uint8_t* dst_row, const uint8_t* src_row, int stride, int j,
                                    int end, int beta, int tc) {
  const ByteEdgeParameters byte_k(beta, tc);
  const EdgeParameters& k = byte_k.words;
  const __m128i zero = _mm_setzero_si128();
  for (; j + 16 <= end; j += 16) {
    __m128i rows[6];
    for (int r = 0; r < 6; ++r) rows[r] = Load16(Row(src_row, stride, r - 3) + j);
    FilterByteLanes(rows, byte_k);
    for (int r = 1; r <= 4; ++r) Store16(Row(dst_row, stride, r - 3) + j, rows[r]);
  }
  for (; j + 8 <= end; j += 8) {
    __m128i lanes[6];
    for (int r = 0; r < 6; ++r) {
      lanes[r] = _mm_unpacklo_epi8(Load8(Row(src_row, stride, r - 3) + j), zero);
    }
    FilterLanes(lanes, k);
    for (int r = 1; r <= 4; ++r) {
      Store8(Row(dst_row, stride, r - 3) + j, _mm_packus_epi16(lanes[r], lanes[r]));
    }
  }
  for (; j < end; ++j) {
    plain::FilterEdgeSamples(src_row + j, dst_row + j, stride, stride, beta, tc);
  }
}

inline void FilterHorizontalEdge(uint8_t* dst_row, const uint8_t* src_row, int stride, int beta,
                                 int tc) {
  FilterHorizontalColumns(dst_row, src_row, stride, 0, stride, plain::LimitFilterParameter(beta),
                          plain::LimitFilterParameter(tc));
}

inline void FilterHorizontalEdgeColumns(uint8_t* dst_row, const uint8_t* src_row, int stride,
                                        int begin, int end, int beta, int tc) {
  FilterHorizontalColumns(dst_row, src_row, stride, begin, end, plain::LimitFilterParameter(beta),
                          plain::LimitFilterParameter(tc));
}

// Eight rows of 16 bytes -> eight registers [column 2j | column 2j + 1], each column
// as its eight rows. Applied again it gives [even columns of rows 2m, 2m + 1] (m < 4)
// and [odd columns of the same rows] (m >= 4), which one more interleave turns back
// into rows.
inline void TransposeBytes(const __m128i r[8], __m128i c[8]) {
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), b0 = _mm_unpackhi_epi8(r[0], r[1]);
  const __m128i a1 = _mm_unpacklo_epi8(r[2], r[3]), b1 = _mm_unpackhi_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), b2 = _mm_unpackhi_epi8(r[4], r[5]);
  const __m128i a3 = _mm_unpacklo_epi8(r[6], r[7]), b3 = _mm_unpackhi_epi8(r[6], r[7]);
  const __m128i g0 = _mm_unpacklo_epi16(a0, a1), g1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i g2 = _mm_unpacklo_epi16(a2, a3), g3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i g4 = _mm_unpacklo_epi16(b0, b1), g5 = _mm_unpackhi_epi16(b0, b1);
  const __m128i g6 = _mm_unpacklo_epi16(b2, b3), g7 = _mm_unpackhi_epi16(b2, b3);
  c[0] = _mm_unpacklo_epi32(g0, g2);
  c[1] = _mm_unpackhi_epi32(g0, g2);
  c[2] = _mm_unpacklo_epi32(g1, g3);
  c[3] = _mm_unpackhi_epi32(g1, g3);
  c[4] = _mm_unpacklo_epi32(g4, g6);
  c[5] = _mm_unpackhi_epi32(g4, g6);
  c[6] = _mm_unpacklo_epi32(g5, g7);
  c[7] = _mm_unpackhi_epi32(g5, g7);
}

// Four rows of 4 bytes, one per 32-bit lane of v.
inline void StoreColumns4(uint8_t* dst, int stride, __m128i v) {
  for (int i = 0; i < 4; ++i) {
    const int32_t word = _mm_cvtsi128_si32(v);
    std::memcpy(Row(dst, stride, i), &word, 4);
    v = _mm_srli_si128(v, 4);
  }
}

// Edges e, e + 8, ... below `width` of an 8-row strip; beta and tc already limited.
inline void FilterVerticalEdgesFrom(uint8_t* strip, int stride, int e, int width, int beta,
                                    int tc) {
  const ByteEdgeParameters byte_k(beta, tc);
  const EdgeParameters& k = byte_k.words;
  const __m128i zero = _mm_setzero_si128();
  // Two edges per 16 columns, transposed as bytes: c[i] = [column 2i | column 2i + 1],
  // edge e's samples in columns 1..6 and edge e + 8's in 9..14, both filtered at once.
  for (; e + 12 <= width; e += 16) {
    __m128i r[8], c[8];
    for (int i = 0; i < 8; ++i) r[i] = Load16(Row(strip, stride, i) + e - 4);
    TransposeBytes(r, c);
    __m128i lanes[6] = {_mm_unpackhi_epi64(c[0], c[4]), _mm_unpacklo_epi64(c[1], c[5]),
                        _mm_unpackhi_epi64(c[1], c[5]), _mm_unpacklo_epi64(c[2], c[6]),
                        _mm_unpackhi_epi64(c[2], c[6]), _mm_unpacklo_epi64(c[3], c[7])};
    FilterByteLanes(lanes, byte_k);
    // Only the four changed columns of each edge go back, as p1 p0 q0 q1 per row.
    const __m128i p_pairs_e = _mm_unpacklo_epi8(lanes[1], lanes[2]);
    const __m128i p_pairs_f = _mm_unpackhi_epi8(lanes[1], lanes[2]);
    const __m128i q_pairs_e = _mm_unpacklo_epi8(lanes[3], lanes[4]);
    const __m128i q_pairs_f = _mm_unpackhi_epi8(lanes[3], lanes[4]);
    StoreColumns4(Row(strip, stride, 0) + e - 2, stride, _mm_unpacklo_epi16(p_pairs_e, q_pairs_e));
    StoreColumns4(Row(strip, stride, 4) + e - 2, stride, _mm_unpackhi_epi16(p_pairs_e, q_pairs_e));
    StoreColumns4(Row(strip, stride, 0) + e + 6, stride, _mm_unpacklo_epi16(p_pairs_f, q_pairs_f));
    StoreColumns4(Row(strip, stride, 4) + e + 6, stride, _mm_unpackhi_epi16(p_pairs_f, q_pairs_f));
  }
  for (; e + 4 <= width; e += 8) {
    __m128i v[8];
    for (int r = 0; r < 8; ++r) {
      v[r] = _mm_unpacklo_epi8(Load8(Row(strip, stride, r) + e - 4), zero);
    }
    Transpose(v);  // v[c] = column e - 4 + c of the eight rows
    FilterLanes(v + 1, k);
    Transpose(v);
    for (int r = 0; r < 8; r += 2) {
      const __m128i bytes = _mm_packus_epi16(v[r], v[r + 1]);
      Store8(Row(strip, stride, r) + e - 4, bytes);
      Store8(Row(strip, stride, r + 1) + e - 4, _mm_srli_si128(bytes, 8));
    }
  }
  for (; e + 3 <= width; e += 8) {
    for (int r = 0; r < 8; ++r) {
      uint8_t* p = Row(strip, stride, r) + e;
      plain::FilterEdgeSamples(p, p, 1, 1, beta, tc);
    }
  }
}

inline void FilterVerticalEdge(uint8_t* strip, int stride, int beta, int tc, int rows) {
  if (rows != 8) {  // only a plane's last strip; not worth a vector form
    plain::FilterVerticalEdge(strip, stride, beta, tc, rows);
    return;
  }
  FilterVerticalEdgesFrom(strip, stride, 8, stride, plain::LimitFilterParameter(beta),
                          plain::LimitFilterParameter(tc));
}

inline void FilterVerticalEdgeColumns(uint8_t* strip, int stride, int first_edge, int width,
                                      int beta, int tc, int rows) {
  if (rows != 8) {
    plain::FilterVerticalEdgeColumns(strip, stride, first_edge, width, beta, tc, rows);
    return;
  }
  FilterVerticalEdgesFrom(strip, stride, first_edge, width, plain::LimitFilterParameter(beta),
                          plain::LimitFilterParameter(tc));
}

}  // namespace
}  // namespace strova::decoder
