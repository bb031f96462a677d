// AVX2 forms (this file alone is compiled with -mavx2). Slots whose natural unit is a
// 16-byte row or less use the 128-bit kernels, compiled here with VEX encoding; the
// others work on 256 bits. Each gives exactly the plain form's result.
#include <immintrin.h>

#include "decoder/dsp/x86_vector_kernels.h"

namespace strova::decoder {
namespace {

// Uses the unaligned load, since callers pass addresses such as a strip row plus e - 4 that need
// not fall on a 32-byte boundary.
inline __m256i Load32(const void* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store32(void* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// Two 16-byte rows in one register: `low` in lane 0, `high` in lane 1.
inline __m256i LoadRows(const void* low, const void* high) {
  // The cast leaves the upper lane undefined; the insert fills it at once, so both lanes hold real
  // row data on return.
  return _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(low)), Load16(high), 1);
}
inline void StoreRows(void* low, void* high, __m256i v) {
  Store16(low, _mm256_castsi256_si128(v));
  Store16(high, _mm256_extracti128_si256(v, 1));
}
// Rows i, i+1, i+2, i+3 of 8 bytes from packus(rows i, i+1 | rows i+2, i+3) layout:
// lane 0 holds rows i and i+2, lane 1 rows i+1 and i+3.
inline void StoreFourRows8(uint8_t* dst, int ds, __m256i packed) {
  // The rows come out of the lanes alternately, because 256-bit packs work inside each lane. The
  // unpackhi of a lane with itself brings its upper eight bytes down to where Store8 takes them.
  const __m128i lane0 = _mm256_castsi256_si128(packed), lane1 = _mm256_extracti128_si256(packed, 1);
  Store8(Row(dst, ds, 0), lane0);
  Store8(Row(dst, ds, 1), lane1);
  Store8(Row(dst, ds, 2), _mm_unpackhi_epi64(lane0, lane0));
  Store8(Row(dst, ds, 3), _mm_unpackhi_epi64(lane1, lane1));
}

// Clears the upper halves of the YMM registers, so that legacy SSE code running afterwards doesn't
// pay the transition or false-dependency cost of dirty upper state.
void EndSimdAvx2() { _mm256_zeroupper(); }

// ---- inverse DCT: the 128-bit scheme with all eight transforms in one register ----
//
// Instead of transposing, each row (then each column) is shuffled into its four input
// pairs (x0,x4) (x2,x6) (x1,x3) (x5,x7), and a 4 x 8 transpose of those pairs gives the
// interleaved operands directly.

inline __m256i Pair256(int16_t a, int16_t b) {
  // Puts a in the low and b in the high half of each 32-bit lane, so madd with a pair (x, y) gives
  // x * a + y * b. The cast through uint16_t keeps a negative a, such as -30068, from
  // sign-extending over b.
  return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a)) |
                           (static_cast<int32_t>(b) << 16));
}

// z[k] = [line k | line k + 4] (eight 16-bit values each) -> p[0..3] = pairs 04, 26, 13,
// 57 of lines 0..7, one line per 32-bit lane.
inline void Pairs(const __m256i z[4], __m256i p[4]) {
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                         8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i z0 = _mm256_shuffle_epi8(z[0], order), z1 = _mm256_shuffle_epi8(z[1], order);
  const __m256i z2 = _mm256_shuffle_epi8(z[2], order), z3 = _mm256_shuffle_epi8(z[3], order);
  const __m256i t0 = _mm256_unpacklo_epi32(z0, z1), t1 = _mm256_unpacklo_epi32(z2, z3);
  const __m256i t2 = _mm256_unpackhi_epi32(z0, z1), t3 = _mm256_unpackhi_epi32(z2, z3);
  p[0] = _mm256_unpacklo_epi64(t0, t1);
  p[1] = _mm256_unpackhi_epi64(t0, t1);
  p[2] = _mm256_unpacklo_epi64(t2, t3);
  p[3] = _mm256_unpackhi_epi64(t2, t3);
}

// The 128-bit IdctHalf on eight transforms, with the odd inputs paired as 13 and 57.
inline void IdctPass256(const __m256i p[4], __m256i rounding, __m256i out[8]) {
  // One 8-point pass in 16.16 fixed point. Several cosine weights exceed 1 and don't fit a signed
  // 16-bit multiplier, so each is split into a madd constant plus or minus a whole 65536, added
  // through the shifted inputs s0..s7.
  const __m256i p04 = p[0], p26 = p[1], p13 = p[2], p57 = p[3];
  const __m256i high = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  // The low word of the pair is shifted up and the high word is masked in place, so both are the
  // input times 65536 without a multiplication.
  const __m256i s0 = _mm256_slli_epi32(p04, 16), s4 = _mm256_and_si256(p04, high);
  const __m256i s2 = _mm256_slli_epi32(p26, 16), s6 = _mm256_and_si256(p26, high);
  const __m256i s1 = _mm256_slli_epi32(p13, 16), s3 = _mm256_and_si256(p13, high);
  const __m256i s5 = _mm256_slli_epi32(p57, 16), s7 = _mm256_and_si256(p57, high);
  // The rounding term goes into e0 and e1 only. Each output is built from exactly one of them, so
  // it receives the term once.
  const __m256i e0 = _mm256_add_epi32(_mm256_add_epi32(s0, s4), rounding);
  const __m256i e1 = _mm256_add_epi32(_mm256_sub_epi32(s0, s4), rounding);
  // For input 2 the weight is 65536 + 20091 = 85627, about 1.3066; for input 6 it is 65536 - 30068
  // = 35468, about 0.5412. The next step, e2, uses the same two weights exchanged, with input 6
  // negated.
  const __m256i e3 =
      _mm256_add_epi32(_mm256_madd_epi16(p26, Pair256(20091, -30068)), _mm256_add_epi32(s2, s6));
  const __m256i e2 =
      _mm256_add_epi32(_mm256_madd_epi16(p26, Pair256(-30068, -20091)), _mm256_sub_epi32(s2, s6));
  const __m256i f0 = _mm256_add_epi32(e0, e3), f3 = _mm256_sub_epi32(e0, e3);
  const __m256i f1 = _mm256_add_epi32(e1, e2), f2 = _mm256_sub_epi32(e1, e2);
  // Sums the fractional parts of four weighted odd inputs; hi carries the whole multiples of 65536
  // that the constants leave out.
  auto odd = [&](int16_t k1, int16_t k3, int16_t k5, int16_t k7, __m256i hi) {
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(p13, Pair256(k1, k3)),
                                             _mm256_madd_epi16(p57, Pair256(k5, k7))),
                            hi);
  };
  // The whole parts correct the constants: input 3 gets 14045 - 65536 = -51491, input 5 gets 11526
  // + 65536 = 77062, input 7 gets -25365 - 65536 = -90901, and input 1 fits as it is. A constant
  // and its s term must be changed together.
  const __m256i o0 =
      odd(18081, 14045, 11526, -25365, _mm256_sub_epi32(_mm256_sub_epi32(s5, s3), s7));
  const __m256i o1 =
      odd(-14045, -25365, 18081, 11526, _mm256_add_epi32(_mm256_sub_epi32(s1, s3), s7));
  const __m256i o2 =
      odd(11526, -18081, -25365, 14045, _mm256_sub_epi32(_mm256_sub_epi32(s1, s7), s5));
  const __m256i o3 =
      odd(25365, 11526, -14045, 18081, _mm256_add_epi32(_mm256_add_epi32(s1, s3), s5));
  // Final butterfly: outputs i and 7 - i share their even part and differ in the sign of the odd
  // part, which is why the o terms run from o3 down to o0.
  out[0] = _mm256_add_epi32(f0, o3);
  out[7] = _mm256_sub_epi32(f0, o3);
  out[1] = _mm256_add_epi32(f1, o2);
  out[6] = _mm256_sub_epi32(f1, o2);
  out[2] = _mm256_add_epi32(f2, o1);
  out[5] = _mm256_sub_epi32(f2, o1);
  out[3] = _mm256_add_epi32(f3, o0);
  out[4] = _mm256_sub_epi32(f3, o0);
}

