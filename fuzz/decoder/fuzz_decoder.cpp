// DecoderDecode on any bytes. The first byte picks the opened size, the kernel set and
// whether net-encode user data comes first; the rest is cut into access units as a
// recorder delivers them and fed frame by frame to one decoder.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder/access_units.h"
#include "decoder/decoder.h"
#include "decoder/dsp/dsp_table.h"

namespace {

using namespace strova::decoder;

// Small sizes keep executions fast; the odd ones cover partial macroblock rows and a
// picture smaller than one macroblock.
constexpr int kSizes[8][2] = {{176, 144}, {176, 120}, {80, 64}, {32, 16},
                              {64, 48},   {48, 40},   {16, 8},  {0, 16}};
constexpr uint32_t kMasks[4] = {0, kDspMaskPlain, kDspMaskSse2, kDspMaskAvx2};
constexpr size_t kMaxUnits = 16;

bool Accepted(int result) {
  switch (result) {
    case kVopI:
    case kVopP:
    case kVopB:
    case kVopNotCoded:
    case kNoVideoObjectLayer:
    case kOutOfData:
      return true;
    default:
      return result <= -1007 && result >= -1037;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool initialised = (DecoderGlobalInit(), true);
  (void)initialised;
  const uint8_t config = data[0];
  static uint32_t active_mask = 0xFFFFFFFFu;
  if (kMasks[config & 3] != active_mask) {
    active_mask = kMasks[config & 3];
    DspInit(active_mask);
  }
  const int width = kSizes[(config >> 2) & 7][0];
  const int height = kSizes[(config >> 2) & 7][1];
  DecoderHandle handle{};
  handle.width = width;
  handle.height = height;
  if (DecoderOpen(&handle) != 0) std::abort();
  Picture picture{};
  PictureAlloc(&picture, 0, width, height);

  if (config & 0x20) {
    // Net-encode mode from the start; the stream's own VOL headers reset it.
    static const uint8_t kNetEncode[] = {0,   0,   1,   0xB2, '-', 'n', 'e', 't',
                                         '_', 'e', 'n', 'c',  'o', 'd', 'e', '_',
                                         'e', 'n', 'a', 'b',  'l', 'e', 0};
    uint32_t used = 0;
    DecoderDecode(&handle, &picture, &used, kNetEncode, sizeof(kNetEncode));
  }
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;
  const auto units = SplitAccessUnits(stream, length);
  for (size_t n = 0; n < units.size() && n < kMaxUnits; ++n) {
    // An exact-size copy, so the sanitizer sees any read past the frame.
    std::vector<uint8_t> frame(stream + units[n].offset, stream + units[n].offset + units[n].size);
    uint32_t used = 0xFFFFFFFFu;
    const int result =
        DecoderDecode(&handle, &picture, &used, frame.data(), static_cast<uint32_t>(frame.size()));
    if (!Accepted(result)) std::abort();
    if ((result == kVopI || result == kVopP) && used > frame.size()) std::abort();
  }
  PictureFree(&picture);
  DecoderClose(&handle);
  return 0;
}
