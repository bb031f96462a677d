#pragma once
// The deblocking filter on the output copy: every 8-pixel block edge of the three planes,
// with a strength chosen by the quantiser. The source (the reference) is never changed.
#include <cstdint>

#include "decoder/picture.h"
#include "decoder/unchanged_output.h"

namespace strova::decoder {

// Writes the filtered copy of source's width x height area into destination. Both
// pictures have contiguous planes with strides W, W/2, W/2.
void PostFilter(Picture& destination, const Picture& source, int width, int height, int quantiser);

// As PostFilter, but need not write the macroblocks that unchanged.skip marks (destination
// already holds their output): every byte it writes is what PostFilter writes there.
void PostFilterChanged(Picture& destination, const Picture& source, int width, int height,
                       int quantiser, UnchangedOutput& unchanged);

// The plain copy of source into destination, except (some of) the marked macroblocks.
void CopyChanged(Picture& destination, const Picture& source, int width, int height,
                 const UnchangedOutput& unchanged);

// The edge strength at a quantiser (limited to 0..31); chroma edges take tc + 1.
struct PostFilterStrength {
  int beta;
  int tc;
};
PostFilterStrength StrengthAt(int quantiser);

}  // namespace strova::decoder