// Packs two registers of eight 32-bit values into [a | b] as sixteen 16-bit values,
// saturating.
inline __m256i PackLines(__m256i a, __m256i b) {
  // packs works lane by lane and yields a0..3 b0..3 | a4..7 b4..7. Selector 0xD8 swaps the two
  // middle quarters, giving all of a and then all of b.
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// The 128-bit ColumnMayOverflow on eight columns (pairs 04, 26, 13, 57).
inline __m256i ColumnMayOverflow256(const __m256i p[4]) {
  // The negation saturates, so -32768 becomes 32767 and not itself; a plain subtraction would
  // leave the largest magnitude negative and let its column slip under the limit.
  auto magnitude = [](__m256i v) {
    return _mm256_max_epi16(v, _mm256_subs_epi16(_mm256_setzero_si256(), v));
  };
  const __m256i odd = _mm256_set1_epi16(kIdctWeightOdd);
  // Bounds each column by the weighted sum of its input magnitudes, ignoring signs. A lane of the
  // result is all ones where that sum exceeds kIdctColumnLimit.
  const __m256i w = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(magnitude(p[0]), _mm256_set1_epi16(kIdctWeightEven)),
                       _mm256_madd_epi16(magnitude(p[1]), _mm256_set1_epi16(kIdctWeightQuarter))),
      _mm256_add_epi32(_mm256_madd_epi16(magnitude(p[2]), odd),
                       _mm256_madd_epi16(magnitude(p[3]), odd)));
  return _mm256_cmpgt_epi32(w, _mm256_set1_epi32(kIdctColumnLimit));
}

// Runs the row pass, then the column pass, entirely in registers. The block is written only after
// the range checks have passed, so the fallback still finds the original coefficients in it.
void IdctAvx2(int16_t* block) {
  __m256i z[4], p[4], v[8];
  const __m256i bias = _mm256_set1_epi16(kIdctInputBias);
  __m256i biased = _mm256_setzero_si256();
  for (int k = 0; k < 4; ++k) {
    z[k] = LoadRows(block + 8 * k, block + 8 * (k + 4));
    // ORing the biased values collects their bits across all 64 coefficients, so a single AND with
    // kIdctInputOutside further down tests the whole block.
    biased = _mm256_or_si256(biased, _mm256_add_epi16(z[k], bias));
  }
  Pairs(z, p);
  // 4096 is half of the 13-bit shift that follows. The weights carry 16 fraction bits, so the row
  // results stay scaled by 8, which keeps three extra bits for the column pass.
  IdctPass256(p, _mm256_set1_epi32(4096), v);
  // z[i] becomes [column i | column i + 4].
  for (int i = 0; i < 8; ++i) v[i] = _mm256_srai_epi32(v[i], 13);
  // v[i] holds output i of all eight rows, that is column i, so packing it with v[i + 4] gives the
  // line k, line k + 4 layout again without a separate transpose.
  for (int i = 0; i < 4; ++i) z[i] = PackLines(v[i], v[i + 4]);
  Pairs(z, p);
  const __m256i unsafe = _mm256_or_si256(
      _mm256_and_si256(biased, _mm256_set1_epi16(kIdctInputOutside)), ColumnMayOverflow256(p));
  // The two masks have different lane widths, but only whether some bit is set matters here. One
  // bad coefficient or column sends the whole block to the plain form.
  if (!_mm256_testz_si256(unsafe, unsafe)) [[unlikely]] {
    plain::Idct(block);
    return;
  }
  // The rounding is 2^21, half of the 22-bit shift. With only a first coefficient of 100, the row
  // pass gives 800 across row 0, and the column pass gives (800 + 32) >> 6 = 13 for each sample,
  // which is 100 / 8 rounded.
  IdctPass256(p, _mm256_set1_epi32(32 * 65536), v);
  for (int i = 0; i < 8; i += 2) {
    // v[i] is now a whole output row, so packing two of them yields rows i and i + 1 in storage
    // order, ready for one 32-byte store.
    Store32(block + 8 * i, PackLines(_mm256_srai_epi32(v[i], 22), _mm256_srai_epi32(v[i + 1], 22)));
  }
}

