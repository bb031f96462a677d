/*
 * Decodes the macroblocks of a P-VOP in raster order: each header is read into the macroblock's
 * record, then six 8 x 8 blocks are predicted from the reference picture and a residual is added
 * where one is coded. A not-coded macroblock copies the reference instead, and an intra one goes
 * to DecodeIntraMacroblock. Vector prediction reads the records to the left and above, so skipped
 * and intra macroblocks must store zero vectors too. Vectors are limited to the picture before
 * samples are fetched through them. An invalid vector code or too little data ends the loop early,
 * leaving the remaining macroblocks as they are.
 */
#include "decoder/inter_decoding.h"

#include <cstring>

#include "decoder/block_clear.h"
#include "decoder/block_coefficients.h"
#include "decoder/coefficient_lookup.h"
#include "decoder/block_transform.h"
#include "decoder/dc_only_block.h"
#include "decoder/dsp/dsp_table.h"
#include "decoder/intra_decoding.h"
#include "decoder/vlc_tables.h"

namespace strova::decoder {
namespace {

// Rounding for the chroma vector of a one-vector macroblock, indexed by the low two bits: luma
// components 1, 2 and 3 all give 1 and 4 gives 2, so quarter positions become half positions.
constexpr int kChromaRound4[4] = {0, 1, 0, 0};
// The same for the sum of four vectors: (sum >> 3) plus the entry turns sums 0 to 2 into 0, 3 to
// 13 into 1, and 14 and 15 into 2.
constexpr int kChromaRound16[16] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};

int LimitQuantiser(int q) { return q < 1 ? 1 : (q > 31 ? 31 : q); }

// Orders a and b, then clamps c between them: for 3, -1 and 5 the bounds are -1 and 3, so the
// result is 3.
int Median(int a, int b, int c) {
  const int lo = a < b ? a : b;
  const int hi = a < b ? b : a;
  if (c <= lo) return lo;
  if (c >= hi) return hi;
  return c;
}

// Upper bound first, lower bound last: an empty range (a coded size below one macroblock)
// then still keeps the block inside the picture's top-left corner.
int Limit(int value, int low, int high) {
  if (value > high) value = high;
  if (value < low) value = low;
  return value;
}

// One vector component's difference; sets *valid to false for a code with no entry.
int ReadVectorDifference(BitReader& reader, int f, bool* valid) {
  if (reader.Read(1) == 1) return 0;
  // Show does not consume the 12 bits, so an entry of length 0 leaves the reader just after the
  // first bit.
  const VlcEntry entry = kMotionVectorDifference[reader.Show(12)];
  if (entry.length == 0) {
    *valid = false;
    return 0;
  }
  reader.Skip(entry.length);
  const int d = entry.value;
  // With f equal to 1 there are no residual bits to read, and a zero difference has none either.
  if (f == 1 || d == 0) return d;
  const int scale = 1 << (f - 1);
  const int residual = static_cast<int>(reader.Read(f - 1));
  // With f = 2, d = -3 and residual 1 the magnitude is (3 - 1) * 2 + 1 + 1 = 6, and the result is
  // -6.
  const int magnitude = ((d < 0 ? -d : d) - 1) * scale + residual + 1;
  return d < 0 ? -magnitude : magnitude;
}

// Folds a sum into [-32 * scale, 32 * scale - 1] by one step of 64 * scale: at scale 1, 33 becomes
// -31 and -33 becomes 31.
int WrapComponent(int value, int scale) {
  value = static_cast<int16_t>(value);
  if (value < -32 * scale) value += 64 * scale;
  if (value > 32 * scale - 1) value -= 64 * scale;
  return value;
}

// Where a block's predicted samples lie: in the reference plane itself or in the scratch buffer.
// The scratch buffer must therefore stay untouched until the block has been written to the
// picture.
struct BlockPrediction {
  const uint8_t* source;
  int stride;
};

void PredictLuma16(const DspTable& dsp, const Picture& reference, uint8_t* buffer, int x, int y,
                   MotionVector mv, BlockPrediction* blocks) {
  const int stride = reference.strides[0];
  // The arithmetic shift rounds down and the low bit is the half sample to add: -3 is two samples
  // back plus a half, that is -1.5.
  const uint8_t* source = reference.planes[0] + (y + (mv.y >> 1)) * stride + x + (mv.x >> 1);
  // 0 is a whole-sample position, 1 a vertical half, 2 a horizontal half and 3 both.
  const int half_sample = (mv.x & 1) * 2 + (mv.y & 1);
  if (half_sample == 0) {
    // Whole-sample vectors need no interpolation, so the blocks point straight into the reference.
    blocks[0] = {source, stride};
    blocks[1] = {source + 8, stride};
    blocks[2] = {source + 8 * stride, stride};
    blocks[3] = {source + 8 * stride + 8, stride};
    return;
  }
  if (half_sample == 1) dsp.interpolate_v16(buffer, source, 16, stride);
  if (half_sample == 2) dsp.interpolate_h16(buffer, source, 16, stride);
  if (half_sample == 3) dsp.interpolate_hv16(buffer, source, 16, stride);
  blocks[0] = {buffer, 16};
  blocks[1] = {buffer + 8, 16};
  blocks[2] = {buffer + 128, 16};
  blocks[3] = {buffer + 136, 16};
}

// As PredictLuma16 for a single 8 x 8 block; column and row are sample positions in the given
// plane, and the vector is in half samples of that plane.
BlockPrediction Predict8(const DspTable& dsp, const uint8_t* plane, int stride, uint8_t* buffer,
                         int column, int row, int vx, int vy) {
  const uint8_t* source = plane + (row + (vy >> 1)) * stride + column + (vx >> 1);
  const int half_sample = (vx & 1) * 2 + (vy & 1);
  if (half_sample == 0) return {source, stride};
  if (half_sample == 1) dsp.interpolate_v8(buffer, source, 8, stride);
  if (half_sample == 2) dsp.interpolate_h8(buffer, source, 8, stride);
  if (half_sample == 3) dsp.interpolate_hv8(buffer, source, 8, stride);
  return {buffer, 8};
}

// Builds all six predictions, then reads all six residuals, then writes the picture. The record
// must already hold its limited vectors, coded-block pattern and quantiser. The scratch buffer
// holds 256 bytes of luma, then 64 for each chroma block.
void DecodeInterMacroblock(DecoderState& state, Picture& current, const Picture& reference, int x,
                           int y, const MacroblockInfo& record) {
  const DspTable& dsp = Dsp();
  uint8_t* buffer = state.prediction;
  const int width = state.coded_width;
  const int height = state.coded_height;
  BlockPrediction blocks[6];
  int cx;
  int cy;
  if (record.mode == kModeInter4v) {
    int sum_x = 0;
    int sum_y = 0;
    for (int k = 0; k < 4; ++k) {
      const MotionVector mv = record.vectors[k];
      blocks[k] = Predict8(dsp, reference.planes[0], reference.strides[0], buffer + 64 * k,
                           x + 8 * (k & 1), y + 8 * (k >> 1), mv.x, mv.y);
      sum_x += mv.x;
      sum_y += mv.y;
    }
    cx = (sum_x >> 3) + kChromaRound16[sum_x & 15];
    cy = (sum_y >> 3) + kChromaRound16[sum_y & 15];
  } else {
    const MotionVector mv = record.vectors[0];
    PredictLuma16(dsp, reference, buffer, x, y, mv, blocks);
    cx = (mv.x >> 1) + kChromaRound4[mv.x & 3];
    cy = (mv.y >> 1) + kChromaRound4[mv.y & 3];
  }
  // x + cx is twice the chroma block's column, as the chroma position is x / 2 and cx is in half
  // samples. The last column, width / 2 - 8, thus becomes width - 16.
  if (x + cx < 0 || x + cx > width - 16 || y + cy < 0 || y + cy > height - 16) {
    cx = Limit(cx, -x, width - 16 - x);
    cy = Limit(cy, -y, height - 16 - y);
  }
  blocks[4] =
      Predict8(dsp, reference.planes[1], reference.strides[1], buffer + 256, x / 2, y / 2, cx, cy);
  blocks[5] =
      Predict8(dsp, reference.planes[2], reference.strides[2], buffer + 320, x / 2, y / 2, cx, cy);

  int16_t* levels = state.coefficients;
  int used[6] = {};  // scan positions of each coded block; 0: not coded
  for (int k = 0; k < 6; ++k) {
    // Bit 5 of the pattern stands for the first luma block and bit 0 for the last chroma block.
    if (((record.coded_block_pattern >> (5 - k)) & 1) == 0) continue;
    // Only blocks that are read need clearing; the others are never looked at.
    ClearBlock(levels + 64 * k);
    // An invalid code leaves this block and all later ones without a residual.
    used[k] = DecodeBlockCoefficients(state.reader, levels + 64 * k, kZigzagScan, kInterTable, 0);
    if (used[k] < 0) {
      used[k] = 0;
      break;
    }
  }

  const int luma_stride = current.strides[0];
  uint8_t* destinations[6];
  uint8_t* luma = current.planes[0] + y * luma_stride + x;
  destinations[0] = luma;
  destinations[1] = luma + 8;
  destinations[2] = luma + 8 * luma_stride;
  destinations[3] = luma + 8 * luma_stride + 8;
  destinations[4] = current.planes[1] + (y / 2) * current.strides[1] + x / 2;
  destinations[5] = current.planes[2] + (y / 2) * current.strides[2] + x / 2;
  int16_t* output = state.output_blocks;
  // Four luma blocks without a residual whose predictions lie side by side (one vector)
  // take one 16 x 16 copy instead of four 8 x 8 ones.
  int first_block = 0;
  // Negative counts were reset to 0 above, so the OR is zero exactly when no luma block has a
  // residual.
  if ((used[0] | used[1] | used[2] | used[3]) == 0) {
    const uint8_t* source = blocks[0].source;
    const int source_stride = blocks[0].stride;
    // Comparing addresses instead of the mode also accepts four equal whole-sample vectors.
    // Interpolated 8 x 8 predictions fail the test because they lie 64 bytes apart in the scratch
    // buffer.
    if (blocks[1].source == source + 8 && blocks[2].source == source + 8 * source_stride &&
        blocks[3].source == source + 8 * source_stride + 8 && blocks[1].stride == source_stride &&
        blocks[2].stride == source_stride && blocks[3].stride == source_stride) {
      dsp.copy16(luma, source, luma_stride, source_stride);
      first_block = 4;
    }
  }
  for (int k = first_block; k < 6; ++k) {
    // Blocks 4 and 5 take the strides of planes 1 and 2.
    const int stride = k < 4 ? luma_stride : current.strides[k - 3];
    if (used[k] > 0) {
      dsp.dequant_inter(output + 64 * k, levels + 64 * k, record.quantiser);
      // One scan position means that nothing but the DC was read, so the shorter transform is
      // enough.
      if (used[k] == 1) {
        TransformDcOnly(output + 64 * k, output[64 * k]);
      } else {
        TransformBlock(dsp, output + 64 * k, used[k]);
      }
      dsp.add_block(destinations[k], blocks[k].source, output + 64 * k, stride, blocks[k].stride);
    } else {
      dsp.copy8(destinations[k], blocks[k].source, stride, blocks[k].stride);
    }
  }
  // The buffers may differ here from now on; without this a later not-coded macroblock at this
  // place could leave out a copy it needs.
  MarkMacroblockWritten(state.matching, x >> 4, y >> 4);
}

void CopySkippedMacroblock(DecoderState& state, int x, int y) {
  // The call also records that the buffers will match, so the copies below must follow whenever it
  // returns true.
  if (!NotCodedCopyNeeded(state.matching, x >> 4, y >> 4)) return;
  const Picture& current = state.current;
  const Picture& reference = state.reference;
  const DspTable& dsp = Dsp();
  // One offset serves both pictures, and the chroma offset below serves both chroma planes; this
  // relies on equal strides.
  const int luma_offset = y * current.strides[0] + x;
  dsp.copy16(current.planes[0] + luma_offset, reference.planes[0] + luma_offset, current.strides[0],
             reference.strides[0]);
  const int chroma_offset = (y / 2) * current.strides[1] + x / 2;
  dsp.copy8(current.planes[1] + chroma_offset, reference.planes[1] + chroma_offset,
            current.strides[1], reference.strides[1]);
  dsp.copy8(current.planes[2] + chroma_offset, reference.planes[2] + chroma_offset,
            current.strides[2], reference.strides[2]);
}

// Per-block limits of four-vector macroblocks, relative to twice the macroblock position.
void LimitBlockVector(MotionVector* mv, int k, int x, int y, int width, int height) {
  // Blocks 1 and 3 start 8 samples, or 16 half samples, to the right of the macroblock, so their
  // range shifts by -16. With width 352 the upper limit for block 1 is 672: 336 samples plus 8
  // puts it at 344, the last place where 8 columns fit.
  const int low_x = (k & 1) ? -16 : 0;
  const int high_x = (k & 1) ? 2 * width - 32 : 2 * width - 16;
  const int low_y = (k & 2) ? -16 : 0;
  const int high_y = (k & 2) ? 2 * height - 32 : 2 * height - 16;
  LimitVector(mv, x, y, low_x, high_x, low_y, high_y);
}

void DecodeInterMacroblocks(DecoderState& state) {
  BitReader& reader = state.reader;
  int q = state.headers.vop_quantiser;
  int f = state.headers.vop_fcode_forward;
  // f_code 0 is not valid: the vectors read as f_code 1 and the VOP ends after them.
  const bool fcode_valid = f >= 1 && f <= 7;
  if (!fcode_valid) f = 1;
  const int width = state.coded_width;
  const int height = state.coded_height;
  for (int y = 0; y < height; y += 16) {
    for (int x = 0; x < width; x += 16) {
      // A not-coded macroblock takes a single bit, so fewer bits than macroblocks left cannot be a
      // complete VOP.
      if (!MacroblockDataLeft(state, x, y, 1)) return;
      const int row = y >> 4;
      const int column = x >> 4;
      MacroblockInfo& record = MacroblockAt(state, row, column);
      bool not_coded = false;
      VlcEntry mcbpc{};
      while (true) {
        not_coded = reader.Read(1) == 1;
        if (not_coded) break;
        mcbpc = kInterMcbpc[reader.Show(9)];
        if (mcbpc.value != kInterMcbpcStuffing) break;
        // Stuffing is discarded and the same macroblock follows with its not_coded bit.
        reader.Skip(9);
        // Ends the VOP once stuffing has led the reader past the data.
        if (reader.BitsLeft() < 0) return;
      }
      if (not_coded) {
        // The mode must be replaced as well: a stale intra mode would let a later intra macroblock
        // predict from an old DC.
        record.mode = kModeNotCoded;
        record.quantiser = LimitQuantiser(q);
        std::memset(record.vectors, 0, sizeof(record.vectors));
        CopySkippedMacroblock(state, x, y);
        continue;
      }
      reader.Skip(mcbpc.length);
      // The low three bits of the table value are the mode; the two chroma pattern bits start at
      // bit 4.
      const int mode = mcbpc.value & 7;
      const uint32_t cbpc = static_cast<uint32_t>(int32_t{mcbpc.value}) >> 4;
      const bool intra = mode == kModeIntra || mode == kModeIntraQuant;
      if (intra) reader.Skip(1);  // ac_pred_flag: passed over
      const VlcEntry cbpy_entry = kCbpy[reader.Show(6)];
      reader.Skip(cbpy_entry.length);
      // Inter macroblocks use the luma pattern inverted: an entry of 15 means four coded blocks
      // for intra and none for inter.
      const int cbpy = intra ? cbpy_entry.value : 15 - cbpy_entry.value;
      if (mode == kModeInterQuant || mode == kModeIntraQuant) q += kDquant[reader.Read(2)];
      record.mode = mode;
      // Luma bits go above the chroma bits: cbpy 9 and cbpc 2 give 38, binary 100110, so blocks 0,
      // 3 and 4 are coded.
      record.coded_block_pattern = (static_cast<uint32_t>(cbpy) << 2) | cbpc;
      record.quantiser = LimitQuantiser(q);
      bool vectors_valid = fcode_valid;
      if (mode == kModeInter || mode == kModeInterQuant) {
        // The compound assignment does not short-circuit, so the vector's bits are consumed even
        // when the f_code is invalid.
        vectors_valid &= DecodeMotionVector(state, column, row, 0, f);
        LimitVector(&record.vectors[0], x, y, 0, 2 * width - 32, 0, 2 * height - 32);
        // Neighbours predict from slots 1, 2 and 3, so a single vector has to fill all four.
        record.vectors[1] = record.vectors[2] = record.vectors[3] = record.vectors[0];
        DecodeInterMacroblock(state, state.current, state.reference, x, y, record);
      } else if (mode == kModeInter4v) {
        // The later vectors' predictions see the earlier ones before they are limited.
        for (int k = 0; k < 4; ++k) vectors_valid &= DecodeMotionVector(state, column, row, k, f);
        for (int k = 0; k < 4; ++k) LimitBlockVector(&record.vectors[k], k, x, y, width, height);
        DecodeInterMacroblock(state, state.current, state.reference, x, y, record);
      } else {
        std::memset(record.vectors, 0, sizeof(record.vectors));
        DecodeIntraMacroblock(state, state.current, x, y);
        // No vector was read, so an invalid f_code does not end the VOP at an intra macroblock.
        vectors_valid = true;
      }
      // Checked last, so the macroblock with the invalid vector is still reconstructed.
      if (!vectors_valid) return;
    }
  }
}

}  // namespace

