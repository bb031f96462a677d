#pragma once
// Test streams made with Debian's ffmpeg (native mpeg4 encoder), its own decode of them,
// and our decode, frame by frame, for the comparison tests.
#include <cstdint>
#include <string>
#include <vector>

namespace strova::decoder::testing {

struct YuvFrames {
  int width = 0;
  int height = 0;
  std::vector<std::vector<uint8_t>> frames;  // Y, then U, then V
};

bool FfmpegAvailable();
// Runs ffmpeg with the given arguments (no shell expansion of outside input: every
// argument comes from the tests themselves). True on exit status 0.
bool RunFfmpeg(const std::string& arguments);
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
YuvFrames ReadYuv(const std::string& path, int width, int height);
// The visible bytes of a picture with contiguous planes: luma, then both chroma planes.
std::vector<uint8_t> PictureBytes(const uint8_t* const planes[3], int width, int height);
// A stream cut into its access units, each a copy of its bytes.
using Units = std::vector<std::vector<uint8_t>>;
Units Split(const std::vector<uint8_t>& stream);
// The same units with one P-VOP cut short, one with bytes changed and one lost; the
// positions are taken modulo the length so short streams get all three too.
Units Damaged(Units units);
// A copy of the stream with vop_rounding_type cleared in every P-VOP header.
std::vector<uint8_t> ClearRoundingType(const std::vector<uint8_t>& stream);

struct DecodedStream {
  YuvFrames output;      // what the caller's picture showed after each frame
  YuvFrames unfiltered;  // the decoded picture before the output filter
  std::vector<int> results;
};
// Decodes every access unit with the kernel table set to `dsp_mask` (0: detected).
DecodedStream DecodeStream(const std::vector<uint8_t>& stream, int width, int height,
                           uint32_t dsp_mask);

struct PsnrSummary {
  double luma_mean = 0;
  double luma_min = 0;
  double chroma_mean = 0;
  double chroma_min = 0;
  int max_difference = 0;
};
// Per-frame PSNR (capped at 99 dB for identical planes) over the frames both hold.
PsnrSummary ComparePsnr(const YuvFrames& a, const YuvFrames& b);

}  // namespace strova::decoder::testing
