// Index lines, the catalogue's order, days and selections, and a folder read from disk.
#include "peers/recording_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "stream_fixture.h"

namespace strova::peers {
namespace {

using testing::MakeStream;
using testing::MakeTestRecording;

TEST(IndexLineTest, GoodAndBadLines) {
  std::string error;
  const auto line = ParseIndexLine(
      "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi 12.5 352x288 a/b.m4v", error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->name, "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi");
  // 12.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(line->frame_rate, 12.5);
  EXPECT_EQ(line->width, 352u);
  EXPECT_EQ(line->height, 288u);
  EXPECT_EQ(line->stream_file, "a/b.m4v");
  // Formatting a parsed line must give back the same text.
  EXPECT_EQ(FormatIndexLine(*line),
            "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi 12.5 352x288 a/b.m4v");

  // Skipped and bad lines both return nothing; only the error text tells them apart, and it stays
  // empty for a skipped line.
  for (const char* skipped : {"", "   ", "# a comment", "#x 1 2x2 f"}) {
    EXPECT_FALSE(ParseIndexLine(skipped, error));
    EXPECT_TRUE(error.empty()) << skipped;
  }
  // Each line breaks one rule: a missing file, a rate that is zero, negative or not a number, a
  // wrong separator, a zero width, too large a height, a trailing x, and a fifth field.
  for (const char* bad :
       {"N 25 352x288", "N 0 352x288 f", "N -1 352x288 f", "N x 352x288 f", "N 25 352*288 f",
        "N 25 0x288 f", "N 25 352x5000 f", "N 25 352x288x f", "N 25 352x288 f extra"}) {
    EXPECT_FALSE(ParseIndexLine(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(RecordingTest, NameStreamAndPathChecks) {
  std::string error;
  const auto stream = MakeStream({100, 50, 60});
  IndexLine line{"C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi", 25, 352, 288, "s.m4v"};
  const auto r = MakeRecording(line, stream, error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->FrameCount(), 3u);
  EXPECT_EQ(r->FrameSize(0), 100u);  // the VOL header travels with the first VOP
  EXPECT_EQ(r->FrameSize(2), 60u);
  EXPECT_EQ(r->fields.recording_channel, 3);
  // Drive C gives 2, counting from A as 0.
  EXPECT_EQ(r->fields.disk_index, 2);
  EXPECT_EQ(r->fields.type_index, 9);

  IndexLine bad_name = line;
  // Only the file name changes, to C04, while the folder stays 03; the two channels must agree.
  bad_name.name = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C04-ALC.avi";
  EXPECT_FALSE(MakeRecording(bad_name, stream, error));
  // A stream path must stay inside the folder: absolute paths fail, and so does a/../../x.m4v,
  // which climbs out only after entering a.
  for (const char* path : {"/etc/passwd", "../x.m4v", "a/../../x.m4v"}) {
    IndexLine outside = line;
    outside.stream_file = path;
    EXPECT_FALSE(MakeRecording(outside, stream, error)) << path;
  }
  // A stream without any bytes is refused even when the index line is good.
  EXPECT_FALSE(MakeRecording(line, std::make_shared<std::vector<uint8_t>>(), error));
}

TEST(RecordingCatalogTest, OrderDaysSelectionAndLookup) {
  RecordingCatalog catalog;
  const auto stream = MakeStream({40, 40});
  const char* names[] = {"C:\\DVR-MPG4\\2011-01-02\\00\\23-59-30-C00-IEC.avi",
                         "C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-ALC.avi",
                         "C:\\DVR-MPG4\\2010-08-17\\00\\15-13-12-C00-TNO.avi",
                         "D:\\DVR-MPG4\\2010-08-18\\02\\09-00-00-C02-MLC.avi",
                         "C:\\DVR-MPG4\\2010-08-17\\00\\08-00-00-C00-TNO.avi"};
  // The names go in out of order, so the positions checked below come from the catalogue's own
  // ordering.
  for (const char* n : names) ASSERT_TRUE(catalog.Add(MakeTestRecording(n, 25, 352, 288, stream)));
  // A name already held is refused and the size stays 5.
  EXPECT_FALSE(catalog.Add(MakeTestRecording(names[0], 25, 352, 288, stream)));
  ASSERT_EQ(catalog.size(), 5u);
  // Start time orders first, so 08:00:00 leads; the two recordings at 15:13:12 are then ordered by
  // channel, 0 before 1.
  EXPECT_EQ(catalog.at(0).fields.hour, 8);
  EXPECT_EQ(catalog.at(1).fields.recording_channel, 0);
  EXPECT_EQ(catalog.at(2).fields.recording_channel, 1);
  // A day is packed as year * 10000 + month * 100 + day, and 20100817 appears once although three
  // recordings share it.
  EXPECT_EQ(catalog.DayValues(125), (std::vector<uint32_t>{20100817, 20100818, 20110102}));
  // The argument caps the number of days, and the earliest ones are kept.
  EXPECT_EQ(catalog.DayValues(2), (std::vector<uint32_t>{20100817, 20100818}));

  EXPECT_EQ(catalog.Select({2010, 8, 17}).size(), 3u);
  // A zero matches any value: day 0 takes the three recordings of the 17th and the one of the
  // 18th, and all zeros take all five.
  EXPECT_EQ(catalog.Select({2010, 8, 0}).size(), 4u);
  EXPECT_EQ(catalog.Select({0, 0, 0}).size(), 5u);
  EXPECT_EQ(catalog.Select({2012, 0, 0}).size(), 0u);

  dvr::OpenRecordingRequest request{0, 5, 2, 3, 6, 2010, 8, 18, 9, 0, 0};
  const Recording* found = catalog.Find(request);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fields.day, 18);
  // One second off the start time is enough to miss, so Find does not fall back to the nearest
  // recording.
  request.second = 1;
  EXPECT_EQ(catalog.Find(request), nullptr);
}

TEST(RecordingFolderTest, LoadsTheIndexAndReportsTheBadLine) {
  // The process number keeps runs at the same time out of each other's folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("strova-peers-folder-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto stream = MakeStream({300, 20, 20, 20});
  {
    // Both files are closed at the end of this block, which flushes them before the folder is
    // loaded.
    std::ofstream f(dir / "one.m4v", std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream->data()),
            static_cast<std::streamsize>(stream->size()));
    std::ofstream index(dir / "index.txt");
    index << "# test\n\n"
          << "C:\\DVR-MPG4\\2010-08-17\\00\\15-13-12-C00-TNO.avi 25 352x288 one.m4v\n"
          << "C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-TNO.avi 30 720x576 one.m4v\n";
  }
  RecordingCatalog catalog;
  std::string error;
  ASSERT_TRUE(LoadRecordingFolder(dir.string(), catalog, error)) << error;
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.at(1).width, 720u);
  EXPECT_EQ(catalog.at(1).FrameCount(), 4u);
  // Compares pointers, so two equal copies of the stream would fail.
  EXPECT_EQ(catalog.at(0).stream.get(), catalog.at(1).stream.get());  // read once

  {
    // Append mode keeps the four lines already there.
    std::ofstream index(dir / "index.txt", std::ios::app);
    index << "C:\\DVR-MPG4\\2010-08-17\\02\\15-13-12-C02-TNO.avi 25 352x288 missing.m4v\n";
  }
  // A fresh catalogue keeps the entries loaded above out of this check.
  RecordingCatalog second;
  EXPECT_FALSE(LoadRecordingFolder(dir.string(), second, error));
  EXPECT_NE(error.find("index.txt:5: missing.m4v"), std::string::npos) << error;
  RecordingCatalog third;
  EXPECT_FALSE(LoadRecordingFolder((dir / "nothing").string(), third, error));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace strova::peers
