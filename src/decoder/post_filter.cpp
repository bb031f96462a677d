#include "decoder/post_filter.h"

#include <cstring>

#include "decoder/dsp/dsp_table.h"

namespace strova::decoder {
namespace {

constexpr uint8_t kBeta[32] = {0,  0,  0,  0,  0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               15, 15, 16, 16, 16, 17, 17, 17, 18, 18, 18, 19, 19, 19, 20, 20};
constexpr uint8_t kTc0[32] = {0, 0,  0,  0,  0,  2,  3,  4,  4,  5,  5,  6,  6,  7,  8,  9,
                              9, 10, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25};

void FilterPlane(const DspTable& dsp, uint8_t* destination, const uint8_t* source, int width,
                 int height, int beta, int tc) {
  if (width <= 0 || height <= 0) return;
  std::memcpy(destination, source, size_t(width) * size_t(height));
  // An edge needs three rows on each side inside the plane: one closer than that to the
  // bottom of a plane whose height is not a multiple of 8 is left alone.
  for (int e = 8; e + 2 < height; e += 8) {
    dsp.filter_horizontal_edge(destination + size_t(e) * width, source + size_t(e) * width, width,
                               beta, tc);
  }
  for (int strip = 0; strip < height; strip += 8) {
    const int rows = height - strip < 8 ? height - strip : 8;
    dsp.filter_vertical_edge(destination + size_t(strip) * width, width, beta, tc, rows);
  }
}

}  // namespace

void PostFilter(Picture& destination, const Picture& source, int width, int height, int quantiser) {
  const DspTable& dsp = Dsp();
  const int q = quantiser < 0 ? 0 : (quantiser > 31 ? 31 : quantiser);
  const int beta = kBeta[q];
  const int tc = kTc0[q];
  FilterPlane(dsp, destination.planes[0], source.planes[0], width, height, beta, tc);
  FilterPlane(dsp, destination.planes[1], source.planes[1], width / 2, height / 2, beta, tc + 1);
  FilterPlane(dsp, destination.planes[2], source.planes[2], width / 2, height / 2, beta, tc + 1);
}

}  // namespace strova::decoder
