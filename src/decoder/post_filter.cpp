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

// How one macroblock row is written: not at all, whole (as PostFilter does), or its runs
// of macroblocks that are not left alone.
enum class RowOutput { kNone, kWhole, kRuns };

// Each run costs its two horizontal edges filtered apart and a few calls, so a row that
// leaves less than half of itself alone is written whole.
RowOutput ClassifyRow(const uint8_t* skip, int columns) {
  int skipped = 0;
  for (int c = 0; c < columns; ++c) skipped += skip[c];
  if (skipped == columns) return RowOutput::kNone;
  return 2 * skipped < columns ? RowOutput::kWhole : RowOutput::kRuns;
}

// The end of the run that starts at `c`: gaps of fewer than kRunGap left-alone macroblocks
// are written with it, since one run costs less than two there.
constexpr int kRunGap = 3;
int RunEnd(const uint8_t* skip, int columns, int c) {
  int end = c;
  while (end < columns) {
    while (end < columns && skip[end] == 0) ++end;
    int gap_end = end;
    while (gap_end < columns && skip[gap_end] != 0 && gap_end - end < kRunGap) ++gap_end;
    if (gap_end == columns || gap_end - end >= kRunGap || gap_end == end) break;
    end = gap_end;
  }
  return end;
}

// Filters one plane leaving alone the marked macroblocks (block = 16 luma, 8 chroma), a
// strip of 8 rows at a time. A strip of a fully written macroblock row goes as FilterPlane
// does it, except that an edge shared with a strip that is not fully written is filtered
// into spare rows, of which only this strip's two are copied. A run of written macroblocks,
// columns [x0, x1), is filtered in place over [x0 - 3, x1 + 3): the vertical edges at x0 and
// x1 read three columns on either side, which must hold horizontally filtered samples, and
// then every column of that range holds its final value (the three outer ones on either side
// are the neighbours' own bytes, written again). Its horizontal edges go through the spare
// rows, since the rows an edge writes on the other side belong to another strip.
class ChangedPlaneFilter {
 public:
  ChangedPlaneFilter(const DspTable& dsp, UnchangedOutput& unchanged, uint8_t* destination,
                     const uint8_t* source, int width, int height, int block, int beta, int tc)
      : dsp_(dsp), unchanged_(unchanged), destination_(destination), source_(source),
        width_(width), height_(height), block_(block), beta_(beta), tc_(tc) {}

  void Run() {
    if (width_ <= 0 || height_ <= 0) return;
    for (int strip = 0; strip < height_; strip += 8) {
      const RowOutput here = ClassOf(strip);
      if (here == RowOutput::kWhole) {
        WholeStrip(strip);
      } else if (here == RowOutput::kRuns) {
        const uint8_t* skip = unchanged_.skip + MacroblockRow(strip) * unchanged_.columns;
        for (int c = 0; c < unchanged_.columns;) {
          if (skip[c] != 0) {
            ++c;
            continue;
          }
          const int end = RunEnd(skip, unchanged_.columns, c);
          StripColumns(strip, c * block_, end * block_);
          c = end;
        }
      }
    }
  }

 private:
  bool EdgeFiltered(int edge) const { return edge > 0 && edge + 2 < height_; }
  int MacroblockRow(int strip) const { return strip / block_; }
  RowOutput ClassOf(int strip) const {
    if (strip < 0 || strip >= height_) return RowOutput::kNone;
    return ClassifyRow(unchanged_.skip + MacroblockRow(strip) * unchanged_.columns,
                       unchanged_.columns);
  }
  uint8_t* DestinationRow(int row) const { return destination_ + size_t(row) * size_t(width_); }
  const uint8_t* SourceRow(int row) const { return source_ + size_t(row) * size_t(width_); }

  // The edge at `edge` into the spare rows over whole 8-column groups around [begin, end)
  // (the vector forms' widths), then `count` of its rows from `first` (relative to the edge:
  // -2 .. +1) into the destination, columns [begin, end).
  void EdgeRowsInto(int edge, int first, int count, int begin, int end) {
    uint8_t* rows = unchanged_.row_scratch;
    const int filtered_end = (end + 7) / 8 * 8 < width_ ? (end + 7) / 8 * 8 : width_;
    dsp_.filter_horizontal_edge_columns(rows + 2 * size_t(width_), SourceRow(edge), width_,
                                        begin / 8 * 8, filtered_end, beta_, tc_);
    for (int i = 0; i < count; ++i) {
      std::memcpy(DestinationRow(edge + first + i) + begin,
                  rows + size_t(first + 2 + i) * size_t(width_) + begin, size_t(end - begin));
    }
  }

