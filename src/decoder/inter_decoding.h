#pragma once
// P-VOPs: motion vectors, half-sample prediction from the reference picture, the inter
// residual and macroblocks that are not coded.
#include <cstdint>

#include "decoder/decoder_state.h"

namespace strova::decoder {

// Decodes the P-VOP whose header the reader has just passed into the current picture,
// predicting from the reference; returns the bytes used.
int64_t DecodeInterVop(DecoderState& state);

// Decodes the difference of vector k of the macroblock at (column, row) and stores the
// predicted-plus-difference vector, wrapped into the range of f_code `f`. False when the
// stream holds no valid vector code there (the difference is then 0).
bool DecodeMotionVector(DecoderState& state, int column, int row, int k, int f);

// Limits a vector so that its prediction block lies inside the coded area.
void LimitVector(MotionVector* vector, int x, int y, int low_x, int high_x, int low_y, int high_y);

}  // namespace strova::decoder
