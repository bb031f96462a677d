// The output filter across block edges, on pictures set up directly.
#include "decoder/post_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/dsp/dsp_table.h"

namespace strova::decoder::testing {
namespace {

class FilterPictures : public ::testing::Test {
 protected:
  void Make(int width, int height) {
    DecoderGlobalInit();
    width_ = width;
    height_ = height;
    PictureAlloc(&source_, 0, width, height);
    PictureAlloc(&destination_, 0, width, height);
    // Spare rows of the destination act as canaries.
    for (int p = 0; p < 3; ++p) {
      const int stride = destination_.strides[p];
      const int rows = p == 0 ? height : height / 2;
      std::memset(destination_.planes[p] - 2 * stride, 0xA5, 2 * stride);
      std::memset(destination_.planes[p] + rows * stride, 0xA5, 2 * stride);
    }
  }
  void TearDown() override {
    for (int p = 0; p < 3; ++p) {
      const int stride = destination_.strides[p];
      const int rows = p == 0 ? height_ : height_ / 2;
      for (int i = 0; i < 2 * stride; ++i) {
        ASSERT_EQ(destination_.planes[p][-2 * stride + i], 0xA5) << "plane " << p;
        ASSERT_EQ(destination_.planes[p][rows * stride + i], 0xA5) << "plane " << p;
      }
    }
    PictureFree(&source_);
    PictureFree(&destination_);
  }
  void Fill(int plane, uint8_t value) {
    const int rows = plane == 0 ? height_ : height_ / 2;
    std::memset(source_.planes[plane], value, size_t(source_.strides[plane]) * rows);
  }
  uint8_t& Source(int plane, int x, int y) {
    return source_.planes[plane][y * source_.strides[plane] + x];
  }
  uint8_t Out(int plane, int x, int y) const {
    return destination_.planes[plane][y * destination_.strides[plane] + x];
  }
  void Run(int quantiser) { PostFilter(destination_, source_, width_, height_, quantiser); }

  int width_ = 0;
  int height_ = 0;
  Picture source_{};
  Picture destination_{};
};

TEST_F(FilterPictures, FlatPictureIsUnchanged) {
  Make(32, 32);
  for (int p = 0; p < 3; ++p) Fill(p, 90);
  Run(31);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_EQ(Out(0, x, y), 90);
  }
  EXPECT_EQ(Out(1, 15, 15), 90);
}

TEST_F(FilterPictures, StepOfFortyAtQuantiserTen) {
  Make(16, 16);
  for (int p = 0; p < 3; ++p) Fill(p, 100);
  for (int y = 0; y < 16; ++y) {
    for (int x = 8; x < 16; ++x) Source(0, x, y) = 140;
  }
  Run(10);  // beta 10, tc 5
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(Out(0, 5, y), 100) << "p2 is never written";
    EXPECT_LE(std::abs(Out(0, 6, y) - 100), 5);
    EXPECT_LE(std::abs(Out(0, 9, y) - 140), 5);
    EXPECT_GT(Out(0, 7, y), 100);
    EXPECT_LE(Out(0, 7, y) - 100, 7);
    EXPECT_LT(Out(0, 8, y), 140);
    EXPECT_LE(140 - Out(0, 8, y), 7);
    EXPECT_EQ(Out(0, 10, y), 140);
  }
  // The horizontal edge at row 8 sees equal samples above and below: nothing changes there.
  EXPECT_EQ(Out(0, 2, 7), 100);
}

TEST_F(FilterPictures, OuterBordersAndRowZeroAreNotFiltered) {
  Make(16, 16);
  for (int p = 0; p < 3; ++p) Fill(p, 50);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) Source(0, x, y) = static_cast<uint8_t>((x * 37 + y * 11) & 0xFF);
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) Source(1, x, y) = static_cast<uint8_t>(x * 20 + y);
  }
  Run(20);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool near_edge = (x >= 6 && x <= 9) || (y >= 6 && y <= 9);
      if (!near_edge) {
        EXPECT_EQ(Out(0, x, y), Source(0, x, y)) << x << "," << y;
      }
    }
  }
  // 8 x 8 chroma planes have no edge at all.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(Out(1, x, y), Source(1, x, y));
  }
}