// The 128-bit IdctTopLeft with its column pass on all eight columns at once.
inline void IdctHalfTopLeft256(__m256i p02, __m256i p13, __m256i rounding, __m256i out[8]) {
  // Inputs 4 to 7 are taken as zero, so their terms drop out of IdctPass256. With input 4 gone,
  // the two even sums e0 and e1 are equal and a single e0 serves all four f terms.
  const __m256i high = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  const __m256i s0 = _mm256_slli_epi32(p02, 16), s2 = _mm256_and_si256(p02, high);
  const __m256i s1 = _mm256_slli_epi32(p13, 16), s3 = _mm256_and_si256(p13, high);
  const __m256i e0 = _mm256_add_epi32(s0, rounding);
  // The zero in the pair cancels input 0, which e0 already carries. Input 2 gets 65536 + 20091
  // here and 65536 - 30068 in e2, the same weights as in the full pass.
  const __m256i e3 = _mm256_add_epi32(_mm256_madd_epi16(p02, Pair256(0, 20091)), s2);
  const __m256i e2 = _mm256_add_epi32(_mm256_madd_epi16(p02, Pair256(0, -30068)), s2);
  const __m256i f0 = _mm256_add_epi32(e0, e3), f3 = _mm256_sub_epi32(e0, e3);
  const __m256i f1 = _mm256_add_epi32(e0, e2), f2 = _mm256_sub_epi32(e0, e2);
  const __m256i o0 = _mm256_sub_epi32(_mm256_madd_epi16(p13, Pair256(18081, 14045)), s3);
  const __m256i o1 =
      _mm256_add_epi32(_mm256_madd_epi16(p13, Pair256(-14045, -25365)), _mm256_sub_epi32(s1, s3));
  const __m256i o2 = _mm256_add_epi32(_mm256_madd_epi16(p13, Pair256(11526, -18081)), s1);
  const __m256i o3 =
      _mm256_add_epi32(_mm256_madd_epi16(p13, Pair256(25365, 11526)), _mm256_add_epi32(s1, s3));
  out[0] = _mm256_add_epi32(f0, o3);
  out[7] = _mm256_sub_epi32(f0, o3);
  out[1] = _mm256_add_epi32(f1, o2);
  out[6] = _mm256_sub_epi32(f1, o2);
  out[2] = _mm256_add_epi32(f2, o1);
  out[5] = _mm256_sub_epi32(f2, o1);
  out[3] = _mm256_add_epi32(f3, o0);
  out[4] = _mm256_sub_epi32(f3, o0);
}

void IdctTopLeftAvx2(int16_t* block) {
  __m128i low02, low13, high02, high13;
  const __m128i biased = TopLeftRowPass(block, &low02, &low13, &high02, &high13);
  // Joins the low and high halves left by the row pass, so one column pass covers all eight
  // columns and each result register is a full row.
  const __m256i p02 = _mm256_inserti128_si256(_mm256_castsi128_si256(low02), high02, 1);
  const __m256i p13 = _mm256_inserti128_si256(_mm256_castsi128_si256(low13), high13, 1);
  auto magnitude = [](__m256i v) {
    return _mm256_max_epi16(v, _mm256_subs_epi16(_mm256_setzero_si256(), v));
  };
  // The same bound as ColumnMayOverflow256, with the weights regrouped to match the pairing: input
  // 0 takes the even weight and input 2 the quarter weight, while 1 and 3 take the odd one.
  const __m256i w = _mm256_add_epi32(
      _mm256_madd_epi16(magnitude(p02), Pair256(kIdctWeightEven, kIdctWeightQuarter)),
      _mm256_madd_epi16(magnitude(p13), _mm256_set1_epi16(kIdctWeightOdd)));
  const __m256i unsafe = _mm256_or_si256(
      _mm256_castsi128_si256(_mm_and_si128(biased, _mm_set1_epi16(kIdctInputOutside))),
      _mm256_cmpgt_epi32(w, _mm256_set1_epi32(kIdctColumnLimit)));
  if (!_mm256_testz_si256(unsafe, unsafe)) [[unlikely]] {
    plain::Idct(block);
    return;
  }
  __m256i v[8];
  // The same rounding and 22-bit shift as in IdctAvx2, so the row pass must deliver values at the
  // same scale of 8.
  IdctHalfTopLeft256(p02, p13, _mm256_set1_epi32(32 * 65536), v);
  for (int i = 0; i < 8; i += 2) {
    Store32(block + 8 * i, PackLines(_mm256_srai_epi32(v[i], 22), _mm256_srai_epi32(v[i + 1], 22)));
  }
}

// ---- 16 x 16 interpolation, two rows per register ---------------------------------

void InterpolateH16Avx2(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  // avg_epu8 computes (a + b + 1) >> 1, so 3 and 4 give 4. The second load starts one byte later,
  // so 17 source bytes are read from each row.
  for (int i = 0; i < 16; i += 2) {
    const uint8_t* s0 = Row(src, ss, i);
    const uint8_t* s1 = Row(src, ss, i + 1);
    StoreRows(Row(dst, ds, i), Row(dst, ds, i + 1),
              _mm256_avg_epu8(LoadRows(s0, s1), LoadRows(s0 + 1, s1 + 1)));
  }
}

void InterpolateV16Avx2(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  // The last row of one step is the first row of the next; carrying it in previous loads each of
  // the 17 source rows once.
  __m128i previous = Load16(src);
  for (int i = 0; i < 16; i += 2) {
    const __m128i r1 = Load16(Row(src, ss, i + 1)), r2 = Load16(Row(src, ss, i + 2));
    const __m256i above = _mm256_inserti128_si256(_mm256_castsi128_si256(previous), r1, 1);
    const __m256i below = _mm256_inserti128_si256(_mm256_castsi128_si256(r1), r2, 1);
    StoreRows(Row(dst, ds, i), Row(dst, ds, i + 1), _mm256_avg_epu8(above, below));
    previous = r2;
  }
}

