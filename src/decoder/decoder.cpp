#include "decoder/decoder.h"

#include <cstring>
#include <mutex>

#include "decoder/aligned_alloc.h"
#include "decoder/coefficient_lookup.h"
#include "decoder/dsp/dsp_table.h"
#include "decoder/header_parser.h"
#include "decoder/inter_decoding.h"
#include "decoder/intra_decoding.h"
#include "decoder/post_filter.h"

namespace strova::decoder {
namespace {

constexpr uint8_t kAlignment = 64;
constexpr int32_t kBorderVector = 1024;
// Frames shorter than this after a failed header are not scanned further.
constexpr int64_t kRescanMinimumBytes = 32;

std::once_flag g_tables_once;

void BuildTablesOnce() { std::call_once(g_tables_once, BuildCoefficientLookup); }

int64_t MacroblockRecordCount(const DecoderState& state) {
  return int64_t{state.macroblock_stride} * (state.macroblock_rows + 2);
}

MacroblockInfo* MacroblockArrayStart(const DecoderState& state) {
  return state.macroblocks - state.macroblock_stride - 1;
}

// Zero vectors and mode 0 everywhere, then opposite signs along the row above the picture
// so that the median picks the left candidate in the first macroblock row.
void ResetMacroblockRecords(DecoderState& state) {
  MacroblockInfo* start = MacroblockArrayStart(state);
  std::memset(static_cast<void*>(start), 0, sizeof(MacroblockInfo) * MacroblockRecordCount(state));
  for (int c = -1; c < state.macroblock_stride - 1; ++c) {
    const int16_t value = static_cast<int16_t>((c & 1) == 0 ? -kBorderVector : kBorderVector);
    for (MotionVector& v : MacroblockAt(state, -1, c).vectors) v = MotionVector{value, value};
  }
}

void FreeState(DecoderState* state) {
  if (state == nullptr) return;
  if (state->macroblocks != nullptr) AlignedFree(MacroblockArrayStart(*state));
  FreeMatchingMacroblocks(&state->matching);
  FreeUnchangedOutput(&state->unchanged);
  PictureFree(&state->current);
  PictureFree(&state->reference);
  AlignedFree(state->output_blocks);
  AlignedFree(state->coefficients);
  AlignedFree(state->prediction);
  AlignedFree(state);
}

void CopyPlane(uint8_t* destination, const uint8_t* source, int64_t bytes) {
  if (bytes > 0) std::memcpy(destination, source, static_cast<size_t>(bytes));
}

bool PictureFits(const Picture* picture, const DecoderState& state) {
  return picture != nullptr && picture->format == kPictureFormatYuv420 &&
         PictureHasPlanes(*picture) && picture->width == state.width &&
         picture->height == state.height && picture->strides[0] == state.width &&
         picture->strides[1] == state.width / 2 && picture->strides[2] == state.width / 2;
}

bool RangesOverlap(const uint8_t* a, int64_t a_bytes, const uint8_t* b, int64_t b_bytes) {
  const auto a_start = reinterpret_cast<uintptr_t>(a);
  const auto b_start = reinterpret_cast<uintptr_t>(b);
  return a_start < b_start + uint64_t(b_bytes) && b_start < a_start + uint64_t(a_bytes);
}

// True when the output's planes lie in one of the decoder's own buffers (the handle shows
// one of them), so that writing the output may break where the two buffers match.
bool OutputInsideDecoderBuffers(const DecoderState& state, const Picture& output) {
  const int64_t rows[3] = {int64_t{state.macroblock_rows} * 16, int64_t{state.macroblock_rows} * 8,
                           int64_t{state.macroblock_rows} * 8};
  const int64_t output_rows[3] = {state.height, state.height / 2, state.height / 2};
  for (const Picture* own : {&state.current, &state.reference}) {
    for (int p = 0; p < 3; ++p) {
      const int64_t stride = own->strides[p];
      const uint8_t* own_start = own->planes[p] - 2 * stride;
      const int64_t own_bytes = stride * (rows[p] + 4);
      for (int q = 0; q < 3; ++q) {
        if (RangesOverlap(output.planes[q], int64_t{output.strides[q]} * output_rows[q],
                          own_start, own_bytes)) {
          return true;
        }
      }
    }
  }
  return false;
}

// The filter strength of an output at the VOP quantiser; beta -1 for the plain copy.
PostFilterStrength OutputRule(const DecoderState& state) {
  if (state.headers.vop_quantiser > 4) return StrengthAt(state.headers.vop_quantiser);
  return {-1, -1};
}

// For a caller's picture that holds the previous output of this decoder: true when that
// output was made by the same rule into the same planes from the buffer that is now the
// reference, and the VOP is a P-VOP; the matching record then tells which decoded
// macroblocks equal those that output was made from.
bool PreviousOutputKept(const DecoderState& state, const UnchangedOutput& previous,
                        const Picture& picture, int32_t type) {
  const PostFilterStrength rule = OutputRule(state);
  return previous.keep_unchanged != kKeepNothing && type == kVopP &&
         picture.planes[0] == previous.output_planes[0] &&
         picture.planes[1] == previous.output_planes[1] &&
         picture.planes[2] == previous.output_planes[2] &&
         state.reference.planes[0] == previous.source &&
         state.coded_width == previous.coded_width &&
         state.coded_height == previous.coded_height && rule.beta == previous.beta &&
         rule.tc == previous.tc;
}

void WriteOutput(DecoderState& state, Picture& picture, bool previous_kept) {
  const int width = state.width;
  const int height = state.height;
  UnchangedOutput& unchanged = state.unchanged;
  // Runs of written macroblocks cost more per column than the whole pass, which is taken
  // unless at least half of the picture is left alone (or a test asks for any part).
  const int32_t macroblocks = unchanged.columns * unchanged.rows;
  const int32_t left_alone =
      previous_kept ? MarkUnchangedMacroblocks(&unchanged, state.matching) : 0;
  const bool any_unchanged =
      left_alone > 0 &&
      (unchanged.keep_unchanged == kKeepAnyUnchanged || 2 * left_alone >= macroblocks);
  if (state.headers.vop_quantiser > 4) {
    if (any_unchanged) {
      PostFilterChanged(picture, state.current, width, height, state.headers.vop_quantiser,
                        unchanged);
    } else {
      PostFilter(picture, state.current, width, height, state.headers.vop_quantiser);
    }
  } else if (any_unchanged) {
    CopyChanged(picture, state.current, width, height, unchanged);
  } else {
    CopyPlane(picture.planes[0], state.current.planes[0], int64_t{width} * height);
    const int64_t chroma = int64_t{width / 2} * (height / 2);
    CopyPlane(picture.planes[1], state.current.planes[1], chroma);
    CopyPlane(picture.planes[2], state.current.planes[2], chroma);
  }
  if (any_unchanged) {
    for (int i = 0; i < macroblocks; ++i) unchanged.skipped_macroblocks += unchanged.skip[i];
  }
}

// What the next call may rely on: the output just written, and the buffer it came from.
void RememberOutput(DecoderState& state, const Picture& picture) {
  UnchangedOutput& unchanged = state.unchanged;
  const PostFilterStrength rule = OutputRule(state);
  for (int p = 0; p < 3; ++p) unchanged.output_planes[p] = picture.planes[p];
  unchanged.source = state.current.planes[0];
  unchanged.coded_width = state.coded_width;
  unchanged.coded_height = state.coded_height;
  unchanged.beta = rule.beta;
  unchanged.tc = rule.tc;
  unchanged.valid = 1;
}

// Records outside a smaller coded area would otherwise serve as stale neighbours.
void PrepareMacroblockRecords(DecoderState& state) {
  if (state.coded_width == state.records_coded_width &&
      state.coded_height == state.records_coded_height) {
    return;
  }
  ResetMacroblockRecords(state);
  state.records_coded_width = state.coded_width;
  state.records_coded_height = state.coded_height;
}

int32_t Finish(DecoderHandle* handle, int32_t result) {
  handle->last_vop_type = handle->instance->last_vop_type;
  EndSimd();
  return result;
}

}  // namespace

int32_t DecoderGlobalInit() {
  DspInit(0);
  BuildTablesOnce();
  EndSimd();
  return 0;
}

int32_t DecoderOpen(DecoderHandle* handle) {
  if (handle == nullptr) return kNoMemory;
  BuildTablesOnce();
  const int32_t width = handle->width;
  const int32_t height = handle->height;
  if (width < 0 || height < 0 || width % 16 != 0) return kNoMemory;
  // Whole macroblock rows, so that a partial last row decodes inside the planes.
  const int64_t rows = (int64_t{height} + 15) / 16;
  const int64_t padded_height = rows * 16;
  if (int64_t{width} * (padded_height + 4) > 0x7FFFFFFF - kAlignment) return kNoMemory;
  const int64_t columns = width >> 4;
  const int64_t record_count = (columns + 2) * (rows + 2);
  if (record_count * int64_t{sizeof(MacroblockInfo)} > 0x7FFFFFFF - kAlignment) return kNoMemory;

  auto* instance = static_cast<DecoderInstance*>(AlignedAlloc(sizeof(DecoderInstance), kAlignment));
  auto* state = static_cast<DecoderState*>(AlignedAlloc(sizeof(DecoderState), kAlignment));
  if (instance == nullptr || state == nullptr) {
    AlignedFree(instance);
    AlignedFree(state);
    return kNoMemory;
  }
  instance->width = width;
  instance->height = height;
  instance->output_count = 0;
  instance->state = state;
  state->instance = instance;
  state->width = width;
  state->height = height;
  state->net_encode = 0;
  state->decoded_vops = 0;
  state->coded_width = width;
  state->coded_height = height;
  state->records_coded_width = width;
  state->records_coded_height = height;
  state->vol_seen = 0;
  ResetStreamHeaders(&state->headers);
  state->macroblock_stride = static_cast<int32_t>(columns + 2);
  state->macroblock_rows = static_cast<int32_t>(rows);
  state->output_blocks = static_cast<int16_t*>(AlignedAlloc(6 * 64 * 2, kAlignment));
  state->coefficients = static_cast<int16_t*>(AlignedAlloc(6 * 64 * 2, kAlignment));
  state->prediction = static_cast<uint8_t*>(AlignedAlloc(384, kAlignment));
  auto* records = static_cast<MacroblockInfo*>(
      AlignedAlloc(static_cast<uint32_t>(record_count * sizeof(MacroblockInfo)), kAlignment));
  if (records != nullptr) state->macroblocks = records + state->macroblock_stride + 1;
  PictureAllocRows(&state->current, width, height, static_cast<int32_t>(padded_height));
  PictureAllocRows(&state->reference, width, height, static_cast<int32_t>(padded_height));
  const bool matching = AllocMatchingMacroblocks(&state->matching, static_cast<int32_t>(columns),
                                                 static_cast<int32_t>(rows));
  const bool unchanged = AllocUnchangedOutput(&state->unchanged, width,
                                              static_cast<int32_t>(columns),
                                              static_cast<int32_t>(rows));
  if (!unchanged || state->output_blocks == nullptr || state->coefficients == nullptr ||
      state->prediction == nullptr || records == nullptr || !matching ||
      !PictureHasPlanes(state->current) || !PictureHasPlanes(state->reference)) {
    FreeState(state);
    AlignedFree(instance);
    return kNoMemory;
  }
  ResetMacroblockRecords(*state);
  instance->current_picture = &state->current;
  handle->picture = state->current;
  handle->decode_calls = 0;
  handle->instance = instance;
  return 0;
}

int32_t DecoderDecode(DecoderHandle* handle, Picture* picture, uint32_t* bytes_used,
                      const uint8_t* data, uint32_t length) {
  if (handle == nullptr) return kNoMemory;
  ++handle->decode_calls;
  DecoderInstance* instance = handle->instance;
  if (instance == nullptr) return kNoMemory;
  DecoderState& state = *instance->state;
  // Whatever this call does, the caller's picture is known again only once it is written.
  const bool output_known = state.unchanged.valid != 0;
  state.unchanged.valid = 0;
  if (!PictureFits(picture, state)) return Finish(handle, kNoMemory);
  if (data == nullptr) length = 0;

  BitReader& reader = state.reader;
  reader.Start(data, length);
  int32_t result;
  while (true) {
    result = ParseHeaders(state);
    if (result >= 0 && state.vol_seen == 1) break;
    if (reader.RemainingBytes() > kRescanMinimumBytes) continue;
    return Finish(handle, state.vol_seen == 1 ? result : kNoVideoObjectLayer);
  }
  // A VOP header cut off by the end of the data is no VOP.
  if (reader.BitsLeft() < 0) return Finish(handle, kOutOfData);

  const int32_t type = result;
  const bool decoded = type == kVopI || type == kVopP;
  if (decoded) {
    PrepareMacroblockRecords(state);
    const int64_t used = type == kVopI ? DecodeIntraVop(state) : DecodeInterVop(state);
    if (bytes_used != nullptr) {
      *bytes_used = static_cast<uint32_t>(used < int64_t{length} ? used : int64_t{length});
    }
    ++state.decoded_vops;
  }
  instance->last_vop_type = type;
  if (decoded) {
    const bool inside = OutputInsideDecoderBuffers(state, *picture);
    const bool kept =
        output_known && !inside && PreviousOutputKept(state, state.unchanged, *picture, type);
    WriteOutput(state, *picture, kept);
    if (inside) {
      ForgetMatchingMacroblocks(&state.matching);
    } else {
      RememberOutput(state, *picture);
    }
  }
  ++instance->output_count;
  // Normal mode: every decoded picture becomes the reference. Net-encode mode: only
  // I-VOPs do, so a lost P-VOP damages nothing after it.
  if (decoded && (state.net_encode == 0 || type == kVopI)) {
    const Picture previous_reference = state.reference;
    state.reference = state.current;
    state.current = previous_reference;
  }
  return Finish(handle, type);
}

void DecoderForgetOutput(DecoderHandle* handle) {
  if (handle == nullptr || handle->instance == nullptr) return;
  handle->instance->state->unchanged.valid = 0;
}

int32_t DecoderClose(DecoderHandle* handle) {
  if (handle == nullptr || handle->instance == nullptr) return 0;
  DecoderInstance* instance = handle->instance;
  FreeState(instance->state);
  AlignedFree(instance);
  handle->instance = nullptr;
  EndSimd();
  return 0;
}

}  // namespace strova::decoder
