#pragma once
// The decoder's pixel and block kernels, reached only through one process-wide table.
//
// Every slot has a plain form; vector forms override slots in instruction-set order and
// compute bit-exactly the same results (the inverse DCT included), so a stream decodes
// to identical pictures on every processor. No form requires aligned pointers.
#include <cstdint>

namespace strova::decoder {

// Feature bits of the mask that CpuDetect returns and DspInit takes. The low bits keep
// their historical values; the x86-64 sets were added above them.
inline constexpr uint32_t kCpuTimeStampCounter = 2;  // detected, never kept
inline constexpr uint32_t kCpuMmx = 4;
inline constexpr uint32_t kCpuSse = 8;
inline constexpr uint32_t kCpuSse2 = 16;
inline constexpr uint32_t kCpuSse3 = 32;
inline constexpr uint32_t kCpu3dNow = 64;
inline constexpr uint32_t kCpu3dNowExt = 128;  // detected, never kept
inline constexpr uint32_t kCpuMmxExt = 256;
inline constexpr uint32_t kCpuSsse3 = 512;
inline constexpr uint32_t kCpuSse41 = 1024;
inline constexpr uint32_t kCpuAvx = 2048;   // includes the OS saving the YMM state
inline constexpr uint32_t kCpuAvx2 = 4096;  // includes the OS saving the YMM state
// Set in a forced mask so that it is never 0 (0 asks for detection); selects nothing.
inline constexpr uint32_t kCpuForced = 0x80000000u;

// Forced masks for the forms that exist (tools, tests and the fuzzer use these).
inline constexpr uint32_t kDspMaskPlain = kCpuForced;
inline constexpr uint32_t kDspMaskSse2 = kCpuForced | kCpuMmx | kCpuSse | kCpuSse2 | kCpuMmxExt;
inline constexpr uint32_t kDspMaskAvx2 =
    kDspMaskSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuAvx | kCpuAvx2;

// Slot signatures. Blocks of 64 values are 8 x 8 in raster order.
using EndSimdFn = void (*)();
// In place; the exact result of the integer transform for any int16 inputs, saturated to
// int16 (the put and add steps then give the same pixels as the exact value).
using IdctFn = void (*)(int16_t* block);
// The same transform for a block whose values outside its top-left 4 x 4 are all zero
// (any block whose coefficients end within the first ten zigzag positions).
// N x N half-sample interpolation; the source is read one column and/or row beyond N.
using InterpolateFn = void (*)(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
// dst = clamp(prediction + residual, 0, 255); the residual advances 8 values per row.
using AddBlockFn = void (*)(uint8_t* dst, const uint8_t* prediction, const int16_t* residual,
                            int dst_stride, int prediction_stride);
// quantiser is limited to 1..31 by the kernel; out and in may be the same block.
using IntraDequantFn = void (*)(int16_t* out, const int16_t* in, int quantiser, int dc_scaler);
using InterDequantFn = void (*)(int16_t* out, const int16_t* in, int quantiser);
// dst = clamp(values, 0, 255); values advance values_per_row per row.
using PutBlockFn = void (*)(uint8_t* dst, const int16_t* values, int dst_stride,
                            int values_per_row);
using CopyBlockFn = void (*)(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride);
// One horizontal block edge across a whole plane row: dst_row and src_row point at the
// first row below the edge (q0); the stride is the plane width (contiguous planes).
// Reads source rows -3..+2 of every column, writes destination rows -2..+1.
// beta and tc are limited to 0..255 by the kernel.
using HorizontalEdgeFn = void (*)(uint8_t* dst_row, const uint8_t* src_row, int stride, int beta,
                                  int tc);
// Every vertical edge (columns 8, 16, ... below stride) of a strip of `rows` rows
// (normally 8; fewer for the last strip of a plane whose height is not a multiple of 8),
// in place. Edges whose samples would reach past the row end are left alone.
using VerticalEdgeFn = void (*)(uint8_t* strip, int stride, int beta, int tc, int rows);
// As HorizontalEdgeFn on columns [begin, end) only (0 <= begin <= end <= stride).
using HorizontalEdgeColumnsFn = void (*)(uint8_t* dst_row, const uint8_t* src_row, int stride,
                                         int begin, int end, int beta, int tc);
// As VerticalEdgeFn on the edges first_edge, first_edge + 8, ... (first_edge a multiple of
// 8, at least 8) whose samples lie below `width` (width <= stride); stride stays the row
// pitch. Bytes outside those edges' written columns keep their values.
using VerticalEdgeColumnsFn = void (*)(uint8_t* strip, int stride, int first_edge, int width,
                                       int beta, int tc, int rows);

struct DspTable {
  EndSimdFn end_simd;
  IdctFn idct;
  IdctFn idct_top_left;
  InterpolateFn interpolate_h8;   // (s[i][j] + s[i][j+1] + 1) >> 1
  InterpolateFn interpolate_v8;   // (s[i][j] + s[i+1][j] + 1) >> 1
  InterpolateFn interpolate_hv8;  // (four neighbours + 2) >> 2
  InterpolateFn interpolate_h16;
  InterpolateFn interpolate_v16;
  InterpolateFn interpolate_hv16;
  AddBlockFn add_block;
  IntraDequantFn dequant_intra;
  InterDequantFn dequant_inter;
  PutBlockFn put_block;
  CopyBlockFn copy8;
  CopyBlockFn copy16;
  HorizontalEdgeFn filter_horizontal_edge;
  VerticalEdgeFn filter_vertical_edge;
  HorizontalEdgeColumnsFn filter_horizontal_edge_columns;
  VerticalEdgeColumnsFn filter_vertical_edge_columns;
};

// The processor's and the OS's feature bits.
uint32_t CpuDetect();

// Fills the process-wide table. mask 0: CpuDetect supplies it; any other mask is
// intersected with what the processor offers, so a forced mask never selects an
// instruction set the processor lacks. Must not run while a decoder decodes. Returns 0.
int DspInit(uint32_t mask);

// The process-wide table (plain forms until DspInit runs).
const DspTable& Dsp();

// The feature bits DspInit last used (after intersection).
uint32_t DspActiveMask();

// Fills `table` as DspInit would for this exact mask (no detection, no intersection).
void DspFill(uint32_t mask, DspTable* table);

// Leaves the vector state; called at the end of every decode, close and initialisation.
void EndSimd();

}  // namespace strova::decoder
