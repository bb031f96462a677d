#pragma once
// The records that one decoder keeps between calls and that its layers share.
#include <cstdint>

#include "decoder/bit_reader.h"
#include "decoder/matching_macroblocks.h"
#include "decoder/picture.h"
#include "decoder/unchanged_output.h"

namespace strova::decoder {

struct MotionVector {
  int16_t x;
  int16_t y;
};

enum MacroblockMode : int32_t {
  kModeNotCoded = -1,
  kModeInter = 0,
  kModeInterQuant = 1,
  kModeInter4v = 2,
  kModeIntra = 3,
  kModeIntraQuant = 4,
  kModeInvalid = 7,
};

struct MacroblockInfo {
  int32_t mode;
  MotionVector vectors[4];  // half-sample units, one per luma block
  int32_t quantiser;
  uint32_t coded_block_pattern;  // bit 5 = block 0 ... bit 0 = block 5 (V)
  int16_t dc_values[6];
  int8_t scan_selectors[6];
};

// Fields of the stream headers; only a few steer later parsing or decoding.
struct StreamHeaders {
  int32_t profile_and_level_indication;
  int32_t visual_object_version;
  int32_t visual_object_priority;
  int32_t video_object_id;
  int32_t vol_id;
  int32_t video_object_type_indication;
  int32_t vol_version;
  int32_t vol_priority;
  int32_t aspect_ratio_info;
  int32_t low_delay;
  uint32_t vop_time_increment_resolution;
  uint32_t fixed_vop_time_increment;
  int32_t sprite_enable;
  int32_t no_of_sprite_warping_points;
  int32_t sprite_warping_accuracy;
  int32_t quant_precision;
  int32_t bits_per_pixel;
  int32_t quant_type;
  int32_t quarter_sample;
  int32_t vop_coding_type;
  int32_t modulo_time_base;
  uint32_t vop_time_increment;
  int32_t vop_coded;
  int32_t vop_rounding_type;
  int32_t intra_dc_vlc_thr;
  int32_t vop_quantiser;
  int32_t vop_fcode_forward;
  int32_t vop_fcode_backward;
};

struct DecoderInstance;

struct DecoderState {
  int16_t* output_blocks;  // 6 x 64, dequantised and transformed in place
  int16_t* coefficients;   // 6 x 64 levels as read, raster order in each block
  uint8_t* prediction;     // 16 x 16 luma (or four 8 x 8) then two 8 x 8 chroma
  DecoderInstance* instance;
  BitReader reader;
  int32_t width;
  int32_t height;
  int32_t macroblock_stride;  // columns + 2
  int32_t macroblock_rows;    // whole and partial rows: the pictures are padded to them
  Picture current;
  Picture reference;
  MacroblockInfo* macroblocks;  // record of row 0, column 0
  uint32_t decoded_vops;
  StreamHeaders headers;
  int32_t net_encode;
  int32_t coded_width;
  int32_t coded_height;
  int32_t vol_seen;
  // Coded size that the macroblock records were last written for; a change clears them so
  // that no record outside the new coded area is read as a neighbour.
  int32_t records_coded_width;
  int32_t records_coded_height;
  MatchingMacroblocks matching;  // where current and reference hold the same bytes
  UnchangedOutput unchanged;     // what the caller's picture holds from the previous output
};

struct DecoderInstance {
  int32_t last_vop_type;
  int32_t width;
  int32_t height;
  uint32_t output_count;
  DecoderState* state;
  Picture* current_picture;
};

// Owned by the caller; words 11 and 12 are set before DecoderOpen.
struct DecoderHandle {
  Picture picture;
  int32_t width;
  int32_t height;
  uint32_t decode_calls;
  int32_t last_vop_type;
  DecoderInstance* instance;
};

inline MacroblockInfo& MacroblockAt(DecoderState& state, int row, int column) {
  return state.macroblocks[row * state.macroblock_stride + column];
}

}  // namespace strova::decoder
