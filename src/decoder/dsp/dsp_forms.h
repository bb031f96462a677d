#pragma once
// Internal: the forms of each instruction set, and the plain kernels that the vector
// forms fall back to for tails that do not fill a vector (and, for the inverse transform,
// for blocks whose sums might leave 32 bits).
#include <cstdint>

#include "decoder/dsp/dsp_table.h"

namespace strova::decoder {

void SetPlainForms(DspTable* table);
void SetSse2Forms(DspTable* table);
void SetAvx2Forms(DspTable* table);

namespace plain {

void EndSimd();
void Idct(int16_t* block);
void InterpolateH8(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void InterpolateV8(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void InterpolateHv8(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void InterpolateH16(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void InterpolateV16(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void InterpolateHv16(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void AddBlock(uint8_t* dst, const uint8_t* prediction, const int16_t* residual, int dst_stride,
              int prediction_stride);
void DequantIntra(int16_t* out, const int16_t* in, int quantiser, int dc_scaler);
void DequantInter(int16_t* out, const int16_t* in, int quantiser);
void PutBlock(uint8_t* dst, const int16_t* values, int dst_stride, int values_per_row);
void Copy8(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void Copy16(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
void FilterHorizontalEdge(uint8_t* dst_row, const uint8_t* src_row, int stride, int beta, int tc);
void FilterVerticalEdge(uint8_t* strip, int stride, int beta, int tc, int rows);
void FilterHorizontalEdgeColumns(uint8_t* dst_row, const uint8_t* src_row, int stride, int begin,
                                 int end, int beta, int tc);
void FilterVerticalEdgeColumns(uint8_t* strip, int stride, int first_edge, int width, int beta,
                               int tc, int rows);

// Shared by the forms so that their scalar parts agree exactly. Static: the vector files
// are compiled with wider instruction sets, and their copies must never be shared.
static inline int LimitQuantiser(int q) { return q < 1 ? 1 : (q > 31 ? 31 : q); }
static inline int LimitFilterParameter(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
static inline int16_t DequantDc(int16_t level, int dc_scaler) {
  const int64_t v = static_cast<int64_t>(level) * dc_scaler;
  return static_cast<int16_t>(v < -2048 ? -2048 : (v > 2047 ? 2047 : v));
}
// Filters the six samples at p[-3 * step] .. p[2 * step] across the edge before p[0].
void FilterEdgeSamples(const uint8_t* src, uint8_t* dst, int src_step, int dst_step, int beta,
                       int tc);

}  // namespace plain
}  // namespace strova::decoder