  void WholeStrip(int strip) {
    const int next = strip + 8;
    // The edge above: already filtered into the destination by a fully written strip above.
    if (EdgeFiltered(strip) && ClassOf(strip - 8) != RowOutput::kWhole) {
      EdgeRowsInto(strip, 0, 2, 0, width_);
    }
    const int first_copied = EdgeFiltered(strip) ? strip + 2 : strip;
    const int end_copied = EdgeFiltered(next) ? next - 2 : (next < height_ ? next : height_);
    std::memcpy(DestinationRow(first_copied), SourceRow(first_copied),
                size_t(end_copied - first_copied) * size_t(width_));
    if (EdgeFiltered(next)) {
      if (ClassOf(next) == RowOutput::kWhole) {
        dsp_.filter_horizontal_edge(DestinationRow(next), SourceRow(next), width_, beta_, tc_);
      } else {
        EdgeRowsInto(next, -2, 2, 0, width_);
      }
    }
    const int rows = height_ - strip < 8 ? height_ - strip : 8;
    dsp_.filter_vertical_edge(DestinationRow(strip), width_, beta_, tc_, rows);
  }

  // The edge between the two luma strips of one macroblock row: both strips write the
  // same runs, so its rows go straight into the destination, as in a whole strip.
  bool InsideMacroblockRow(int edge) const { return edge % block_ != 0; }

  void StripColumns(int strip, int x0, int x1) {
    const int begin = x0 >= 3 ? x0 - 3 : 0;
    const int end = x1 + 3 < width_ ? x1 + 3 : width_;
    const int next = strip + 8;
    if (EdgeFiltered(strip) && !InsideMacroblockRow(strip)) EdgeRowsInto(strip, 0, 2, begin, end);
    const int first_copied = EdgeFiltered(strip) ? strip + 2 : strip;
    const int end_copied = EdgeFiltered(next) ? next - 2 : (next < height_ ? next : height_);
    for (int row = first_copied; row < end_copied; ++row) {
      std::memcpy(DestinationRow(row) + begin, SourceRow(row) + begin, size_t(end - begin));
    }
    if (EdgeFiltered(next)) {
      if (InsideMacroblockRow(next)) {
        dsp_.filter_horizontal_edge_columns(DestinationRow(next), SourceRow(next), width_, begin,
                                            end, beta_, tc_);
      } else {
        EdgeRowsInto(next, -2, 2, begin, end);
      }
    }
    // Edges x0 .. x1: a bound one column past x1's samples lets the vector forms take x1
    // too (they write back the extra column unchanged).
    const int rows = height_ - strip < 8 ? height_ - strip : 8;
    const int edge_bound = x1 + 4 < width_ ? x1 + 4 : width_;
    dsp_.filter_vertical_edge_columns(DestinationRow(strip), width_, x0 >= 8 ? x0 : 8, edge_bound,
                                      beta_, tc_, rows);
  }

  const DspTable& dsp_;
  UnchangedOutput& unchanged_;
  uint8_t* destination_;
  const uint8_t* source_;
  int width_;
  int height_;
  int block_;
  int beta_;
  int tc_;
};

void CopyPlaneChanged(uint8_t* destination, const uint8_t* source, int width, int height,
                      int block, const UnchangedOutput& unchanged) {
  for (int row = 0; row < unchanged.rows; ++row) {
    const int top = row * block;
    if (top >= height) break;
    const int bottom = top + block < height ? top + block : height;
    const uint8_t* skip = unchanged.skip + row * unchanged.columns;
    const RowOutput here = ClassifyRow(skip, unchanged.columns);
    if (here == RowOutput::kWhole) {
      std::memcpy(destination + size_t(top) * size_t(width), source + size_t(top) * size_t(width),
                  size_t(bottom - top) * size_t(width));
      continue;
    }
    if (here == RowOutput::kNone) continue;
    for (int c = 0; c < unchanged.columns;) {
      if (skip[c] != 0) {
        ++c;
        continue;
      }
      int end = c;
      while (end < unchanged.columns && skip[end] == 0) ++end;
      for (int y = top; y < bottom; ++y) {
        const size_t offset = size_t(y) * size_t(width) + size_t(c * block);
        std::memcpy(destination + offset, source + offset, size_t((end - c) * block));
      }
      c = end;
    }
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

namespace strova::decoder {

void PostFilterChanged(Picture& destination, const Picture& source, int width, int height,
                       int quantiser, UnchangedOutput& unchanged) {
  const DspTable& dsp = Dsp();
  const PostFilterStrength k = StrengthAt(quantiser);
  ChangedPlaneFilter(dsp, unchanged, destination.planes[0], source.planes[0], width, height, 16,
                     k.beta, k.tc)
      .Run();
  for (int p = 1; p < 3; ++p) {
    ChangedPlaneFilter(dsp, unchanged, destination.planes[p], source.planes[p], width / 2,
                       height / 2, 8, k.beta, k.tc + 1)
        .Run();
  }
}

void CopyChanged(Picture& destination, const Picture& source, int width, int height,
                 const UnchangedOutput& unchanged) {
  CopyPlaneChanged(destination.planes[0], source.planes[0], width, height, 16, unchanged);
  CopyPlaneChanged(destination.planes[1], source.planes[1], width / 2, height / 2, 8, unchanged);
  CopyPlaneChanged(destination.planes[2], source.planes[2], width / 2, height / 2, 8, unchanged);
}

}  // namespace strova::decoder