void InterpolateHv16Avx2(uint8_t* dst, const uint8_t* src, int ds, int ss) {
  // Builds (a + b + c + d + 2) >> 2 in bytes by averaging two rounded averages and taking back the
  // excess. That avoids widening to 16 bits. It reads 17 rows of 17 bytes.
  const __m256i one = _mm256_set1_epi8(1);
  // Horizontal averages and differences of rows 2k and 2k + 1, k = 0..7, and of row 16.
  __m256i avg[9], diff[9];
  for (int k = 0; k < 8; ++k) {
    const uint8_t* s0 = Row(src, ss, 2 * k);
    const uint8_t* s1 = Row(src, ss, 2 * k + 1);
    const __m256i a = LoadRows(s0, s1), b = LoadRows(s0 + 1, s1 + 1);
    avg[k] = _mm256_avg_epu8(a, b);
    // The low bit of a XOR b is set when a + b is odd, that is when the horizontal average was
    // rounded up. The correction needs this later.
    diff[k] = _mm256_xor_si256(a, b);
  }
  const uint8_t* last = Row(src, ss, 16);
  const __m128i a16 = Load16(last), b16 = Load16(last + 1);
  // Only the lower lane is defined for row 16. That is enough, since the permute takes just the
  // lower lane of entry k + 1, and entry 8 is never used as entry k.
  avg[8] = _mm256_castsi128_si256(_mm_avg_epu8(a16, b16));
  diff[8] = _mm256_castsi128_si256(_mm_xor_si128(a16, b16));
  for (int k = 0; k < 8; ++k) {
    // Rows 2k + 1 and 2k + 2: the upper lane of pair k and the lower lane of pair k + 1.
    const __m256i avg_below = _mm256_permute2x128_si256(avg[k], avg[k + 1], 0x21);
    const __m256i diff_below = _mm256_permute2x128_si256(diff[k], diff[k + 1], 0x21);
    // Rounding twice is one too high exactly when the two averages sum to an odd number and at
    // least one was itself rounded up. For 1, 2 over 3, 3 the averages are 2 and 3 and rounded is
    // 3, but (9 + 2) >> 2 is 2; the correction subtracts the 1.
    const __m256i rounded = _mm256_avg_epu8(avg[k], avg_below);
    const __m256i correction = _mm256_and_si256(
        _mm256_and_si256(_mm256_or_si256(diff[k], diff_below), _mm256_xor_si256(avg[k], avg_below)),
        one);
    StoreRows(Row(dst, ds, 2 * k), Row(dst, ds, 2 * k + 1), _mm256_sub_epi8(rounded, correction));
  }
}

// ---- block reconstruction ---------------------------------------------------------

inline __m128i LoadTwoRows8(const uint8_t* row0, const uint8_t* row1) {
  // Puts row0 in the low and row1 in the high eight bytes, so widening to 16 bits leaves one
  // complete row in each lane.
  return _mm_unpacklo_epi64(Load8(row0), Load8(row1));
}

// Adds eight residuals per row, stored without gaps, to the prediction and clamps to 0..255: 200 +
// 100 is stored as 255, and 10 - 30 as 0.
void AddBlockAvx2(uint8_t* dst, const uint8_t* prediction, const int16_t* residual, int ds,
                  int ps) {
  for (int i = 0; i < 8; i += 4) {
    const __m256i p01 =
        _mm256_cvtepu8_epi16(LoadTwoRows8(Row(prediction, ps, i), Row(prediction, ps, i + 1)));
    const __m256i p23 =
        _mm256_cvtepu8_epi16(LoadTwoRows8(Row(prediction, ps, i + 2), Row(prediction, ps, i + 3)));
    // Saturating adds are exact: see the 128-bit form.
    const __m256i s01 = _mm256_adds_epi16(p01, Load32(residual + 8 * i));
    const __m256i s23 = _mm256_adds_epi16(p23, Load32(residual + 8 * i + 16));
    // packus joins the lanes of s01 and s23 separately, so the lanes hold rows i, i + 2 and i + 1,
    // i + 3, the order StoreFourRows8 undoes.
    StoreFourRows8(Row(dst, ds, i), ds, _mm256_packus_epi16(s01, s23));
  }
}

void PutBlockAvx2(uint8_t* dst, const int16_t* values, int ds, int values_per_row) {
  // The step counts 16-bit values, not bytes, and lets the block lie inside a wider array. Taking
  // it as ptrdiff_t keeps the products below in pointer width.
  const ptrdiff_t step = values_per_row;
  for (int i = 0; i < 8; i += 4) {
    const int16_t* v = values + step * i;
    const __m256i v01 = LoadRows(v, v + step), v23 = LoadRows(v + 2 * step, v + 3 * step);
    // The unsigned saturation is the clamp to sample range: -5 becomes 0 and 300 becomes 255.
    StoreFourRows8(Row(dst, ds, i), ds, _mm256_packus_epi16(v01, v23));
  }
}

void DequantBlockAvx2(int16_t* out, const int16_t* in, int q) {
  // Each nonzero level becomes |level| * 2q plus q, or plus q - 1 for even q, with its sign
  // restored and the result held to -2048..2047. Level -3 with q = 5 gives -(30 + 5) = -35; level
  // 3 with q = 4 gives 24 + 3 = 27.
  const __m256i twice_q = _mm256_set1_epi16(static_cast<int16_t>(2 * q));
  const __m256i add = _mm256_set1_epi16(static_cast<int16_t>((q & 1) ? q : q - 1));
  // Capping at 1024 loses nothing for q of 1 or more, as 1024 * 2 + 1 = 2049 already passes both
  // limits. It also keeps the product within 16 unsigned bits up to q = 31, where it is 1024 * 62
  // + 31 = 63519; q = 32 would wrap.
  const __m256i level_cap = _mm256_set1_epi16(1024);
  const __m256i positive_limit = _mm256_set1_epi16(2047);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  // Each group of 16 is loaded in full before it is stored, so out may be the same array as in.
  for (int i = 0; i < 64; i += 16) {
    const __m256i level = Load32(in + i);
    const __m256i sign = _mm256_srai_epi16(level, 15);
    // XOR and subtract negate where sign is -1. Level -32768 turns into the bit pattern of 32768,
    // which the unsigned steps below read correctly.
    const __m256i magnitude = _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign);
    // x minus the saturating x - cap is an unsigned minimum: 1500 - 476 = 1024, while 3 - 0 stays
    // 3.
    const __m256i capped = _mm256_sub_epi16(magnitude, _mm256_subs_epu16(magnitude, level_cap));
    const __m256i value = _mm256_add_epi16(_mm256_mullo_epi16(capped, twice_q), add);
    // The range is not symmetric: the magnitude may reach 2047 for positive levels and 2048 for
    // negative ones, so the sign bit adds 1.
    const __m256i limit = _mm256_add_epi16(positive_limit, _mm256_and_si256(sign, one));
    // This has to be an unsigned limit, because value can exceed 32767 and a signed comparison
    // would take it for a negative number.
    const __m256i limited = _mm256_sub_epi16(value, _mm256_subs_epu16(value, limit));
    const __m256i signed_value = _mm256_sub_epi16(_mm256_xor_si256(limited, sign), sign);
    // A zero level must stay zero, but the arithmetic above would have given it the additive term;
    // the mask clears those lanes.
    Store32(out + i, _mm256_andnot_si256(_mm256_cmpeq_epi16(level, zero), signed_value));
  }
}

