// Pictures of the screen for a person to look at: 8-bit RGB PNG (compressed by libpng), or
// 24-bit BMP.
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "platform/display/display_stand_in.h"

namespace strova::platform {

namespace {

bool WritePng(FILE* file, int32_t width, int32_t height, const std::vector<uint8_t>& bgr) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  // libpng turns the blue-green-red samples into the file's red-green-blue.
  image.format = PNG_FORMAT_BGR;
  const bool written = png_image_write_to_stdio(&image, file, 0, bgr.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return written;
}

bool WriteBmp(FILE* file, int32_t width, int32_t height, const std::vector<uint8_t>& bgr) {
  const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  const uint32_t imageSize = stride * static_cast<uint32_t>(height);
  BITMAPFILEHEADER fileHeader{0x4D42, 54 + imageSize, 0, 0, 54};
  BITMAPINFOHEADER info{40, width, height, 1, 24, BI_RGB, imageSize, 0, 0, 0, 0};
  std::vector<uint8_t> out(54 + imageSize, 0);
  std::memcpy(out.data(), &fileHeader, 14);
  std::memcpy(out.data() + 14, &info, 40);
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(out.data() + 54 + static_cast<size_t>(height - 1 - y) * stride,
                bgr.data() + static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3);
  }
  return std::fwrite(out.data(), 1, out.size(), file) == out.size();
}

}  // namespace

bool WriteBgrImageFile(const std::string& path, ImageFileType type, int32_t width,
                       int32_t height, const std::vector<uint8_t>& bgr) {
  if (width <= 0 || height <= 0 || bgr.size() < static_cast<size_t>(width) * height * 3) {
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = type == ImageFileType::kPng ? WritePng(file, width, height, bgr)
                                                   : WriteBmp(file, width, height, bgr);
  struct stat status {};
  const bool regular = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
  if (std::fclose(file) == 0 && written) return true;
  // No half picture stays behind; a device or pipe named as the path is left alone.
  if (regular) std::remove(path.c_str());
  return false;
}

}  // namespace strova::platform