TEST_F(FilterPictures, QuantiserAboveThirtyOneUsesThirtyOne) {
  std::vector<uint8_t> results[2];
  for (int i = 0; i < 2; ++i) {
    Make(32, 16);
    for (int p = 0; p < 3; ++p) Fill(p, 60);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 32; ++x) Source(0, x, y) = static_cast<uint8_t>((x / 8) * 30 + y);
    }
    Run(i == 0 ? 31 : 40);
    results[i].assign(destination_.planes[0], destination_.planes[0] + 32 * 16);
    if (i == 0) TearDown();
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(FilterPictures, HeightsNotAMultipleOfEightStayInsideThePlanes) {
  // 32 x 20: chroma planes of 16 x 10; the last chroma strip has 2 rows and the edge at
  // chroma row 8 has only two rows below it.
  Make(32, 20);
  for (int p = 0; p < 3; ++p) Fill(p, 10);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 16; ++x) Source(1, x, y) = static_cast<uint8_t>(y < 8 ? 10 : 60);
  }
  Run(12);
  EXPECT_EQ(Out(1, 3, 9), 60);
}

// The filter as a whole-plane pass with the plain kernels: the copy, every horizontal
// edge from the source, then the vertical edges of each strip. The post-filter's strips
// (which copy only the rows no edge writes) must give the same bytes.
void ReferencePlane(const DspTable& plain, uint8_t* destination, const uint8_t* source, int width,
                    int height, int beta, int tc) {
  std::memcpy(destination, source, size_t(width) * size_t(height));
  for (int edge = 8; edge + 2 < height; edge += 8) {
    plain.filter_horizontal_edge(destination + size_t(edge) * width, source + size_t(edge) * width,
                                 width, beta, tc);
  }
  for (int strip = 0; strip < height; strip += 8) {
    const int rows = height - strip < 8 ? height - strip : 8;
    plain.filter_vertical_edge(destination + size_t(strip) * width, width, beta, tc, rows);
  }
}

TEST_F(FilterPictures, EqualsTheWholePlanePassForEverySizeAndStrength) {
  DspTable plain{};
  DspFill(kDspMaskPlain, &plain);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  const int sizes[][2] = {{16, 2},  {16, 11}, {16, 16},   {32, 20},  {48, 26},
                          {64, 36}, {80, 42}, {176, 144}, {352, 288}};
  bool made = false;
  for (const auto& size : sizes) {
    for (int quantiser : {5, 9, 17, 31}) {
      // The last picture is checked and freed by the fixture.
      if (made) TearDown();
      made = true;
      Make(size[0], size[1]);
      // Blocks of one level with small noise, so that most edges are filtered.
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width_ : width_ / 2;
        const int h = p == 0 ? height_ : height_ / 2;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            const int block_level = 40 + 13 * ((x / 8 + 3 * (y / 8)) % 11);
            Source(p, x, y) = static_cast<uint8_t>(block_level + next() % 9);
          }
        }
      }
      Run(quantiser);
      const PostFilterStrength k = StrengthAt(quantiser);
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width_ : width_ / 2;
        const int h = p == 0 ? height_ : height_ / 2;
        std::vector<uint8_t> expected(size_t(w) * h);
        ReferencePlane(plain, expected.data(), source_.planes[p], w, h, k.beta,
                       p == 0 ? k.tc : k.tc + 1);
        ASSERT_EQ(std::memcmp(expected.data(), destination_.planes[p], expected.size()), 0)
            << size[0] << " x " << size[1] << " q " << quantiser << " plane " << p;
      }
    }
  }
}

