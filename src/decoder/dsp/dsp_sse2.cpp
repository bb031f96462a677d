// SSE2 forms (this file alone is compiled with -msse2). Each gives exactly the plain
// form's result.
#include "decoder/dsp/x86_vector_kernels.h"

namespace strova::decoder {

void SetSse2Forms(DspTable* t) {
  t->idct = Idct;
  t->idct_top_left = IdctTopLeft;
  t->interpolate_h8 = InterpolateH8;
  t->interpolate_v8 = InterpolateV8;
  t->interpolate_hv8 = InterpolateHv8;
  t->interpolate_h16 = InterpolateH16;
  t->interpolate_v16 = InterpolateV16;
  t->interpolate_hv16 = InterpolateHv16;
  t->add_block = AddBlock;
  t->dequant_intra = DequantIntra;
  t->dequant_inter = DequantInter;
  t->put_block = PutBlock;
  t->copy8 = Copy8;
  t->copy16 = Copy16;
  t->filter_horizontal_edge = FilterHorizontalEdge;
  t->filter_vertical_edge = FilterVerticalEdge;
  t->filter_horizontal_edge_columns = FilterHorizontalEdgeColumns;
  t->filter_vertical_edge_columns = FilterVerticalEdgeColumns;
}

}  // namespace strova::decoder