void DequantIntraAvx2(int16_t* out, const int16_t* in, int quantiser, int dc_scaler) {
  // The first coefficient has its own scaling. It is computed before the block call, which would
  // overwrite in[0] if out and in are the same array, and stored after it, replacing the generic
  // result.
  const int16_t dc = plain::DequantDc(in[0], dc_scaler);
  DequantBlockAvx2(out, in, plain::LimitQuantiser(quantiser));
  out[0] = dc;
}

void DequantInterAvx2(int16_t* out, const int16_t* in, int quantiser) {
  // No separate first coefficient here: all 64 go through the same rule, with the quantiser
  // limited first because the 16-bit arithmetic depends on its range.
  DequantBlockAvx2(out, in, plain::LimitQuantiser(quantiser));
}

void Copy8Avx2(uint8_t* dst, const uint8_t* src, int ds, int ss) { Copy8(dst, src, ds, ss); }
void Copy16Avx2(uint8_t* dst, const uint8_t* src, int ds, int ss) { Copy16(dst, src, ds, ss); }
void InterpolateH8Avx2(uint8_t* d, const uint8_t* s, int ds, int ss) {
  InterpolateH8(d, s, ds, ss);
}
void InterpolateV8Avx2(uint8_t* d, const uint8_t* s, int ds, int ss) {
  InterpolateV8(d, s, ds, ss);
}
void InterpolateHv8Avx2(uint8_t* d, const uint8_t* s, int ds, int ss) {
  InterpolateHv8(d, s, ds, ss);
}

// ---- deblocking -------------------------------------------------------------------

// The 128-bit Transpose in each lane: two 8 x 8 groups at once.
void Transpose256(__m256i r[8]) {
  // Interleaves words, then pairs, then quads, so word j of r[i] moves to word i of r[j] in each
  // lane. Applying it twice restores the input, which the vertical edge filter relies on.
  const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
  const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
  const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
  r[0] = _mm256_unpacklo_epi64(b0, b4);
  r[1] = _mm256_unpackhi_epi64(b0, b4);
  r[2] = _mm256_unpacklo_epi64(b1, b5);
  r[3] = _mm256_unpackhi_epi64(b1, b5);
  r[4] = _mm256_unpacklo_epi64(b2, b6);
  r[5] = _mm256_unpackhi_epi64(b2, b6);
  r[6] = _mm256_unpacklo_epi64(b3, b7);
  r[7] = _mm256_unpackhi_epi64(b3, b7);
}

// Word-sized limits of the edge filter: beta is the activity threshold, tc bounds the change of p1
// and q1, and tc + 2 bounds that of p0 and q0. With tc = 4 the outer samples move by at most 4 and
// the inner ones by at most 6.
struct EdgeParameters256 {
  __m256i beta, tc, minus_tc, tc2, minus_tc2;
  EdgeParameters256(int beta_value, int tc_value)
      : beta(_mm256_set1_epi16(static_cast<int16_t>(beta_value))),
        tc(_mm256_set1_epi16(static_cast<int16_t>(tc_value))),
        minus_tc(_mm256_set1_epi16(static_cast<int16_t>(-tc_value))),
        tc2(_mm256_set1_epi16(static_cast<int16_t>(tc_value + 2))),
        minus_tc2(_mm256_set1_epi16(static_cast<int16_t>(-tc_value - 2))) {}
};

inline __m256i Clip256(__m256i v, __m256i lo, __m256i hi) {
  return _mm256_min_epi16(_mm256_max_epi16(v, lo), hi);
}

// The 128-bit FilterLanes on sixteen lanes.
inline void FilterLanes256(__m256i s[6], const EdgeParameters256& k) {
  // Smooths four samples across an edge, working from the unfiltered values throughout. With 100
  // in p2..p0, 120 in q0..q2, tc = 4 and beta above 0, delta is (80 - 20 + 4) >> 3 = 8, limited to
  // 6, and the outer steps of 5 are limited to 4: p1 p0 q0 q1 become 104 106 114 116.
  const __m256i one = _mm256_set1_epi16(1), four = _mm256_set1_epi16(4);
  const __m256i p2 = s[0], p1 = s[1], p0 = s[2], q0 = s[3], q1 = s[4], q2 = s[5];
  const __m256i m = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(p0, q0), one), 1);
  // A side counts as active when |p2 - p0| is strictly below beta, so beta = 0 turns off the outer
  // changes. The inner samples are adjusted regardless.
  const __m256i p_active = _mm256_cmpgt_epi16(k.beta, _mm256_abs_epi16(_mm256_sub_epi16(p2, p0)));
  const __m256i q_active = _mm256_cmpgt_epi16(k.beta, _mm256_abs_epi16(_mm256_sub_epi16(q2, q0)));
  const __m256i p_step = Clip256(
      _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(m, p2), 1), p1), k.minus_tc, k.tc);
  const __m256i q_step = Clip256(
      _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(m, q2), 1), q1), k.minus_tc, k.tc);
  __m256i delta =
      _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(q0, p0), 2), _mm256_sub_epi16(p1, q1));
  // delta may be negative, so it needs the arithmetic shift; the sample sums above are never
  // negative and can use the logical one.
  delta = Clip256(_mm256_srai_epi16(_mm256_add_epi16(delta, four), 3), k.minus_tc2, k.tc2);
  s[1] = _mm256_add_epi16(p1, _mm256_and_si256(p_active, p_step));
  s[2] = _mm256_add_epi16(p0, delta);
  s[3] = _mm256_sub_epi16(q0, delta);
  s[4] = _mm256_add_epi16(q1, _mm256_and_si256(q_active, q_step));
}

