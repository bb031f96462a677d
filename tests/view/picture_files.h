#pragma once
// Pictures for the viewer's tests: PNG and BMP files read back, ffmpeg's decode of a stream
// as the expected pictures, and the measures that compare them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strova::view::testing {

struct Image {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgr;  // rows packed, top row first
};

std::optional<Image> ReadPng(const std::string& path);  // 8-bit RGB only
std::optional<Image> ReadBmp(const std::string& path);  // 24-bit only
// Every frame of an MPEG-4 Part 2 elementary stream as ffmpeg decodes it; empty when it
// fails.
std::vector<Image> DecodeWithFfmpeg(const std::string& stream, int32_t width, int32_t height);
// Runs ffmpeg with these arguments (no shell), at most a minute; true on exit status 0.
bool RunFfmpeg(const std::vector<std::string>& args);

Image Crop(const Image& image, int32_t left, int32_t top, int32_t width, int32_t height);
// Each target pixel the average of the source pixels it covers.
Image ScaleByArea(const Image& image, int32_t width, int32_t height);
// Mean absolute difference per colour sample, 0 to 255; 255 for pictures of other sizes.
double MeanDifference(const Image& a, const Image& b);

struct BestMatch {
  int index = -1;
  double difference = 255;
};
// The frame most like `picture` once scaled to its size.
BestMatch FindBestFrame(const Image& picture, const std::vector<Image>& frames);

}  // namespace strova::view::testing
