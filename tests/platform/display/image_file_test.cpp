// The picture files: a PNG decodes back, through libpng, to exactly the pixels written and is
// far smaller than them; a file that cannot be written whole is reported and not left behind.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/display/display_stand_in.h"

namespace strova::platform {
namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Like a grid of camera pictures: soft gradients, flat shapes with hard edges, a dark frame
// between the tiles and a little grain, as decoded video has.
std::vector<uint8_t> TypicalPicture(int32_t width, int32_t height) {
  std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
  uint32_t grain = 12345;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
      const int32_t tx = x % 352, ty = y % 288;
      int b = 200 - ty / 3, g = 120 + tx / 6, r = 60 + (tx + ty) / 8;
      if (tx > 60 && tx < 180 && ty > 150 && ty < 260) b = 40, g = 70, r = 90;  // a building
      const int dx = tx - 260, dy = ty - 80;
      if (dx * dx + dy * dy < 40 * 40) b = 30, g = 210, r = 240;  // a lamp
      if (tx < 2 || ty < 2) b = g = r = 0;
      grain = grain * 1664525u + 1013904223u;
      const int noise = (grain >> 28) == 0 ? 2 : 0;  // one pixel in 16
      p[0] = static_cast<uint8_t>(std::clamp(b + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(g + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(r + noise, 0, 255));
    }
  }
  return bgr;
}

struct Decoded {
  bool ok = false;
  uint32_t format = 0, width = 0, height = 0;
  std::vector<uint8_t> bgr;
};

Decoded DecodeWithLibpng(const std::string& path) {
  Decoded d;
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return d;
  d.format = png.format;
  d.width = png.width;
  d.height = png.height;
  png.format = PNG_FORMAT_BGR;
  d.bgr.resize(PNG_IMAGE_SIZE(png));
  d.ok = png_image_finish_read(&png, nullptr, d.bgr.data(), 0, nullptr) != 0;
  if (!d.ok) png_image_free(&png);
  return d;
}

struct Size {
  int32_t width, height;
  bool farSmaller;  // big enough for the compression to show past the file's few headers
};

TEST(ImageFiles, PngHoldsExactlyThePixelsInFarFewerBytes) {
  const Size sizes[] = {{1, 1, false},   {2, 3, false},    {3, 2, false},
                        {17, 9, false},  {101, 37, true},  {352, 288, true},
                        {703, 575, true}, {704, 576, true}, {1, 300, false}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const std::vector<uint8_t> bgr = TypicalPicture(size.width, size.height);
    const std::string path = ::testing::TempDir() + "strova_image_file.png";
    ASSERT_TRUE(WriteBgrImageFile(path, ImageFileType::kPng, size.width, size.height, bgr));
    const std::vector<uint8_t> bytes = FileBytes(path);
    // IHDR first, as always: 8 bits a sample, colour type 2 (RGB), not interlaced.
    ASSERT_GE(bytes.size(), 33u);
    EXPECT_EQ(std::memcmp(bytes.data() + 12, "IHDR", 4), 0);
    EXPECT_EQ(bytes[24], 8);
    EXPECT_EQ(bytes[25], 2);
    EXPECT_EQ(bytes[28], 0);
    if (size.farSmaller) {
      EXPECT_LT(bytes.size(), bgr.size() / 4) << bytes.size() << " bytes";
    }

    const Decoded decoded = DecodeWithLibpng(path);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.format, static_cast<uint32_t>(PNG_FORMAT_RGB));
    EXPECT_EQ(decoded.width, static_cast<uint32_t>(size.width));
    EXPECT_EQ(decoded.height, static_cast<uint32_t>(size.height));
    EXPECT_TRUE(decoded.bgr == bgr) << "the pixels read back differ";
    std::remove(path.c_str());
  }
}

TEST(ImageFiles, RefusedWritesLeaveNoFile) {
  const std::vector<uint8_t> bgr = TypicalPicture(8, 8);
  const std::string path = ::testing::TempDir() + "strova_image_refused.png";
  std::remove(path.c_str());
  for (const ImageFileType type : {ImageFileType::kPng, ImageFileType::kBmp}) {
    EXPECT_FALSE(WriteBgrImageFile("/nonexistent-folder/picture.png", type, 8, 8, bgr));
    EXPECT_FALSE(WriteBgrImageFile(path, type, 8, 9, bgr)) << "fewer pixels than the size";
    EXPECT_FALSE(WriteBgrImageFile(path, type, 0, 8, bgr));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A disk that fills up half way: the process may write only a few kilobytes to any file, so
// every write past that fails (EFBIG). Run in a child, which alone gets the limit; its exit
// status says 1 for a failure reported as success, 2 for the cut file left behind.
[[noreturn]] void WriteUnderFileSizeLimit(const std::string& path, ImageFileType type,
                                          const std::vector<uint8_t>& bgr) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  const bool written = WriteBgrImageFile(path, type, 704, 576, bgr);
  std::exit(written ? 1 : std::filesystem::exists(path) ? 2 : 0);
}

TEST(ImageFilesDeathTest, AFileCutShortIsReportedAndRemoved) {
  const std::vector<uint8_t> bgr = TypicalPicture(704, 576);
  for (const ImageFileType type : {ImageFileType::kPng, ImageFileType::kBmp}) {
    const std::string path = ::testing::TempDir() + "strova_image_cut_short";
    std::remove(path.c_str());
    EXPECT_EXIT(WriteUnderFileSizeLimit(path, type, bgr), ::testing::ExitedWithCode(0), "");
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace strova::platform