// The bounds are absolute positions in half samples, while the vector is relative to (x, y). With
// x = 16, vector x = -40 and low_x = 0 the position is -8, and the vector becomes -32, which
// reaches column 0.
void LimitVector(MotionVector* vector, int x, int y, int low_x, int high_x, int low_y, int high_y) {
  const int px = 2 * x + vector->x;
  const int py = 2 * y + vector->y;
  if (px < low_x || px > high_x || py < low_y || py > high_y) {
    vector->x = static_cast<int16_t>(Limit(vector->x, low_x - 2 * x, high_x - 2 * x));
    vector->y = static_cast<int16_t>(Limit(vector->y, low_y - 2 * y, high_y - 2 * y));
  }
}

// Predicts each component as the median of three neighbouring vectors. Vectors 0 to 3 must be
// decoded in order, since later ones read earlier ones from the same record. The neighbours at
// column - 1, row - 1 and column + 1 are read without a bounds check, so the record array needs a
// border around the picture.
bool DecodeMotionVector(DecoderState& state, int column, int row, int k, int f) {
  const MacroblockInfo& here = MacroblockAt(state, row, column);
  const MacroblockInfo& left = MacroblockAt(state, row, column - 1);
  const MacroblockInfo& above = MacroblockAt(state, row - 1, column);
  const MacroblockInfo& above_right = MacroblockAt(state, row - 1, column + 1);
  MotionVector a;
  MotionVector b;
  MotionVector c;
  switch (k) {
    case 0:
      a = left.vectors[1];
      b = above.vectors[2];
      c = above_right.vectors[2];
      break;
    case 1:
      a = here.vectors[0];
      b = above.vectors[3];
      c = above_right.vectors[2];
      break;
    case 2:
      a = left.vectors[3];
      b = here.vectors[0];
      c = here.vectors[1];
      break;
    default:
      a = here.vectors[2];
      b = here.vectors[0];
      c = here.vectors[1];
      break;
  }
  const int predictor_x = Median(a.x, b.x, c.x);
  const int predictor_y = Median(a.y, b.y, c.y);
  bool valid = true;
  // The horizontal difference comes first in the stream. An invalid code counts as 0, which leaves
  // that component at its prediction.
  const int dx = ReadVectorDifference(state.reader, f, &valid);
  const int dy = ReadVectorDifference(state.reader, f, &valid);
  const int scale = 1 << (f - 1);
  MotionVector& out = MacroblockAt(state, row, column).vectors[k];
  out.x = static_cast<int16_t>(WrapComponent(predictor_x + dx, scale));
  out.y = static_cast<int16_t>(WrapComponent(predictor_y + dy, scale));
  return valid;
}

int64_t DecodeInterVop(DecoderState& state) {
  DecodeInterMacroblocks(state);
  // Runs after an early end too, so the byte count then covers just what was read up to that
  // point.
  state.reader.Align();
  return state.reader.BytesConsumed();
}

}  // namespace strova::decoder
