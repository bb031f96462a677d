/*
 * Steps through an MPEG-4 Part 2 video stream from start code to start code, storing header fields
 * in the shared decoder state until a VOP header has been read. The sequence, visual object, layer
 * and user data readers feed each other: the object version is the layer's fallback, and the
 * layer's time resolution and quantiser precision set field widths in the VOP header. Inner
 * readers return 0 to continue, while a nonzero result ends the scan and goes to the caller.
 * Fields read before a refusal stay stored.
 */
#include "decoder/header_parser.h"

#include <cstring>

#include "decoder/result_codes.h"

namespace strova::decoder {
namespace {

constexpr uint32_t kVisualObjectSequenceStart = 0x1B0;
constexpr uint32_t kVisualObjectSequenceEnd = 0x1B1;
constexpr uint32_t kUserDataStart = 0x1B2;
constexpr uint32_t kGroupOfVopStart = 0x1B3;
constexpr uint32_t kVisualObjectStart = 0x1B5;
constexpr uint32_t kVopStart = 0x1B6;
constexpr uint32_t kStartCodePrefix = 0x000001;

constexpr char kNetEncodeOption[] = "-net_encode_enable";
constexpr char kRealWidthOption[] = "-real_width";
constexpr char kRealHeightOption[] = "-real_height";

// Significant bits of (resolution - 1) as unsigned 32-bit, at least 1.
int TimeIncrementBits(uint32_t resolution) {
  // A resolution of 30 gives 29, binary 11101, so 5 bits; a resolution of 1 gives 0 and is raised
  // to 1 bit. Zero would wrap round to 32 bits, which is why the layer reader refuses it before
  // calling here.
  const uint32_t value = resolution - 1;
  int bits = 0;
  while (bits < 32 && (value >> bits) != 0) ++bits;
  return bits < 1 ? 1 : bits;
}

// True once fewer than four bytes remain, too few for a 32-bit start code: with length 10,
// position 6 passes and 7 does not.
bool OutOfData(const BitReader& reader) { return reader.BytesConsumed() + 4 > reader.length(); }

// A size option counts only when it names at least one macroblock and fits the opened size.
void SetCodedSize(uint32_t value, int32_t opened, int32_t* coded) {
  if (value >= 16 && value <= static_cast<uint32_t>(opened)) *coded = static_cast<int32_t>(value);
}

// The compared size includes the terminating zero, so a longer string that merely begins with the
// option does not match.
bool OptionIs(const uint8_t* text, const char* option, size_t size_with_zero) {
  return std::memcmp(text, option, size_with_zero) == 0;
}

void ReadUserData(DecoderState& state) {
  BitReader& reader = state.reader;
  uint8_t text[512] = {};
  int fill = 0;
  while (reader.BytesConsumed() + 4 <= reader.length()) {
    // Peeks without consuming, so the start code is left for the loop in ParseHeaders.
    if (reader.Show(24) == kStartCodePrefix) break;
    const uint8_t byte = static_cast<uint8_t>(reader.Read(8));
    // Bytes beyond 512 are dropped, terminator included. Such a string still cannot match, because
    // the options are far shorter and their zero would meet a nonzero byte.
    if (fill < 512) text[fill++] = byte;
    if (byte != 0) continue;
    if (OptionIs(text, kNetEncodeOption, sizeof(kNetEncodeOption))) {
      state.net_encode = 1;
    } else if (state.net_encode == 1 &&
               OptionIs(text, kRealWidthOption, sizeof(kRealWidthOption))) {
      // The size is four raw bytes straight after the option's zero, not text. Reading them here
      // keeps any zero bytes in them from ending a string.
      SetCodedSize(reader.Read(32), state.width, &state.coded_width);
    } else if (state.net_encode == 1 &&
               OptionIs(text, kRealHeightOption, sizeof(kRealHeightOption))) {
      SetCodedSize(reader.Read(32), state.height, &state.coded_height);
    }
    fill = 0;
  }
}

int32_t ReadVisualObject(DecoderState& state) {
  BitReader& reader = state.reader;
  StreamHeaders& h = state.headers;
  if (reader.Read(1) == 1) {
    h.visual_object_version = static_cast<int32_t>(reader.Read(4));
    h.visual_object_priority = static_cast<int32_t>(reader.Read(3));
  } else {
    h.visual_object_version = 1;
  }
  // The type is peeked first, so a refusal leaves these four bits unread.
  if (reader.Show(4) != 1) return kVisualObjectType;
  reader.Skip(4);
  if (reader.Read(1) == 1) return kVideoSignalType;
  return 0;
}

int32_t ReadVideoObjectLayer(DecoderState& state) {
  BitReader& reader = state.reader;
  StreamHeaders& h = state.headers;
  reader.Skip(1);  // random_accessible_vol
  h.video_object_type_indication = static_cast<int32_t>(reader.Read(8));
  if (h.video_object_type_indication == 18) return kFineGranularityScalable;
  if (reader.Read(1) == 1) {
    h.vol_version = static_cast<int32_t>(reader.Read(4));
    h.vol_priority = static_cast<int32_t>(reader.Read(3));
  } else {
    // Version 1 or not decides below how wide the sprite field is and whether the quarter sample,
    // new prediction and reduced resolution bits exist; a wrong version would shift every later
    // field.
    h.vol_version = h.visual_object_version;
  }
  h.aspect_ratio_info = static_cast<int32_t>(reader.Read(4));
  if (h.aspect_ratio_info != 1) return kAspectRatio;
  if (reader.Read(1) == 1) {
    reader.Skip(2);  // chroma_format
    h.low_delay = static_cast<int32_t>(reader.Read(1));
    if (reader.Read(1) == 1) return kVbvParameters;
  } else {
    h.low_delay = 0;
  }
  if (reader.Read(2) != 0) return kShapeNotRectangular;
  reader.Skip(1);
  h.vop_time_increment_resolution = reader.Read(16);
  if (h.vop_time_increment_resolution == 0) return kTimeResolutionZero;
  reader.Skip(1);
  if (reader.Read(1) == 1) {
    h.fixed_vop_time_increment = reader.Read(TimeIncrementBits(h.vop_time_increment_resolution));
    if (h.fixed_vop_time_increment == 0) return kFixedTimeIncrementZero;
  }
  // Marker, width, marker, height, marker: the stream's own size is not used.
  reader.Skip(1);
  reader.Skip(13);
  reader.Skip(1);
  reader.Skip(13);
  reader.Skip(1);
  // Each layer header restores the opened size and switches the options off, so size options take
  // effect only from user data that follows the layer header.
  state.net_encode = 0;
  state.coded_width = state.width;
  state.coded_height = state.height;
  if (state.width == 0 || state.height == 0) return kOpenedSizeZero;
  if (reader.Read(1) == 1) return kInterlaced;
  // This bit has the opposite sense to its neighbours: zero means the tool is in use. The
  // complexity estimation bit below works the same way.
  if (reader.Read(1) == 0) return kObmc;
  h.sprite_enable = static_cast<int32_t>(reader.Read(h.vol_version == 1 ? 1 : 2));
  if (h.sprite_enable == 2) {
    h.no_of_sprite_warping_points = static_cast<int32_t>(reader.Read(6));
    h.sprite_warping_accuracy = static_cast<int32_t>(reader.Read(2));
    if (reader.Read(1) == 1) return kSpriteBrightnessChange;
  }
  if (reader.Read(1) == 1) {
    // This becomes the bit width of the quantiser in each VOP header, hence the range check.
    h.quant_precision = static_cast<int32_t>(reader.Read(4));
    if (h.quant_precision < 3 || h.quant_precision > 9) return kQuantPrecision;
    h.bits_per_pixel = static_cast<int32_t>(reader.Read(4));
    if (h.bits_per_pixel < 4 || h.bits_per_pixel > 12) return kBitsPerPixel;
  } else {
    h.quant_precision = 5;
    h.bits_per_pixel = 8;
  }
  h.quant_type = static_cast<int32_t>(reader.Read(1));
  h.quarter_sample = h.vol_version != 1 ? static_cast<int32_t>(reader.Read(1)) : 0;
  if (reader.Read(1) == 0) return kComplexityEstimation;
  reader.Skip(1);  // resync_marker_disable
  if (reader.Read(1) == 1) return kDataPartitioned;
  if (h.vol_version != 1) {
    if (reader.Read(1) == 1) return kNewPred;
    if (reader.Read(1) == 1) return kReducedResolution;
  }
  if (reader.Read(1) == 1) return kScalability;
  // Reached only when the whole layer header was accepted; an earlier return leaves the flag as it
  // was.
  state.vol_seen = 1;
  return 0;
}

int32_t ReadVop(DecoderState& state) {
  BitReader& reader = state.reader;
  StreamHeaders& h = state.headers;
  h.vop_coding_type = static_cast<int32_t>(reader.Read(2));
  // A layer with sprites enabled can be accepted, but a VOP coded as a sprite is refused here.
  if (h.vop_coding_type == kVopS) return kSpriteVop;
  // A damaged run of ones ends with the data.
  int32_t ones = 0;
  while (reader.BitsLeft() > 0 && reader.Read(1) == 1) ++ones;
  // The loop also consumes the zero that closes the run: bits 1110 give 3.
  h.modulo_time_base = ones;
  reader.Skip(1);
  // Must use the same width rule as the layer header, or all later fields would be misaligned.
  h.vop_time_increment = reader.Read(TimeIncrementBits(h.vop_time_increment_resolution));
  reader.Skip(1);
  h.vop_coded = static_cast<int32_t>(reader.Read(1));
  if (h.vop_coded == 0) {
    // Replaces the type read from the stream; the fields below keep their values from an earlier
    // VOP.
    h.vop_coding_type = kVopNotCoded;
    return kVopNotCoded;
  }
  if (h.vop_coding_type == kVopP) h.vop_rounding_type = static_cast<int32_t>(reader.Read(1));
  h.intra_dc_vlc_thr = static_cast<int32_t>(reader.Read(3));
  h.vop_quantiser = static_cast<int32_t>(reader.Read(h.quant_precision));
  if (h.vop_quantiser == 0) h.vop_quantiser = 1;
  if (h.vop_coding_type != kVopI) h.vop_fcode_forward = static_cast<int32_t>(reader.Read(3));
  if (h.vop_coding_type == kVopB) h.vop_fcode_backward = static_cast<int32_t>(reader.Read(3));
  return h.vop_coding_type;
}

}  // namespace

void ResetStreamHeaders(StreamHeaders* headers) {
  *headers = StreamHeaders{};
  // These three defaults are nonzero because they are used even if the stream never sets them: a
  // layer may inherit the version, and a precision of 0 would read no quantiser bits.
  headers->visual_object_version = 1;
  headers->quant_precision = 5;
  headers->bits_per_pixel = 8;
}

int32_t ParseHeaders(DecoderState& state) {
  BitReader& reader = state.reader;
  StreamHeaders& h = state.headers;
  if (OutOfData(reader)) return kOutOfData;
  while (true) {
    // Headers can end mid-byte, while start codes begin on byte boundaries.
    reader.Align();
    const uint32_t code = reader.Show(32);
    if (code == kVisualObjectSequenceStart) {
      reader.Skip(32);
      h.profile_and_level_indication = static_cast<int32_t>(reader.Read(8));
      if (h.profile_and_level_indication >= 225 && h.profile_and_level_indication <= 232) {
        return kProfileStudio;
      }
    } else if (code == kVisualObjectSequenceEnd) {
      reader.Skip(32);
    } else if (code == kUserDataStart) {
      reader.Skip(32);
      ReadUserData(state);
    } else if (code == kVisualObjectStart) {
      reader.Skip(32);
      const int32_t result = ReadVisualObject(state);
      if (result != 0) return result;
    } else if (code >= 0x100 && code <= 0x11F) {
      // The low bits of the code carry the id: 0x105 gives 5, and in the layer range below 0x123
      // gives 3.
      h.video_object_id = static_cast<int32_t>(code & 31);
      reader.Skip(32);
    } else if (code >= 0x120 && code <= 0x12F) {
      h.vol_id = static_cast<int32_t>(code & 15);
      reader.Skip(32);
      const int32_t result = ReadVideoObjectLayer(state);
      if (result != 0) return result;
    } else if (code == kGroupOfVopStart) {
      reader.Skip(32);
      // Steps over 20 bits without storing them; the next Align drops the rest of the third byte.
      reader.Skip(5);
      reader.Skip(6);
      reader.Skip(1);
      reader.Skip(6);
      reader.Skip(1);
      reader.Skip(1);
    } else if (code == kVopStart) {
      reader.Skip(32);
      return ReadVop(state);
    } else if ((code >> 8) == kStartCodePrefix) {
      // Moves one byte into the unknown code so that the next call does not stop at it again.
      reader.Skip(8);
      return kUnknownStartCode;
    } else {
      // No start code here, so the search moves on by one byte.
      reader.Skip(8);
    }
    if (OutOfData(reader)) return kOutOfData;
  }
}

}  // namespace strova::decoder
