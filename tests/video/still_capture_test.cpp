/*
 * Captures stills with CaptureStillBmp into a temporary directory, reads the files back and checks
 * them byte by byte. The expected pixels come from ConvertPacked on the same picture, and the
 * header fields are read with small little-endian helpers, so nothing but BmpRowBytes is borrowed
 * from the code under test. A result of 1 doesn't prove that a file was written, since it is also
 * the answer when a valid channel has nothing to capture; the tests therefore look at the file as
 * well as at the result.
 */
#include "video/still_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "video/test_picture.h"

namespace strova::video {
namespace {

using testing::ConvertPacked;
using testing::TestPicture;

// A file that can't be opened gives an empty vector, which then fails the size checks. The stream
// buffer iterators read raw bytes and skip no whitespace.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Puts the value together byte by byte, so the result doesn't depend on the host's byte order. The
// caller must make sure that at + 3 lies inside the vector.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

class StillCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and the name
    // is copied only afterwards.
    char pattern[] = "/tmp/strova_still_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/still.bmp";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory. For tests that wrote no
    // file, remove simply fails and that is ignored.
    std::remove(path_.c_str());
    rmdir(directory_.c_str());
  }
  StillSource Source(const TestPicture& picture) const {
    StillSource s;
    s.channelExists = true;
    s.opened = true;
    s.width = picture.width();
    s.height = picture.height();
    // Keeps a pointer into the caller's picture, which must therefore outlive the returned source.
    s.picture = &picture.view();
    return s;
  }
  bool FileExists() const { return access(path_.c_str(), F_OK) == 0; }

  std::string directory_, path_;
};

// Checks a whole file against its picture: 14 bytes of file header, 40 of info header, then the
// rows.
void ExpectBmp(const std::vector<uint8_t>& file, const TestPicture& picture) {
  const int32_t w = picture.width(), h = picture.height();
  const uint32_t row = BmpRowBytes(w);
  // Must stay an ASSERT and come first: the reads below index the vector unchecked.
  ASSERT_EQ(file.size(), 54 + static_cast<size_t>(row) * h);
  // The bytes 'B' and 'M' read as a little-endian number.
  EXPECT_EQ(Le16(file, 0), 0x4D42);
  EXPECT_EQ(Le32(file, 2), file.size());
  EXPECT_EQ(Le32(file, 6), 0u);
  EXPECT_EQ(Le32(file, 10), 54u);
  EXPECT_EQ(Le32(file, 14), 40u);
  EXPECT_EQ(static_cast<int32_t>(Le32(file, 18)), w);
  // A positive height is what marks the rows as stored bottom up.
  EXPECT_EQ(static_cast<int32_t>(Le32(file, 22)), h);
  EXPECT_EQ(Le16(file, 26), 1);
  EXPECT_EQ(Le16(file, 28), 24);
  EXPECT_EQ(Le32(file, 30), 0u);
  EXPECT_EQ(Le32(file, 34), row * h);
  for (size_t at = 38; at < 54; at += 4) EXPECT_EQ(Le32(file, at), 0u) << at;
  // The bottom row comes first; each row is libswscale's BGR24 of the picture, then zeros.
  const std::vector<uint8_t> bgr = ConvertPacked(picture.view(), w, h, AV_PIX_FMT_BGR24, 3);
  // Counting gives one failure line for a bad file instead of one for each row or byte.
  int wrongRows = 0, dirtyPadding = 0;
  for (int32_t y = 0; y < h; ++y) {
    // With 288 rows, picture row 0 is found at stored row 287, the last in the file.
    const uint8_t* stored = file.data() + 54 + static_cast<size_t>(h - 1 - y) * row;
    wrongRows += std::memcmp(stored, bgr.data() + static_cast<size_t>(y) * w * 3,
                             static_cast<size_t>(w) * 3) != 0;
    for (uint32_t i = static_cast<uint32_t>(w) * 3; i < row; ++i) dirtyPadding += stored[i] != 0;
  }
  EXPECT_EQ(wrongRows, 0);
  EXPECT_EQ(dirtyPadding, 0);
}

TEST_F(StillCapture, CifFile) {
  const TestPicture picture(352, 288);
  ASSERT_EQ(CaptureStillBmp(0, 32, Source(picture), SWS_FAST_BILINEAR, path_.c_str()), 1);
  const std::vector<uint8_t> file = ReadFile(path_);
  // 352 x 3 = 1056 is already a multiple of 4, so the size is 54 + 1056 x 288 = 304182.
  EXPECT_EQ(file.size(), 304182u);
  ExpectBmp(file, picture);
}

