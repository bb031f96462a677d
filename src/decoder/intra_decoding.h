#pragma once
// I-VOPs and intra macroblocks: DC prediction, intra coefficients, dequantisation, the
// inverse transform and the transfer of the six blocks into a picture.
#include <cstdint>

#include "decoder/decoder_state.h"

namespace strova::decoder {

// Decodes the I-VOP whose header the reader has just passed; returns the bytes used.
int64_t DecodeIntraVop(DecoderState& state);

// The macroblock at pixel (x, y); its record already holds mode, quantiser, coded-block
// pattern and zero vectors. AC prediction is never applied.
void DecodeIntraMacroblock(DecoderState& state, Picture& target, int x, int y);

// Stops macroblock loops when the data cannot hold `bits_per_macroblock` bits for each
// macroblock left, or when the reader is past the data.
bool MacroblockDataLeft(const DecoderState& state, int x, int y, int bits_per_macroblock);

}  // namespace strova::decoder
