#pragma once
// Scans one frame's data for start codes and reads the stream headers up to and including
// one VOP header; refuses the stream tools this decoder does not handle.
#include <cstdint>

#include "decoder/decoder_state.h"

namespace strova::decoder {

// Puts a new decoder's header fields at their defaults.
void ResetStreamHeaders(StreamHeaders* headers);

// The VOP coding type (0 I, 1 P, 2 B, 4 not coded) once a VOP header has been read, else a
// negative result code. Continues from wherever the state's reader stands.
int32_t ParseHeaders(DecoderState& state);

}  // namespace strova::decoder