// Leaving macroblocks alone: on pictures with smooth areas and sharp ones (so that edges
// are filtered and not), every byte written is what the whole-picture filter writes there,
// every macroblock not marked is written, and marked ones are left alone where their row
// is not written whole; for sizes whose height is not a multiple of 16 or 8, random masks
// and each kernel set.
TEST(FilterChangedMacroblocks, WrittenMacroblocksMatchTheWholeFilterAndTheRestAreLeft) {
  DecoderGlobalInit();
  const struct {
    int width;
    int height;
  } kSizes[] = {{16, 16}, {48, 16}, {64, 40}, {176, 144}, {176, 120}, {112, 100}, {96, 24},
                {352, 288}};
  const uint32_t kMasks[] = {kDspMaskPlain, kDspMaskSse2, kDspMaskAvx2};
  uint32_t random = 12345;
  auto next = [&random] {
    random = random * 1103515245u + 12345u;
    return random >> 16;
  };
  int64_t left_alone = 0;
  for (const uint32_t mask : kMasks) {
    DspInit(mask);
    for (const auto& size : kSizes) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " mask " +
                   std::to_string(mask));
      const int columns = size.width / 16;
      const int rows = (size.height + 15) / 16;
      Picture source{}, whole{}, changed{};
      PictureAlloc(&source, 0, size.width, size.height);
      PictureAlloc(&whole, 0, size.width, size.height);
      PictureAlloc(&changed, 0, size.width, size.height);
      UnchangedOutput unchanged{};
      ASSERT_TRUE(AllocUnchangedOutput(&unchanged, size.width, columns, rows));
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? size.width : size.width / 2;
        const int h = p == 0 ? size.height : size.height / 2;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            // Gentle ramps with steps at some block edges and noise in some blocks.
            const int block = (x / 8) * 7 + (y / 8) * 3;
            int v = 60 + x + y / 2 + (block % 5) * 4;
            if (block % 7 == 3) v += int(next() % 64);
            source.planes[p][y * w + x] = static_cast<uint8_t>(v & 0xFF);
          }
        }
      }
      for (int trial = 0; trial < 12; ++trial) {
        const int quantiser = 5 + trial * 2;
        PostFilter(whole, source, size.width, size.height, quantiser);
        for (int i = 0; i < columns * rows; ++i) {
          // Whole rows left and written, one written macroblock per row at the row's start,
          // middle or end, and scattered ones.
          const int column = i % columns;
          const int row = i / columns;
          switch (trial % 4) {
            case 0:
              unchanged.skip[i] = uint8_t(row % 2);
              break;
            case 1:
              unchanged.skip[i] = column == (row * 5 + trial) % columns ? 0 : 1;
              break;
            case 2:
              unchanged.skip[i] = column == (trial / 4 % 3) * (columns - 1) / 2 ? 0 : 1;
              break;
            default:
              unchanged.skip[i] = uint8_t(next() % 5 == 0 ? 0 : 1);
          }
        }
        for (int p = 0; p < 3; ++p) {
          const int h = p == 0 ? size.height : size.height / 2;
          std::memset(changed.planes[p], 0xA5, size_t(changed.strides[p]) * h);
        }
        PostFilterChanged(changed, source, size.width, size.height, quantiser, unchanged);
        for (int p = 0; p < 3; ++p) {
          const int w = p == 0 ? size.width : size.width / 2;
          const int h = p == 0 ? size.height : size.height / 2;
          const int block = p == 0 ? 16 : 8;
          for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
              const bool marked = unchanged.skip[(y / block) * columns + x / block] != 0;
              const uint8_t out = changed.planes[p][y * w + x];
              const uint8_t expected = whole.planes[p][y * w + x];
              if (marked && out == 0xA5 && expected != 0xA5) {
                ++left_alone;
                continue;
              }
              ASSERT_EQ(out, expected)
                  << "trial " << trial << " plane " << p << " at " << x << "," << y;
            }
          }
        }
      }
      FreeUnchangedOutput(&unchanged);
      PictureFree(&source);
      PictureFree(&whole);
      PictureFree(&changed);
    }
  }
  DspInit(0);
  EXPECT_GT(left_alone, 0);
}

}  // namespace
}  // namespace strova::decoder::testing
