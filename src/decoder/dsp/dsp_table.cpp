// The process-wide kernel table and the order in which instruction sets override it.
#include "decoder/dsp/dsp_table.h"

#include "decoder/dsp/dsp_forms.h"

namespace strova::decoder {
namespace {

// Plain forms from the start, so that a call before DspInit is still correct.
constinit DspTable g_table = {
    plain::EndSimd,       plain::Idct,          plain::InterpolateH8,   plain::InterpolateV8,
    plain::InterpolateHv8, plain::InterpolateH16, plain::InterpolateV16, plain::InterpolateHv16,
    plain::AddBlock,      plain::DequantIntra,  plain::DequantInter,    plain::PutBlock,
    plain::Copy8,         plain::Copy16,        plain::FilterHorizontalEdge,
    plain::FilterVerticalEdge,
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
