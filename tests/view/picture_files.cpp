/*
 * Brings PNG files, BMP files and ffmpeg's raw output into one form, packed BGR rows from the top
 * down, so that a picture read from a file can be measured against the decoded frames of a stream.
 * ffmpeg runs as a child process that writes a raw file, which is then cut into frames of a given
 * size. To compare, each frame is scaled to the picture's size and the lowest mean difference
 * wins.
 */
#include "view/picture_files.h"

#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace strova::view::testing {
namespace {

// A file that cannot be opened gives an empty vector, which the callers then meet as one too short
// to use.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The top byte is widened before its shift, because 128 or more shifted left by 24 does not fit a
// signed int. The hex bytes 60 01 00 00 give 0x160, which is 352.
uint32_t Little32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

}  // namespace

std::optional<Image> ReadPng(const std::string& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return std::nullopt;
  // What the stand-in writes and nothing else: 8-bit RGB, no alpha, no palette.
  if (png.format != PNG_FORMAT_RGB || png.width == 0 || png.height == 0 || png.width > 8192 ||
      png.height > 8192) {
    png_image_free(&png);
    return std::nullopt;
  }
  Image image{static_cast<int32_t>(png.width), static_cast<int32_t>(png.height), {}};
  // Changing the format after the header is read makes libpng deliver the samples as BGR. It comes
  // before the resize because the buffer size is worked out from it. The row stride of 0 passed
  // below means packed rows.
  png.format = PNG_FORMAT_BGR;
  image.bgr.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.bgr.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

std::optional<Image> ReadBmp(const std::string& path) {
  const std::vector<uint8_t> f = ReadAll(path);
  // 54 bytes are the 14 of the file header and the 40 of the info header, so the fixed offsets
  // read below are all inside the file.
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return std::nullopt;
  const uint32_t offset = Little32(&f[10]);
  const int32_t width = static_cast<int32_t>(Little32(&f[18]));
  const int32_t rawHeight = static_cast<int32_t>(Little32(&f[22]));
  const int bits = f[28] | f[29] << 8;
  if (bits != 24 || width <= 0 || rawHeight == 0 || width > 8192 || std::abs(rawHeight) > 8192) {
    return std::nullopt;
  }
  const int32_t height = std::abs(rawHeight);
  // Rows in the file are padded to a multiple of 4 bytes: a width of 5 has 15 bytes of pixels and
  // a stride of (15 + 3) & ~3 = 16.
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  if (offset + stride * height > f.size()) return std::nullopt;
  Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int32_t y = 0; y < height; ++y) {
    const int32_t row = rawHeight > 0 ? height - 1 - y : y;  // positive: bottom-up
    std::memcpy(&image.bgr[static_cast<size_t>(y) * width * 3], &f[offset + row * stride],
                static_cast<size_t>(width) * 3);
  }
  return image;
}

bool RunFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of all, so that vector must stay as it is until the child
  // is spawned.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  for (int waited = 0; waited < 60'000; waited += 10) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal has no exit status and counts as failed.
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  // The killed child is still waited for, or it would stay behind as a zombie.
  waitpid(pid, &status, 0);
  return false;
}

// The raw output carries no sizes, so width and height must be those of the stream, or the frames
// are cut in the wrong places.
std::vector<Image> DecodeWithFfmpeg(const std::string& stream, int32_t width, int32_t height) {
  const std::string out = stream + ".bgr";
  std::vector<Image> frames;
  if (!RunFfmpeg({"-c:v", "mpeg4", "-f", "m4v", "-i", "file:" + stream, "-fps_mode", "passthrough",
                  "-f", "rawvideo", "-pix_fmt", "bgr24", "file:" + out})) {
    return frames;
  }
  const std::vector<uint8_t> all = ReadAll(out);
  std::filesystem::remove(out);
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  // An incomplete frame at the end is dropped.
  for (size_t at = 0; at + frameBytes <= all.size(); at += frameBytes) {
    frames.push_back(Image{width, height,
                           std::vector<uint8_t>(all.begin() + at, all.begin() + at + frameBytes)});
  }
  return frames;
}

// The rectangle may reach outside the image, and the pixels there stay black.
Image Crop(const Image& image, int32_t left, int32_t top, int32_t width, int32_t height) {
  Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3, 0)};
  for (int32_t y = 0; y < height; ++y) {
    const int32_t sy = top + y;
    if (sy < 0 || sy >= image.height) continue;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t sx = left + x;
      if (sx < 0 || sx >= image.width) continue;
      std::memcpy(&out.bgr[(static_cast<size_t>(y) * width + x) * 3],
                  &image.bgr[(static_cast<size_t>(sy) * image.width + sx) * 3], 3);
    }
  }
  return out;
}

Image ScaleByArea(const Image& image, int32_t width, int32_t height) {
  if (image.width == width && image.height == height) return image;
  Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int32_t y = 0; y < height; ++y) {
    const int32_t y0 = y * image.height / height;
    // At least one source row is taken, so enlarging repeats rows: from 2 rows to 4, y0 runs 0, 0,
    // 1, 1. Columns work the same way.
    const int32_t y1 = std::max(y0 + 1, (y + 1) * image.height / height);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t x0 = x * image.width / width;
      const int32_t x1 = std::max(x0 + 1, (x + 1) * image.width / width);
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        for (int32_t sy = y0; sy < y1; ++sy) {
          for (int32_t sx = x0; sx < x1; ++sx) {
            sum += image.bgr[(static_cast<size_t>(sy) * image.width + sx) * 3 + c];
          }
        }
        // Adding half the count rounds to the nearest value: a sum of 10 over 4 pixels gives (10 +
        // 2) / 4 = 3.
        const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
        out.bgr[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

double MeanDifference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.bgr.size() != b.bgr.size() || a.bgr.empty()) {
    return 255;
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < a.bgr.size(); ++i)
    sum += static_cast<uint64_t>(std::abs(a.bgr[i] - b.bgr[i]));
  return static_cast<double>(sum) / static_cast<double>(a.bgr.size());
}

BestMatch FindBestFrame(const Image& picture, const std::vector<Image>& frames) {
  BestMatch best;
  for (size_t i = 0; i < frames.size(); ++i) {
    const double d = MeanDifference(picture, ScaleByArea(frames[i], picture.width, picture.height));
    // The first of equally good frames is kept. A frame at the full 255 is not taken, so the index
    // stays -1 when nothing is comparable.
    if (d < best.difference) best = BestMatch{static_cast<int>(i), d};
  }
  return best;
}

}  // namespace strova::view::testing