// The 128-bit FilterByteLanes on thirty-two byte lanes (exact for the same reasons).
struct ByteEdgeParameters256 {
  // The limits are kept both as bytes, for the outer samples, and as words, for the inner
  // difference. The byte comparisons are unsigned, so both values have to lie in 0..255 before the
  // narrowing cast.
  __m256i beta, tc;
  EdgeParameters256 words;
  ByteEdgeParameters256(int beta_value, int tc_value)
      : beta(_mm256_set1_epi8(static_cast<char>(beta_value))),
        tc(_mm256_set1_epi8(static_cast<char>(tc_value))),
        words(beta_value, tc_value) {}
};

inline __m256i FilterOuterByteLanes256(__m256i x2, __m256i x1, __m256i x0, __m256i m,
                                       const ByteEdgeParameters256& k) {
  // One of the two saturating differences is always zero, so the OR is the absolute difference
  // without leaving bytes.
  const __m256i distance = _mm256_or_si256(_mm256_subs_epu8(x2, x0), _mm256_subs_epu8(x0, x2));
  // beta - distance saturates to zero when distance is at least beta, the exact opposite of the
  // strict comparison in the word form.
  const __m256i inactive =
      _mm256_cmpeq_epi8(_mm256_subs_epu8(k.beta, distance), _mm256_setzero_si256());
  // avg_epu8 rounds up, while the word form rounds (m + x2) >> 1 down. Subtracting the low bit of
  // m XOR x2 removes the difference: for 3 and 4 it turns 4 into 3.
  const __m256i target = _mm256_sub_epi8(
      _mm256_avg_epu8(m, x2), _mm256_and_si256(_mm256_xor_si256(m, x2), _mm256_set1_epi8(1)));
  // Clamps the target to x1 - tc .. x1 + tc. Bounds that saturate at 0 or 255 change nothing,
  // since the target is itself a byte.
  const __m256i stepped = _mm256_min_epu8(_mm256_max_epu8(target, _mm256_subs_epu8(x1, k.tc)),
                                          _mm256_adds_epu8(x1, k.tc));
  return _mm256_blendv_epi8(stepped, x1, inactive);
}

inline __m256i EdgeDifference256(__m256i p1, __m256i p0, __m256i q0, __m256i q1,
                                 const EdgeParameters256& k) {
  // Done in words because the sum can reach 4 * 255 + 255 = 1275 in either direction.
  const __m256i d =
      _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(q0, p0), 2), _mm256_sub_epi16(p1, q1));
  return Clip256(_mm256_srai_epi16(_mm256_add_epi16(d, _mm256_set1_epi16(4)), 3), k.minus_tc2,
                 k.tc2);
}

// s[0..5] = p2 p1 p0 q0 q1 q2, thirty-two samples each; new p1 p0 q0 q1 into s[1..4].
inline void FilterByteLanes256(__m256i s[6], const ByteEdgeParameters256& k) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i p2 = s[0], p1 = s[1], p0 = s[2], q0 = s[3], q1 = s[4], q2 = s[5];
  const __m256i m = _mm256_avg_epu8(p0, q0);
  // Unpacking and the packus at the end both work within lanes, so the low and high halves meet
  // again in their original columns and no permute is needed.
  const __m256i p0_low = _mm256_unpacklo_epi8(p0, zero), p0_high = _mm256_unpackhi_epi8(p0, zero);
  const __m256i q0_low = _mm256_unpacklo_epi8(q0, zero), q0_high = _mm256_unpackhi_epi8(q0, zero);
  const __m256i d_low = EdgeDifference256(_mm256_unpacklo_epi8(p1, zero), p0_low, q0_low,
                                          _mm256_unpacklo_epi8(q1, zero), k.words);
  const __m256i d_high = EdgeDifference256(_mm256_unpackhi_epi8(p1, zero), p0_high, q0_high,
                                           _mm256_unpackhi_epi8(q1, zero), k.words);
  s[1] = FilterOuterByteLanes256(p2, p1, p0, m, k);
  s[4] = FilterOuterByteLanes256(q2, q1, q0, m, k);
  // Unlike the outer steps, adding delta can leave the sample range, so the saturating pack
  // provides the clamp to 0..255.
  s[2] = _mm256_packus_epi16(_mm256_add_epi16(p0_low, d_low), _mm256_add_epi16(p0_high, d_high));
  s[3] = _mm256_packus_epi16(_mm256_sub_epi16(q0_low, d_low), _mm256_sub_epi16(q0_high, d_high));
}

// The 128-bit TransposeBytes in each lane, its inverse (the transpose again and one more
// interleave), and the edge filter on the transposed columns of one edge.
inline void TransposeBytes256(const __m256i r[8], __m256i c[8]) {
  // Turns eight rows of 16 bytes per lane into columns: c[k] holds column 2k in its low and column
  // 2k + 1 in its high eight bytes, rows 0..7 in order.
  const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), b0 = _mm256_unpackhi_epi8(r[0], r[1]);
  const __m256i a1 = _mm256_unpacklo_epi8(r[2], r[3]), b1 = _mm256_unpackhi_epi8(r[2], r[3]);
  const __m256i a2 = _mm256_unpacklo_epi8(r[4], r[5]), b2 = _mm256_unpackhi_epi8(r[4], r[5]);
  const __m256i a3 = _mm256_unpacklo_epi8(r[6], r[7]), b3 = _mm256_unpackhi_epi8(r[6], r[7]);
  const __m256i g0 = _mm256_unpacklo_epi16(a0, a1), g1 = _mm256_unpackhi_epi16(a0, a1);
  const __m256i g2 = _mm256_unpacklo_epi16(a2, a3), g3 = _mm256_unpackhi_epi16(a2, a3);
  const __m256i g4 = _mm256_unpacklo_epi16(b0, b1), g5 = _mm256_unpackhi_epi16(b0, b1);
  const __m256i g6 = _mm256_unpacklo_epi16(b2, b3), g7 = _mm256_unpackhi_epi16(b2, b3);
  c[0] = _mm256_unpacklo_epi32(g0, g2);
  c[1] = _mm256_unpackhi_epi32(g0, g2);
  c[2] = _mm256_unpacklo_epi32(g1, g3);
  c[3] = _mm256_unpackhi_epi32(g1, g3);
  c[4] = _mm256_unpacklo_epi32(g4, g6);
  c[5] = _mm256_unpackhi_epi32(g4, g6);
  c[6] = _mm256_unpacklo_epi32(g5, g7);
  c[7] = _mm256_unpackhi_epi32(g5, g7);
}

