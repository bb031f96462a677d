/*
 * Computes a near-square grid of equal tiles, shrunk where needed to fit the screen.
 */
#include "grid_layout.h"

#include <algorithm>

namespace strova::view {

// Five 704x576 tiles on a 1280x1024 screen give 3 columns and 2 rows. The width limits the scale
// to 1280/2112, about 0.606, so tiles become 426x349, rounded down to 424x348, in a 1272x696
// window. Tile sizes must be above zero, as they are divisors.
GridLayout LayOutGrid(int count, int32_t tileWidth, int32_t tileHeight, int32_t screenWidth,
                      int32_t screenHeight) {
  GridLayout g;
  count = std::clamp(count, 1, 32);
  g.columns = 1;
  while (g.columns * g.columns < count) ++g.columns;
  g.rows = (count + g.columns - 1) / g.columns;
  // Shrink to fit, keeping the tile's shape.
  const double scale = std::min({1.0, static_cast<double>(screenWidth) / (g.columns * tileWidth),
                                 static_cast<double>(screenHeight) / (g.rows * tileHeight)});
  g.tileWidth = std::max<int32_t>(4, static_cast<int32_t>(tileWidth * scale) & ~3);
  g.tileHeight = std::max<int32_t>(2, static_cast<int32_t>(tileHeight * scale) & ~1);
  g.width = g.columns * g.tileWidth;
  g.height = g.rows * g.tileHeight;
  for (int i = 0; i < count; ++i) {
    const int32_t x = (i % g.columns) * g.tileWidth, y = (i / g.columns) * g.tileHeight;
    g.tiles.push_back(TileRect{x, y, x + g.tileWidth, y + g.tileHeight});
  }
  return g;
}

}  // namespace strova::view
