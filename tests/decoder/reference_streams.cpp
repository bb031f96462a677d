/*
 * Shells out to ffmpeg to make test streams, decodes them with this decoder, and turns both
 * results into planar frames with the same byte layout so they can be compared. Raw files come in
 * through ReadYuv, while DecodeStream builds its frames from the decoder's own planes; ComparePsnr
 * then pairs the two by frame index. The remaining helpers work on the compressed bytes, cutting a
 * stream into units, damaging some of them, or editing single header bits in place. DecodeStream
 * also switches the process-wide kernel table, so its calls depend on that shared state.
 */
#include "reference_streams.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "decoder/access_units.h"
#include "decoder/bit_reader.h"
#include "decoder/decoder.h"
#include "decoder/dsp/dsp_table.h"

namespace strova::decoder::testing {

bool FfmpegAvailable() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

bool RunFfmpeg(const std::string& arguments) {
  // The -y flag overwrites an existing output file and -nostdin keeps ffmpeg from reading the test
  // runner's input.
  const std::string command = "ffmpeg -nostdin -y -loglevel error " + arguments;
  return std::system(command.c_str()) == 0;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which ReadYuv turns into zero frames.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

YuvFrames ReadYuv(const std::string& path, int width, int height) {
  YuvFrames yuv;
  yuv.width = width;
  yuv.height = height;
  const std::vector<uint8_t> bytes = ReadFile(path);
  // Chroma is halved both ways: 352x288 gives 101376 + 2 * 25344 = 152064 bytes. An incomplete
  // frame at the end of the file is dropped by the loop condition.
  const size_t frame = size_t(width) * height + 2 * size_t(width / 2) * (height / 2);
  for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
    yuv.frames.emplace_back(bytes.begin() + at, bytes.begin() + at + frame);
  }
  return yuv;
}

namespace {

int TimeIncrementBits(uint32_t resolution) {
  // The field must hold 0 to resolution - 1: 25 gives 24, hence 5 bits. A resolution of 1 leaves
  // no bits to count, but the field still takes one.
  const uint32_t value = resolution - 1;
  int bits = 0;
  while (bits < 32 && (value >> bits) != 0) ++bits;
  return bits < 1 ? 1 : bits;
}

// The time resolution of the first VOL in the stream (ffmpeg writes no object layer
// identifier, no VOL control parameters and rectangular shape).
uint32_t FirstTimeResolution(const std::vector<uint8_t>& s) {
  for (size_t i = 0; i + 8 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0xF0) == 0x20) {
      BitReader r;
      r.Start(s.data() + i + 4, int64_t(s.size() - i - 4));
      r.Skip(1);
      r.Skip(8);
      if (r.Read(1)) r.Skip(7);
      // Aspect ratio 15 means an explicit width and height follow, 8 bits each.
      if (r.Read(4) == 15) r.Skip(16);
      if (r.Read(1)) {
        r.Skip(3);
        if (r.Read(1)) {
          // The rate and buffer fields with their marker bits take 79 bits, skipped in three
          // steps.
          r.Skip(32);
          r.Skip(32);
          r.Skip(15);
        }
      }
      r.Skip(2 + 1);
      return r.Read(16);
    }
  }
  return 25;
}

}  // namespace

std::vector<uint8_t> ClearRoundingType(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> copy = stream;
  const int time_bits = TimeIncrementBits(FirstTimeResolution(stream));
  for (size_t i = 0; i + 8 < copy.size(); ++i) {
    if (copy[i] != 0 || copy[i + 1] != 0 || copy[i + 2] != 1 || copy[i + 3] != 0xB6) continue;
    size_t bit = (i + 4) * 8;
    // Bits are numbered from the most significant end of each byte, as the bitstream is read.
    auto at = [&](size_t b) { return (copy[b >> 3] >> (7 - (b & 7))) & 1; };
    const int type = at(bit) * 2 + at(bit + 1);
    bit += 2;
    while (bit < copy.size() * 8 && at(bit)) ++bit;
    // Steps over the zero that ends the run of ones, a marker, the time increment and another
    // marker: 8 bits at resolution 25. A wrong time_bits would make the code below change an
    // unrelated bit.
    bit += 1 + 1 + time_bits + 1;
    if (bit + 1 >= copy.size() * 8) break;
    const int coded = at(bit);
    ++bit;
    // The rounding bit exists only in coded P-VOPs; elsewhere this position belongs to another
    // field.
    if (coded && type == 1) copy[bit >> 3] &= static_cast<uint8_t>(~(0x80 >> (bit & 7)));
  }
  return copy;
}

