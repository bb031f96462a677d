#pragma once
// Where each channel's tile sits in the viewer's one window.
#include <cstdint>
#include <vector>

namespace strova::view {

struct TileRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct GridLayout {
  int32_t columns = 0, rows = 0;
  int32_t tileWidth = 0, tileHeight = 0;
  int32_t width = 0, height = 0;  // the window's client area
  std::vector<TileRect> tiles;    // in the window, row by row
};

// Near-square grid of `count` tiles of at most tileWidth x tileHeight that fits the screen;
// tile widths are multiples of 4 (what the DIB drawing paths keep whole). count 1 to 32.
GridLayout LayOutGrid(int count, int32_t tileWidth, int32_t tileHeight, int32_t screenWidth,
                      int32_t screenHeight);

}  // namespace strova::view