inline void UntransposeBytes256(const __m256i c[8], __m256i r[8]) {
  __m256i d[8];
  // Transposing again gives d[m] with the even columns of rows 2m and 2m + 1, and d[m + 4] with
  // their odd columns. Interleaving the two restores complete rows.
  TransposeBytes256(c, d);
  for (int m = 0; m < 4; ++m) {
    r[2 * m] = _mm256_unpacklo_epi8(d[m], d[m + 4]);
    r[2 * m + 1] = _mm256_unpackhi_epi8(d[m], d[m + 4]);
  }
}

// Puts the filtered columns of a four-edge window back into its rows as loaded, for the
// edges that `edges` selects (one all-ones 64-bit lane per edge, in the window's order):
// c[1], c[2] hold [p1 | p0] and [q0 | q1] of eight rows around the lane's first edge,
// c[5], c[6] around its second. Bytes 2..5 and 10..13 of each lane's rows are replaced.
inline void MergeFilteredColumns256(const __m256i c[8], __m256i edges, __m256i r[8]) {
  auto rows_of = [](__m256i p, __m256i q, __m256i& low, __m256i& high) {
    // The first interleave gives p1 q0 and p0 q1 for each row, and the second puts them in the
    // order p1 p0 q0 q1.
    const __m256i x = _mm256_unpacklo_epi8(p, q), y = _mm256_unpackhi_epi8(p, q);
    low = _mm256_unpacklo_epi8(x, y);   // rows 0..3, each p1 p0 q0 q1
    high = _mm256_unpackhi_epi8(x, y);  // rows 4..7
  };
  __m256i e_low, e_high, f_low, f_high;
  rows_of(c[1], c[2], e_low, e_high);
  rows_of(c[5], c[6], f_low, f_high);
  // Two rows each: row 2k of both edges in bytes 0..7, row 2k + 1 in 8..15.
  const __m256i pairs[4] = {
      _mm256_unpacklo_epi32(e_low, f_low), _mm256_unpackhi_epi32(e_low, f_low),
      _mm256_unpacklo_epi32(e_high, f_high), _mm256_unpackhi_epi32(e_high, f_high)};
  // Moves the four samples of each edge to bytes 2..5 and 10..13, their places in an 8-byte window
  // that begins four columns before the edge. The -1 entries produce zeros that the blend never
  // selects.
  const __m256i even = _mm256_setr_epi8(-1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7, -1, -1,
                                        -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7, -1, -1);
  const __m256i odd =
      _mm256_setr_epi8(-1, -1, 8, 9, 10, 11, -1, -1, -1, -1, 12, 13, 14, 15, -1, -1, -1, -1, 8, 9,
                       10, 11, -1, -1, -1, -1, 12, 13, 14, 15, -1, -1);
  // Combines edge choice and byte position, so the blend keeps the loaded bytes both for
  // unselected edges and for columns the filter doesn't change.
  const __m256i written = _mm256_and_si256(
      edges, _mm256_setr_epi8(0, 0, -1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, -1, -1,
                              -1, -1, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0));
  for (int k = 0; k < 4; ++k) {
    r[2 * k] = _mm256_blendv_epi8(r[2 * k], _mm256_shuffle_epi8(pairs[k], even), written);
    r[2 * k + 1] = _mm256_blendv_epi8(r[2 * k + 1], _mm256_shuffle_epi8(pairs[k], odd), written);
  }
}

// The window starts four columns before the edge, so column 1 (p2) is the high half of c[0] and
// column 6 (q2) the low half of c[3]. Those two registers are only read; c[1] and c[2] receive the
// results.
inline void FilterTransposedEdge256(__m256i c[4], const EdgeParameters256& k) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i s[6] = {_mm256_unpackhi_epi8(c[0], zero), _mm256_unpacklo_epi8(c[1], zero),
                  _mm256_unpackhi_epi8(c[1], zero), _mm256_unpacklo_epi8(c[2], zero),
                  _mm256_unpackhi_epi8(c[2], zero), _mm256_unpacklo_epi8(c[3], zero)};
  FilterLanes256(s, k);
  c[1] = _mm256_packus_epi16(s[1], s[2]);
  c[2] = _mm256_packus_epi16(s[3], s[4]);
}

void FilterHorizontalEdgeColumnsAvx2(uint8_t* dst_row, const uint8_t* src_row, int stride,
                                     int begin, int end, int beta, int tc) {
  const int limited_beta = plain::LimitFilterParameter(beta);
  const int limited_tc = plain::LimitFilterParameter(tc);
  const ByteEdgeParameters256 k(limited_beta, limited_tc);
  int j = begin;
  // A full register is used only while it ends within the range. From 0 to 720 the loop stops at j
  // = 704 and leaves 16 columns to the narrower code.
  for (; j + 32 <= end; j += 32) {
    __m256i rows[6];
    // The rows run from three above the edge to two below it, and all six are loaded before the
    // four middle ones are stored, so source and destination may be the same picture.
    for (int r = 0; r < 6; ++r) rows[r] = Load32(Row(src_row, stride, r - 3) + j);
    FilterByteLanes256(rows, k);
    for (int r = 1; r <= 4; ++r) Store32(Row(dst_row, stride, r - 3) + j, rows[r]);
  }
  // The remaining columns: 16- and 8-wide, then single ones.
  FilterHorizontalColumns(dst_row, src_row, stride, j, end, limited_beta, limited_tc);
}

void FilterHorizontalEdgeAvx2(uint8_t* dst_row, const uint8_t* src_row, int stride, int beta,
                              int tc) {
  // Filters the full row, with the stride serving as its width.
  FilterHorizontalEdgeColumnsAvx2(dst_row, src_row, stride, 0, stride, beta, tc);
}