DecodedStream DecodeStream(const std::vector<uint8_t>& stream, int width, int height,
                           uint32_t dsp_mask) {
  DecoderGlobalInit();
  if (dsp_mask != 0) DspInit(dsp_mask);
  DecodedStream decoded;
  decoded.output.width = decoded.unfiltered.width = width;
  decoded.output.height = decoded.unfiltered.height = height;
  DecoderHandle handle{};
  handle.width = width;
  handle.height = height;
  if (DecoderOpen(&handle) != 0) return decoded;
  Picture picture{};
  PictureAlloc(&picture, 0, width, height);
  const size_t luma = size_t(width) * height;
  const size_t chroma = size_t(width / 2) * (height / 2);
  auto append = [&](const Picture& p, YuvFrames* to) {
    std::vector<uint8_t> frame;
    frame.reserve(luma + 2 * chroma);
    // Copies each plane in one run, which relies on rows having no padding between them.
    frame.insert(frame.end(), p.planes[0], p.planes[0] + luma);
    frame.insert(frame.end(), p.planes[1], p.planes[1] + chroma);
    frame.insert(frame.end(), p.planes[2], p.planes[2] + chroma);
    to->frames.push_back(std::move(frame));
  };
  for (const AccessUnit& unit : SplitAccessUnits(stream.data(), stream.size())) {
    uint32_t used = 0;
    const int result = DecoderDecode(&handle, &picture, &used, stream.data() + unit.offset,
                                     static_cast<uint32_t>(unit.size));
    decoded.results.push_back(result);
    // Every unit leaves a result, but only I- and P-VOPs leave frames, so indices in results and
    // frames can drift apart.
    if (result != kVopI && result != kVopP) continue;
    append(picture, &decoded.output);
    // In normal mode the picture just decoded is the reference now.
    append(handle.instance->state->reference, &decoded.unfiltered);
  }
  PictureFree(&picture);
  DecoderClose(&handle);
  // Returns to the detected kernels so that a forced mask does not carry over into later decodes.
  DspInit(0);
  return decoded;
}

PsnrSummary ComparePsnr(const YuvFrames& a, const YuvFrames& b) {
  PsnrSummary summary;
  const size_t frames = std::min(a.frames.size(), b.frames.size());
  // Without a common frame the summary stays all zero, which also avoids starting the minima at
  // 1e9.
  if (frames == 0) return summary;
  const size_t luma = size_t(a.width) * a.height;
  summary.luma_min = summary.chroma_min = 1e9;
  for (size_t f = 0; f < frames; ++f) {
    double errors[2] = {0, 0};
    const std::vector<uint8_t>& x = a.frames[f];
    const std::vector<uint8_t>& y = b.frames[f];
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const int d = int(x[i]) - int(y[i]);
      // Both chroma planes share one error sum, since everything after the luma bytes lands in
      // slot 1.
      errors[i < luma ? 0 : 1] += double(d) * d;
      summary.max_difference = std::max(summary.max_difference, std::abs(d));
    }
    const double counts[2] = {double(luma), double(x.size() - luma)};
    double psnr[2];
    for (int k = 0; k < 2; ++k) {
      // Zero error would divide by zero, so it gets a fixed 99. A mean squared error of 1 gives
      // about 48.1 dB.
      psnr[k] = errors[k] == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * counts[k] / errors[k]);
    }
    summary.luma_mean += psnr[0] / double(frames);
    summary.chroma_mean += psnr[1] / double(frames);
    summary.luma_min = std::min(summary.luma_min, psnr[0]);
    summary.chroma_min = std::min(summary.chroma_min, psnr[1]);
  }
  return summary;
}

std::vector<uint8_t> PictureBytes(const uint8_t* const planes[3], int width, int height) {
  const size_t sizes[3] = {size_t(width) * height, size_t(width / 2) * (height / 2),
                           size_t(width / 2) * (height / 2)};
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; ++i) all.insert(all.end(), planes[i], planes[i] + sizes[i]);
  return all;
}

Units Split(const std::vector<uint8_t>& stream) {
  Units units;
  for (const AccessUnit& unit : SplitAccessUnits(stream.data(), stream.size())) {
    units.emplace_back(stream.begin() + long(unit.offset),
                       stream.begin() + long(unit.offset + unit.size));
  }
  return units;
}

Units Damaged(Units units) {
  if (units.size() < 4) return units;
  // Never picks unit 0, so the stream's opening unit stays whole. With 40 units the positions are
  // 6, 10 and 14.
  auto position = [&](size_t at) { return 1 + at % (units.size() - 1); };
  std::vector<uint8_t>& cut = units[position(5)];
  cut.resize(cut.size() * 2 / 5);
  std::vector<uint8_t>& changed = units[position(9)];
  // Starts a third of the way in, leaving the front of the unit intact.
  for (size_t i = changed.size() / 3; i < changed.size(); i += 7) changed[i] ^= 0x5A;
  // Erasing comes last because it shifts later units and changes the size that position() divides
  // by.
  units.erase(units.begin() + long(position(13)));
  return units;
}

}  // namespace strova::decoder::testing
