#pragma once
// The decoder's outer surface: one-time set-up, open, decode one frame, close.
#include <cstdint>

#include "decoder/decoder_state.h"
#include "decoder/picture.h"
#include "decoder/result_codes.h"

namespace strova::decoder {

// Fills the kernel table for this processor and builds the code tables. Returns 0.
int32_t DecoderGlobalInit();

// Opens a decoder for handle->width x handle->height. 0, or -9999 when the size cannot be
// decoded (width not a multiple of 16, negative, too large) or memory runs out.
int32_t DecoderOpen(DecoderHandle* handle);

// Decodes one frame (headers optional, one VOP) into `picture` (format 0, the opened size).
// Returns the VOP coding type (0 I, 1 P, 2 B, 4 not coded) or a negative result code.
// The data needs no padding after it: nothing outside [data, data + length) is read.
int32_t DecoderDecode(DecoderHandle* handle, Picture* picture, uint32_t* bytes_used,
                      const uint8_t* data, uint32_t length);

// A P-VOP decoded into the same picture as the previous call leaves alone the parts of
// it whose output has not changed. A caller that writes into its picture between two calls
// tells the decoder so with this, and the next output is written whole.
void DecoderForgetOutput(DecoderHandle* handle);

// Releases everything DecoderOpen made. Returns 0.
int32_t DecoderClose(DecoderHandle* handle);

}  // namespace strova::decoder
