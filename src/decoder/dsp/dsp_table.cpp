// The process-wide kernel table and the order in which instruction sets override it.
#include "decoder/dsp/dsp_table.h"

#include "decoder/dsp/dsp_forms.h"

namespace strova::decoder {
namespace {

// Plain forms from the start, so that a call before DspInit is still correct.
constinit DspTable g_table = {
    .end_simd = plain::EndSimd,
    .idct = plain::Idct,
    .idct_top_left = plain::Idct,
    .interpolate_h8 = plain::InterpolateH8,
    .interpolate_v8 = plain::InterpolateV8,
    .interpolate_hv8 = plain::InterpolateHv8,
    .interpolate_h16 = plain::InterpolateH16,
    .interpolate_v16 = plain::InterpolateV16,
    .interpolate_hv16 = plain::InterpolateHv16,
    .add_block = plain::AddBlock,
    .dequant_intra = plain::DequantIntra,
    .dequant_inter = plain::DequantInter,
    .put_block = plain::PutBlock,
    .copy8 = plain::Copy8,
    .copy16 = plain::Copy16,
    .filter_horizontal_edge = plain::FilterHorizontalEdge,
    .filter_vertical_edge = plain::FilterVerticalEdge,
};
constinit uint32_t g_active_mask = 0;

}  // namespace

void DspFill(uint32_t mask, DspTable* table) {
  SetPlainForms(table);
  // Each set builds on the one before; the first missing one ends the chain.
  if ((mask & kCpuSse2) == 0) return;
#if defined(STROVA_DSP_SSE2)
  SetSse2Forms(table);
#endif
  if ((mask & kCpuAvx2) == 0) return;
#if defined(STROVA_DSP_AVX2)
  SetAvx2Forms(table);
#endif
}

int DspInit(uint32_t mask) {
  const uint32_t detected = CpuDetect();
  const uint32_t used = mask == 0 ? detected : (mask & detected);
  DspFill(used, &g_table);
  g_active_mask = used;
  EndSimd();
  return 0;
}

const DspTable& Dsp() { return g_table; }

uint32_t DspActiveMask() { return g_active_mask; }

void EndSimd() { g_table.end_simd(); }

}  // namespace strova::decoder