// Edges from `e` whose samples lie below `width`; the rows are `stride` apart.
void FilterVerticalEdgesAvx2(uint8_t* strip, int stride, int e, int width, int limited_beta,
                             int limited_tc) {
  const EdgeParameters256 k(limited_beta, limited_tc);
  // Four edges per 32 columns: the 128-bit byte transpose in each lane (edges e and e + 8
  // in lane 0, e + 16 and e + 24 in lane 1), filtered sixteen rows of two edges at once.
  for (; e + 28 <= width; e += 32) {
    __m256i r[8], c[8];
    for (int i = 0; i < 8; ++i) r[i] = Load32(Row(strip, stride, i) + e - 4);
    TransposeBytes256(r, c);
    // c[0..3] hold edges e and e + 16, one per lane, and c[4..7] hold e + 8 and e + 24. An edge
    // reads only from 3 columns before it to 2 after, so edges 8 apart don't affect each other and
    // may be filtered in either order.
    FilterTransposedEdge256(c, k);
    FilterTransposedEdge256(c + 4, k);
    UntransposeBytes256(c, r);
    for (int i = 0; i < 8; ++i) Store32(Row(strip, stride, i) + e - 4, r[i]);
  }
  // The edges left, in one window of four that ends near the row end: it overlaps edges
  // already filtered (or, for a column range, before it), which only its new edges read
  // from (as the plain order has it); only the new edges are written back.
  const int window = width >= 36 ? ((width - 36) & ~7) + 4 : 0;  // 4 mod 8, ends inside
  // An edge needs samples up to e + 2, hence e + 3 <= width. The last test skips a window that
  // ends before e: for width 43 and e = 40 its last edge is 32, and edge 40 goes to the final
  // call.
  if (width >= 36 && e + 3 <= width && window + 28 >= e) {
    __m256i r[8], c[8];
    for (int i = 0; i < 8; ++i) r[i] = Load32(Row(strip, stride, i) + window);
    TransposeBytes256(r, c);
    FilterTransposedEdge256(c, k);
    FilterTransposedEdge256(c + 4, k);
    // Window edges window + 4, + 12, + 20, + 28 in its 64-bit lanes 0..3.
    const __m256i edges = _mm256_cmpgt_epi64(
        _mm256_setr_epi64x(window + 4, window + 12, window + 20, window + 28),
        _mm256_set1_epi64x(e - 1));
    // The comparison selects the edges at or beyond e. The earlier ones were recomputed from
    // samples that are already filtered, so writing them would filter them twice.
    MergeFilteredColumns256(c, edges, r);
    for (int i = 0; i < 8; ++i) Store32(Row(strip, stride, i) + window, r[i]);
    // This is the first edge after the window, so the code below continues without a gap or a
    // repeat.
    e = window + 36;
  }
  // Two edges at a time: lane 0 around edge e, lane 1 around edge e + 8.
  for (; e + 12 <= width; e += 16) {
    __m256i v[8];
    for (int r = 0; r < 8; ++r) v[r] = _mm256_cvtepu8_epi16(Load16(Row(strip, stride, r) + e - 4));
    Transpose256(v);
    // After the transpose v[0] holds the column four before the edge, so p2..q2 are v[1..6]. v[0]
    // and v[7] pass through unchanged and are needed to rebuild the rows.
    FilterLanes256(v + 1, k);
    Transpose256(v);
    for (int r = 0; r < 8; r += 2) {
      // packus leaves the halves of the two rows alternating between the lanes; 0xD8 brings each
      // row together in a lane of its own.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v[r], v[r + 1]), 0xD8);
      StoreRows(Row(strip, stride, r) + e - 4, Row(strip, stride, r + 1) + e - 4, packed);
    }
  }
  FilterVerticalEdgesFrom(strip, stride, e, width, limited_beta, limited_tc);
}

void FilterVerticalEdgeColumnsAvx2(uint8_t* strip, int stride, int first_edge, int width,
                                   int beta, int tc, int rows) {
  // The transposes handle exactly eight rows, so other heights go to the plain form, which gets
  // beta and tc as they came in.
  if (rows != 8) {
    plain::FilterVerticalEdgeColumns(strip, stride, first_edge, width, beta, tc, rows);
    return;
  }
  FilterVerticalEdgesAvx2(strip, stride, first_edge, width, plain::LimitFilterParameter(beta),
                          plain::LimitFilterParameter(tc));
}

void FilterVerticalEdgeAvx2(uint8_t* strip, int stride, int beta, int tc, int rows) {
  // Starts at column 8, as column 0 has no samples to its left, and takes the stride as the row
  // width.
  FilterVerticalEdgeColumnsAvx2(strip, stride, 8, stride, beta, tc, rows);
}

}  // namespace

// Replaces only the table entries named here and leaves the rest as they were. Nothing in it
// checks the processor, so it belongs behind the kCpuAvx2 bit that CpuDetect reports.
void SetAvx2Forms(DspTable* t) {
  t->end_simd = EndSimdAvx2;
  t->idct = IdctAvx2;
  t->idct_top_left = IdctTopLeftAvx2;
  t->interpolate_h8 = InterpolateH8Avx2;
  t->interpolate_v8 = InterpolateV8Avx2;
  t->interpolate_hv8 = InterpolateHv8Avx2;
  t->interpolate_h16 = InterpolateH16Avx2;
  t->interpolate_v16 = InterpolateV16Avx2;
  t->interpolate_hv16 = InterpolateHv16Avx2;
  t->add_block = AddBlockAvx2;
  t->dequant_intra = DequantIntraAvx2;
  t->dequant_inter = DequantInterAvx2;
  t->put_block = PutBlockAvx2;
  t->copy8 = Copy8Avx2;
  t->copy16 = Copy16Avx2;
  t->filter_horizontal_edge = FilterHorizontalEdgeAvx2;
  t->filter_vertical_edge = FilterVerticalEdgeAvx2;
  t->filter_horizontal_edge_columns = FilterHorizontalEdgeColumnsAvx2;
  t->filter_vertical_edge_columns = FilterVerticalEdgeColumnsAvx2;
}

}  // namespace strova::decoder
