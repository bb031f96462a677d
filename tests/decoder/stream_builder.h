#pragma once
// Hand-built MPEG-4 Part 2 frames for the decoder tests: a bit writer and writers for the
// headers and the simplest macroblocks.
#include <cstdint>
#include <string>
#include <vector>

namespace strova::decoder::testing {

class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }
  void PutBit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
    used_ = (used_ + 1) & 7;
  }
  // Zero bits up to the next byte boundary.
  void Align() {
    while (used_ != 0) PutBit(0);
  }
  void StartCode(uint8_t code) {
    Align();
    Put(0x000001, 24);
    Put(code, 8);
  }
  void Bytes(const std::vector<uint8_t>& bytes) {
    Align();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void Text(const std::string& text) {
    Align();
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t bit_count() const { return bytes_.size() * 8 - (used_ == 0 ? 0 : 8 - used_); }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// Every field of a VOL header that a test may want to change; the defaults are accepted.
struct VolFields {
  int video_object_type = 1;
  bool object_layer_identifier = false;
  int version = 1;
  int aspect_ratio = 1;
  bool control_parameters = false;
  int vbv = 0;
  int shape = 0;
  uint32_t time_resolution = 25;
  bool fixed_rate = false;
  uint32_t fixed_increment = 1;
  int interlaced = 0;
  int obmc_disable = 1;
  int sprite = 0;
  int sprite_brightness_change = 0;
  bool not_8_bit = false;
  int quant_precision = 5;
  int bits_per_pixel = 8;
  int quant_type = 0;
  int quarter_sample = 0;
  int complexity_estimation_disable = 1;
  int data_partitioned = 0;
  int newpred = 0;
  int reduced_resolution = 0;
  int scalability = 0;
};

inline int TimeBits(uint32_t resolution) {
  const uint32_t value = resolution - 1;
  int bits = 0;
  while (bits < 32 && (value >> bits) != 0) ++bits;
  return bits < 1 ? 1 : bits;
}

inline void WriteVol(BitWriter& w, const VolFields& f = VolFields{}) {
  w.StartCode(0x20);
  w.Put(0, 1);
  w.Put(f.video_object_type, 8);
  w.Put(f.object_layer_identifier, 1);
  if (f.object_layer_identifier) {
    w.Put(f.version, 4);
    w.Put(1, 3);
  }
  w.Put(f.aspect_ratio, 4);
  w.Put(f.control_parameters, 1);
  if (f.control_parameters) {
    w.Put(1, 2);
    w.Put(1, 1);
    w.Put(f.vbv, 1);
  }
  w.Put(f.shape, 2);
  w.Put(1, 1);
  w.Put(f.time_resolution, 16);
  w.Put(1, 1);
  w.Put(f.fixed_rate, 1);
  if (f.fixed_rate) w.Put(f.fixed_increment, TimeBits(f.time_resolution));
  w.Put(1, 1);
  w.Put(176, 13);
  w.Put(1, 1);
  w.Put(144, 13);
  w.Put(1, 1);
  w.Put(f.interlaced, 1);
  w.Put(f.obmc_disable, 1);
  const int version = f.object_layer_identifier ? f.version : 1;
  w.Put(f.sprite, version == 1 ? 1 : 2);
  if (f.sprite == 2) {
    w.Put(0, 6);
    w.Put(0, 2);
    w.Put(f.sprite_brightness_change, 1);
  }
  w.Put(f.not_8_bit, 1);
  if (f.not_8_bit) {
    w.Put(f.quant_precision, 4);
    w.Put(f.bits_per_pixel, 4);
  }
  w.Put(f.quant_type, 1);
  if (version != 1) w.Put(f.quarter_sample, 1);
  w.Put(f.complexity_estimation_disable, 1);
  w.Put(1, 1);
  w.Put(f.data_partitioned, 1);
  if (version != 1) {
    w.Put(f.newpred, 1);
    w.Put(f.reduced_resolution, 1);
  }
  w.Put(f.scalability, 1);
}

struct VopFields {
  int type = 0;
  int modulo_ones = 0;
  uint32_t time_increment = 0;
  int time_bits = 5;  // for the default resolution 25
  int coded = 1;
  int rounding = 0;
  int quantiser = 4;
  int quant_precision = 5;
  int fcode = 1;
};

inline void WriteVopHeader(BitWriter& w, const VopFields& f) {
  w.StartCode(0xB6);
  w.Put(f.type, 2);
  for (int i = 0; i < f.modulo_ones; ++i) w.Put(1, 1);
  w.Put(0, 1);
  w.Put(1, 1);
  w.Put(f.time_increment, f.time_bits);
  w.Put(1, 1);
  w.Put(f.coded, 1);
  if (f.coded == 0) return;
  if (f.type == 1) w.Put(f.rounding, 1);
  w.Put(0, 3);
  w.Put(f.quantiser, f.quant_precision);
  if (f.type != 0) w.Put(f.fcode, 3);
  if (f.type == 2) w.Put(1, 3);
}

// DC differential of one intra block (size code, value, marker).
inline void WriteDc(BitWriter& w, bool luma, int differential) {
  int size = 0;
  for (int magnitude = differential < 0 ? -differential : differential; magnitude != 0;
       magnitude >>= 1) {
    ++size;
  }
  static const char* const kLuma[13] = {
      "011",    "11",      "10",       "010",       "001",        "0001",       "00001",
      "000001", "0000001", "00000001", "000000001", "0000000001", "00000000001"};
  static const char* const kChroma[13] = {
      "11",      "10",       "01",        "001",        "0001",        "00001",       "000001",
      "0000001", "00000001", "000000001", "0000000001", "00000000001", "000000000001"};
  for (const char* c = luma ? kLuma[size] : kChroma[size]; *c != 0; ++c) w.Put(*c == '1', 1);
  if (size == 0) return;
  const uint32_t value =
      differential > 0 ? uint32_t(differential) : uint32_t(differential + (1 << size) - 1);
  w.Put(value, size);
  if (size > 8) w.Put(1, 1);
}

// One coefficient event written out in full (escape 3): last, run and a 12-bit level.
inline void WriteEscapedEvent(BitWriter& w, bool last, int run, int level) {
  w.Put(0b0000011, 7);
  w.Put(0b11, 2);
  w.Put(last ? 1 : 0, 1);
  w.Put(static_cast<uint32_t>(run), 6);
  w.Put(1, 1);
  w.Put(static_cast<uint32_t>(level) & 0xFFF, 12);
  w.Put(1, 1);
}

// An I-VOP macroblock of mode 3 without AC coefficients: MCBPC '1', ac_pred 0, CBPY '0011'.
inline void WriteFlatIntraMacroblock(BitWriter& w, const int (&dc)[6]) {
  w.Put(1, 1);
  w.Put(0, 1);
  w.Put(0b0011, 4);
  for (int b = 0; b < 6; ++b) WriteDc(w, b < 4, dc[b]);
}

// A P-VOP intra macroblock without AC coefficients: not_coded 0, MCBPC '00011', ac_pred 0,
// CBPY '0011'.
inline void WriteFlatIntraMacroblockInP(BitWriter& w, const int (&dc)[6]) {
  w.Put(0, 1);
  w.Put(0b00011, 5);
  w.Put(0, 1);
  w.Put(0b0011, 4);
  for (int b = 0; b < 6; ++b) WriteDc(w, b < 4, dc[b]);
}

// One whole flat I-VOP (after the VOL): the first macroblock's DC differentials, all
// others 0, so every sample ends up equal to the first block's level.
inline void WriteFlatIntraVop(BitWriter& w, int macroblocks, int luma_differential,
                              int quantiser = 4, int chroma_differential = 0) {
  VopFields vop;
  vop.quantiser = quantiser;
  WriteVopHeader(w, vop);
  const int first[6] = {luma_differential, 0, 0, 0, chroma_differential, chroma_differential};
  const int rest[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < macroblocks; ++i) WriteFlatIntraMacroblock(w, i == 0 ? first : rest);
  w.Align();
}

// A P-VOP whose macroblocks are all not coded.
inline void WriteSkippedInterVop(BitWriter& w, int macroblocks, int quantiser = 4) {
  VopFields vop;
  vop.type = 1;
  vop.quantiser = quantiser;
  WriteVopHeader(w, vop);
  for (int i = 0; i < macroblocks; ++i) w.Put(1, 1);
  w.Align();
}

}  // namespace strova::decoder::testing
