// Pictures of the screen for a person to look at: 24-bit BMP, or PNG with stored (not
// compressed) deflate blocks, so that no compression library is needed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/display/display_stand_in.h"

namespace strova::platform {

namespace {

void PutBigEndian32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutChunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& body) {
  PutBigEndian32(out, static_cast<uint32_t>(body.size()));
  const size_t typeAt = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), body.begin(), body.end());
  PutBigEndian32(out, Crc32(out->data() + typeAt, body.size() + 4));
}

std::vector<uint8_t> EncodePng(int32_t width, int32_t height, const std::vector<uint8_t>& bgr) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(height) * (width * 3 + 1));
  for (int32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    const uint8_t* row = bgr.data() + static_cast<size_t>(y) * width * 3;
    for (int32_t x = 0; x < width; ++x) {
      raw.push_back(row[x * 3 + 2]);
      raw.push_back(row[x * 3 + 1]);
      raw.push_back(row[x * 3]);
    }
  }
  std::vector<uint8_t> zlib = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t block = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + block == raw.size();
    zlib.push_back(last ? 1 : 0);
    zlib.push_back(static_cast<uint8_t>(block));
    zlib.push_back(static_cast<uint8_t>(block >> 8));
    zlib.push_back(static_cast<uint8_t>(~block));
    zlib.push_back(static_cast<uint8_t>(~block >> 8));
    zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                raw.begin() + static_cast<std::ptrdiff_t>(at + block));
    at += block;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutBigEndian32(&zlib, b << 16 | a);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBigEndian32(&header, static_cast<uint32_t>(width));
  PutBigEndian32(&header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit truecolour
  PutChunk(&out, "IHDR", header);
  PutChunk(&out, "IDAT", zlib);
  PutChunk(&out, "IEND", {});
  return out;
}

std::vector<uint8_t> EncodeBmp(int32_t width, int32_t height, const std::vector<uint8_t>& bgr) {
  const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  const uint32_t imageSize = stride * static_cast<uint32_t>(height);
  BITMAPFILEHEADER file{0x4D42, 54 + imageSize, 0, 0, 54};
  BITMAPINFOHEADER info{40, width, height, 1, 24, BI_RGB, imageSize, 0, 0, 0, 0};
  std::vector<uint8_t> out(54 + imageSize, 0);
  std::memcpy(out.data(), &file, 14);
  std::memcpy(out.data() + 14, &info, 40);
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(out.data() + 54 + static_cast<size_t>(height - 1 - y) * stride,
                bgr.data() + static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3);
  }
  return out;
}

}  // namespace

bool WriteBgrImageFile(const std::string& path, ImageFileType type, int32_t width,
                       int32_t height, const std::vector<uint8_t>& bgr) {
  if (width <= 0 || height <= 0 || bgr.size() < static_cast<size_t>(width) * height * 3) {
    return false;
  }
  const std::vector<uint8_t> bytes =
      type == ImageFileType::kPng ? EncodePng(width, height, bgr) : EncodeBmp(width, height, bgr);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace strova::platform