TEST_F(StillCapture, RowsOf350PixelsArePadded) {
  const TestPicture picture(350, 288, 3);
  ASSERT_EQ(CaptureStillBmp(1, 32, Source(picture), SWS_FAST_BILINEAR, path_.c_str()), 1);
  const std::vector<uint8_t> file = ReadFile(path_);
  // 350 x 3 = 1050 is rounded up to the next multiple of 4, which leaves two padding bytes in each
  // row.
  EXPECT_EQ(BmpRowBytes(350), 1052u);
  EXPECT_EQ(file.size(), 54u + 1052u * 288u);
  ExpectBmp(file, picture);
}

TEST_F(StillCapture, OddAndD1Sizes) {
  // 33 x 17 is odd in both directions, so the halved chroma size has to be rounded; its 99-byte
  // rows get one byte of padding.
  for (const auto& [w, h] : {std::pair{704, 576}, std::pair{33, 17}, std::pair{16, 16}}) {
    const TestPicture picture(w, h, 5);
    ASSERT_EQ(CaptureStillBmp(2, 32, Source(picture), SWS_FAST_BILINEAR, path_.c_str()), 1);
    ExpectBmp(ReadFile(path_), picture);
  }
}

TEST_F(StillCapture, ExistingFileIsReplaced) {
  {
    // The old file is longer than the new one, so leftover bytes would show in the size. The inner
    // block closes the stream, and so flushes it, before the capture.
    std::ofstream old(path_, std::ios::binary);
    old << std::string(500000, 'x');
  }
  const TestPicture picture(352, 288);
  ASSERT_EQ(CaptureStillBmp(0, 32, Source(picture), SWS_FAST_BILINEAR, path_.c_str()), 1);
  EXPECT_EQ(ReadFile(path_).size(), 304182u);
}

TEST_F(StillCapture, ResultTable) {
  const TestPicture picture(352, 288);
  // The views are copies, so breaking them leaves the picture intact. The rows below point to
  // them, so they must live as long as the table.
  PictureView noPlane = picture.view();
  noPlane.planes[0] = nullptr;
  PictureView noStride = picture.view();
  noStride.strides[0] = 0;
  PictureView otherSize = picture.view();
  otherSize.width = 704;

  struct Row {
    const char* name;
    int32_t channel;
    int32_t channelCount;
    std::function<void(StillSource*)> change;
    int32_t result;
  };
  // Only a channel number outside 0 to channelCount - 1 gives 0. A valid channel without a usable
  // picture gives 1.
  const Row rows[] = {
      {"channel equal to the count", 4, 4, [](StillSource*) {}, 0},
      {"channel below 0", -1, 32, [](StillSource*) {}, 0},
      {"no channel record", 3, 32, [](StillSource* s) { s->channelExists = false; }, 1},
      {"never opened", 3, 32, [](StillSource* s) { s->opened = false; }, 1},
      {"no picture", 3, 32, [](StillSource* s) { s->picture = nullptr; }, 1},
      {"width 0", 3, 32, [](StillSource* s) { s->width = 0; }, 1},
      {"height 0", 3, 32, [](StillSource* s) { s->height = 0; }, 1},
      {"first plane 0", 3, 32, [&](StillSource* s) { s->picture = &noPlane; }, 1},
      {"first stride 0", 3, 32, [&](StillSource* s) { s->picture = &noStride; }, 1},
      {"picture of another size", 3, 32, [&](StillSource* s) { s->picture = &otherSize; }, 1},
  };
  for (const Row& row : rows) {
    // Built anew for each row, so one row's change doesn't reach the next.
    StillSource source = Source(picture);
    row.change(&source);
    EXPECT_EQ(CaptureStillBmp(row.channel, row.channelCount, source, SWS_FAST_BILINEAR,
                              path_.c_str()),
              row.result)
        << row.name;
    EXPECT_FALSE(FileExists()) << row.name;
  }
}

TEST_F(StillCapture, FileThatCannotBeOpenedOrWritten) {
  const TestPicture picture(352, 288);
  const std::string missingDirectory = directory_ + "/no/such/dir.bmp";
  EXPECT_EQ(CaptureStillBmp(0, 32, Source(picture), SWS_FAST_BILINEAR, missingDirectory.c_str()),
            0);
  EXPECT_EQ(CaptureStillBmp(0, 32, Source(picture), SWS_FAST_BILINEAR, nullptr), 0);
  // This device can be opened but refuses every write, which separates a write error from the open
  // error above. Systems without it skip the check.
  if (access("/dev/full", W_OK) == 0) {
    // A full disk: the write fails, and that is reported.
    EXPECT_EQ(CaptureStillBmp(0, 32, Source(picture), SWS_FAST_BILINEAR, "/dev/full"), 0);
  }
}

}  // namespace
}  // namespace strova::video
