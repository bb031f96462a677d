/*
 * Decodes intra macroblocks, both for whole I-VOPs and for single macroblocks within P-VOPs. The
 * I-VOP loop reads each header into the macroblock's record, and DecodeIntraMacroblock then reads
 * six blocks, adds a DC prediction, dequantises, transforms and writes them to the target picture.
 * Each block's reconstructed DC is kept in the record, where later blocks and macroblocks find it,
 * so blocks and macroblocks must be decoded in order. The loop stops when too little data is left.
 */
#include "decoder/intra_decoding.h"

#include <cstring>

#include "decoder/block_clear.h"
#include "decoder/block_coefficients.h"
#include "decoder/block_transform.h"
#include "decoder/coefficient_lookup.h"
#include "decoder/dc_only_block.h"
#include "decoder/dc_scaler_division.h"
#include "decoder/dsp/dsp_table.h"
#include "decoder/vlc_tables.h"

namespace strova::decoder {
namespace {

int LimitQuantiser(int q) { return q < 1 ? 1 : (q > 31 ? 31 : q); }

int Abs(int v) { return v < 0 ? -v : v; }

// A neighbour's DC counts only when the neighbour is intra in this VOP; the border ring
// (mode 0) makes everything outside the picture count as 1024.
int NeighbourDc(const MacroblockInfo& record, int block) {
  return (record.mode == kModeIntra || record.mode == kModeIntraQuant) ? record.dc_values[block]
                                                                       : 1024;
}

// With a to the left, b above left and c above, the prediction follows the smaller change: if a
// and b are closer than b and c, c is taken, otherwise a, also on a tie. For a = 1024, b = 1024
// and c = 800 the result comes from c. Blocks 1 to 3 use DCs of this same macroblock, which must
// already be stored.
int DcPredictor(const MacroblockInfo& here, const MacroblockInfo& left,
                const MacroblockInfo& above_left, const MacroblockInfo& above, int block,
                int scaler) {
  int a;
  int b;
  int c;
  switch (block) {
    case 0:
      a = NeighbourDc(left, 1);
      b = NeighbourDc(above_left, 3);
      c = NeighbourDc(above, 2);
      break;
    case 1:
      a = here.dc_values[0];
      b = NeighbourDc(above, 2);
      c = NeighbourDc(above, 3);
      break;
    case 2:
      a = NeighbourDc(left, 3);
      b = NeighbourDc(left, 1);
      c = here.dc_values[0];
      break;
    case 3:
      a = here.dc_values[2];
      b = here.dc_values[0];
      c = here.dc_values[1];
      break;
    default:
      a = NeighbourDc(left, block);
      b = NeighbourDc(above_left, block);
      c = NeighbourDc(above, block);
      break;
  }
  const int p = Abs(a - b) < Abs(b - c) ? c : a;
  const int half = scaler >> 1;
  // Stored DCs are already multiplied by their own scaler, so they are divided by this block's.
  // Half the scaler is added away from zero first to round: with scaler 8, 1020 becomes 1024 and
  // gives 128.
  return DivideByDcScaler(p > 0 ? p + half : p - half, scaler);
}

int ReadLumaDcSize(BitReader& reader) {
  const uint32_t v = reader.Show(11);
  if (v == 0) return 0;  // no code: nothing consumed
  // Leading zeros within the 11-bit window; v is not zero here, as __builtin_clz requires. From
  // three zeros on, the code is the zeros and a 1, so 0001 takes 4 bits and gives size 5.
  const int zeros = __builtin_clz(v) - 21;
  if (zeros >= 3) {
    reader.Skip(zeros + 1);
    return zeros + 2;
  }
  // Shorter codes by their top three bits: 001 is size 4, 010 is 3 and 011 is 0. The two-bit codes
  // 10 and 11 are sizes 2 and 1.
  switch (v >> 8) {
    case 1:
      reader.Skip(3);
      return 4;
    case 2:
      reader.Skip(3);
      return 3;
    case 3:
      reader.Skip(3);
      return 0;
    default:
      reader.Skip(2);
      return (v >> 9) == 2 ? 2 : 1;
  }
}

int ReadChromaDcSize(BitReader& reader) {
  const uint32_t v = reader.Show(12);
  if (v != 0) {
    // Leading zeros within the 12-bit window: 001 takes 3 bits and gives size 3, 0001 takes 4 and
    // gives size 4.
    const int zeros = __builtin_clz(v) - 20;
    if (zeros >= 2) {
      reader.Skip(zeros + 1);
      return zeros + 1;
    }
  }
  // Two-bit codes: 11 is size 0, 10 is 1 and 01 is 2. A window of twelve zeros also ends here,
  // consuming two bits and returning 3.
  reader.Skip(2);
  return 3 - static_cast<int>(v >> 10);
}

int ReadDcDifferential(BitReader& reader, int size) {
  if (size == 0) return 0;
  const int v = static_cast<int>(reader.Read(size));
  // A leading 1 bit marks a positive value; otherwise 2^size - 1 is subtracted. With size 3, 101
  // is 5 and 010 is 2 - 7 = -5.
  const int differential = ((v >> (size - 1)) & 1) != 0 ? v : v - ((1 << size) - 1);
  if (size > 8) reader.Skip(1);  // marker
  return differential;
}

// Keeps a DC in 12 signed bits before it is stored for prediction.
int16_t LimitDc(int value) {
  return static_cast<int16_t>(value < -2048 ? -2048 : (value > 2047 ? 2047 : value));
}

}  // namespace

bool MacroblockDataLeft(const DecoderState& state, int x, int y, int bits_per_macroblock) {
  const int64_t bits_left = state.reader.BitsLeft();
  if (bits_left < 0) return false;
  // Counts this macroblock too: for 176 x 144 at x = 32, y = 16 it is (9 - 1) * 11 - 2 = 86.
  const int64_t left =
      int64_t(state.coded_height / 16 - y / 16) * (state.coded_width / 16) - x / 16;
  return bits_left >= bits_per_macroblock * left;
}

void DecodeIntraMacroblock(DecoderState& state, Picture& target, int x, int y) {
  const DspTable& dsp = Dsp();
  BitReader& reader = state.reader;
  const int row = y >> 4;
  const int column = x >> 4;
  MacroblockInfo& here = MacroblockAt(state, row, column);
  const MacroblockInfo& left = MacroblockAt(state, row, column - 1);
  const MacroblockInfo& above_left = MacroblockAt(state, row - 1, column - 1);
  const MacroblockInfo& above = MacroblockAt(state, row - 1, column);
  const int q = here.quantiser;
  int16_t* levels = state.coefficients;
  int16_t* output = state.output_blocks;
  for (int b = 0; b < 6; ++b) {
    int16_t* block_levels = levels + 64 * b;
    const bool luma = b < 4;
    const int scaler = luma ? LumaDcScaler(q) : ChromaDcScaler(q);
    // Has to be computed before this block's DC is stored, but after those of the earlier blocks.
    const int predictor = DcPredictor(here, left, above_left, above, b, scaler);
    here.scan_selectors[b] = 0;
    const int size = luma ? ReadLumaDcSize(reader) : ReadChromaDcSize(reader);
    int dc = ReadDcDifferential(reader, size);
    const bool coded = ((here.coded_block_pattern >> (5 - b)) & 1) != 0;
    // Only a coded block's levels are read past the DC.
    if (coded) ClearBlock(block_levels);
    block_levels[0] = static_cast<int16_t>(dc);
    // Scan positions read; an invalid code ends the block with what was stored so far.
    int used = 1;
    // Decoding starts at scan position 1, because position 0 already holds the DC differential.
    if (coded) used = DecodeBlockCoefficients(reader, block_levels, kZigzagScan, kIntraTable, 1);
    // An invalid code gives a negative count, which also differs from 1, so the levels stored
    // before it still go through the full transform.
    const bool ac_present = used != 1;
    dc = block_levels[0] + predictor;
    block_levels[0] = static_cast<int16_t>(dc);
    // Stored with the scaler applied, so that neighbours with another quantiser can use it.
    here.dc_values[b] = LimitDc(dc * scaler);
    if (ac_present) {
      dsp.dequant_intra(output + 64 * b, block_levels, q, scaler);
      TransformBlock(dsp, output + 64 * b, used);
    } else {
      // An uncoded block was not cleared and may hold old levels past the DC, so it must not reach
      // the dequantiser. The limited DC is already dequantised.
      TransformDcOnly(output + 64 * b, here.dc_values[b]);
    }
  }
  const int luma_stride = target.strides[0];
  uint8_t* luma = target.planes[0] + y * luma_stride + x;
  // The transformed blocks lie 64 values apart in the output, 8 to a row.
  dsp.put_block(luma, output, luma_stride, 8);
  dsp.put_block(luma + 8, output + 64, luma_stride, 8);
  dsp.put_block(luma + 8 * luma_stride, output + 128, luma_stride, 8);
  dsp.put_block(luma + 8 * luma_stride + 8, output + 192, luma_stride, 8);
  const int chroma_offset = (y / 2) * target.strides[1] + x / 2;
  dsp.put_block(target.planes[1] + chroma_offset, output + 256, target.strides[1], 8);
  dsp.put_block(target.planes[2] + chroma_offset, output + 320, target.strides[2], 8);
  // In a P-VOP this stops a later not-coded macroblock from treating the two buffers as equal
  // here.
  MarkMacroblockWritten(state.matching, column, row);
}

namespace {

void DecodeIntraMacroblocks(DecoderState& state) {
  BitReader& reader = state.reader;
  int q = state.headers.vop_quantiser;
  for (int y = 0; y < state.coded_height; y += 16) {
    for (int x = 0; x < state.coded_width; x += 16) {
      if (!MacroblockDataLeft(state, x, y, 3)) return;
      // Stuffing is discarded; the same macroblock follows.
      while (reader.Show(9) == kMcbpcStuffingCode && reader.BitsLeft() > 0) reader.Skip(9);
      const VlcEntry mcbpc = kIntraMcbpc[reader.Show(6)];
      reader.Skip(mcbpc.length);
      const int mode = mcbpc.value & 7;
      const uint32_t cbpc = static_cast<uint32_t>(int32_t{mcbpc.value}) >> 4;
      reader.Skip(1);  // ac_pred_flag: passed over
      // Unlike in inter macroblocks, the luma pattern is used as it stands.
      const VlcEntry cbpy = kCbpy[reader.Show(6)];
      reader.Skip(cbpy.length);
      if (mode == kModeIntraQuant) q += kDquant[reader.Read(2)];
      MacroblockInfo& record = MacroblockAt(state, y >> 4, x >> 4);
      record.mode = mode;
      record.coded_block_pattern = (static_cast<uint32_t>(int32_t{cbpy.value}) << 2) | cbpc;
      record.quantiser = LimitQuantiser(q);
      std::memset(record.vectors, 0, sizeof(record.vectors));
      DecodeIntraMacroblock(state, state.current, x, y);
    }
  }
}

}  // namespace

int64_t DecodeIntraVop(DecoderState& state) {
  DecodeIntraMacroblocks(state);
  // Also reached when the loop stopped early.
  state.reader.Align();
  return state.reader.BytesConsumed();
}

}  // namespace strova::decoder
