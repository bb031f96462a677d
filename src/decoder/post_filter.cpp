#include "decoder/post_filter.h"

#include <cstring>

#include "decoder/dsp/dsp_table.h"

namespace strova::decoder {
namespace {

constexpr uint8_t kBeta[32] = {0,  0,  0,  0,  0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               15, 15, 16, 16, 16, 17, 17, 17, 18, 18, 18, 19, 19, 19, 20, 20};
constexpr uint8_t kTc0[32] = {0, 0,  0,  0,  0,  2,  3,  4,  4,  5,  5,  6,  6,  7,  8,  9,
                              9, 10, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25};

// One pass down the plane, a strip of 8 rows at a time, so each row is copied or filtered
// across its horizontal edge and then along its vertical edges while it is in the cache.
// The order keeps the rule that every vertical edge sees the horizontal results: the edge
// below a strip (which writes the strip's last two rows and the next strip's first two)
// runs before the strip's vertical edges. Rows that an edge writes are not copied.
void FilterPlane(const DspTable& dsp, uint8_t* destination, const uint8_t* source, int width,
                 int height, int beta, int tc) {
  if (width <= 0 || height <= 0) return;
  const size_t row_bytes = size_t(width);
  // An edge needs three rows on each side inside the plane: one closer than that to the
  // bottom of a plane whose height is not a multiple of 8 is left alone.
  auto edge_filtered = [height](int edge) { return edge > 0 && edge + 2 < height; };
  for (int strip = 0; strip < height; strip += 8) {
    const int next = strip + 8;
    const int first_copied = edge_filtered(strip) ? strip + 2 : strip;
    const int end_copied = edge_filtered(next) ? next - 2 : (next < height ? next : height);
    std::memcpy(destination + size_t(first_copied) * row_bytes,
                source + size_t(first_copied) * row_bytes,
                size_t(end_copied - first_copied) * row_bytes);
    if (edge_filtered(next)) {
      dsp.filter_horizontal_edge(destination + size_t(next) * row_bytes,
                                 source + size_t(next) * row_bytes, width, beta, tc);
    }
    const int rows = height - strip < 8 ? height - strip : 8;
    dsp.filter_vertical_edge(destination + size_t(strip) * row_bytes, width, beta, tc, rows);
  }
}

}  // namespace

PostFilterStrength StrengthAt(int quantiser) {
  const int q = quantiser < 0 ? 0 : (quantiser > 31 ? 31 : quantiser);
  return {kBeta[q], kTc0[q]};
}

void PostFilter(Picture& destination, const Picture& source, int width, int height, int quantiser) {
  const DspTable& dsp = Dsp();
  const PostFilterStrength k = StrengthAt(quantiser);
  FilterPlane(dsp, destination.planes[0], source.planes[0], width, height, k.beta, k.tc);
  FilterPlane(dsp, destination.planes[1], source.planes[1], width / 2, height / 2, k.beta,
              k.tc + 1);
  FilterPlane(dsp, destination.planes[2], source.planes[2], width / 2, height / 2, k.beta,
              k.tc + 1);
}

}  // namespace strova::decoder
