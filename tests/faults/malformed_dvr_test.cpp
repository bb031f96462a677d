// A DVR that sends what no DVR should: fragments too short, too long for their length
// field, frames beyond the size limit or with lengths that wrap, stray pieces, messages of
// 70,000 bytes; replies cut off or oversized. Nothing of it may reach a picture or a caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "fault_support.h"
#include "peers/program_runner.h"
#include "strova.h"

namespace {

namespace fs = std::filesystem;
using namespace strova::faults;
using strova::peers::testing::ProgramRunner;

class MalformedDvr : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("strova-faults-malformed-" + std::to_string(getpid()));
    std::string error;
    // Intra frames only: a frame the library rightly drops leaves the next one whole, so
    // every still must be an exact picture of the recording.
    ASSERT_TRUE(MakeRecordings(folder_, 2, 200, 1, recordings_, error)) << error;
    references_.resize(2);
    for (int c = 0; c < 2; ++c) {
      ASSERT_TRUE(DecodeReference(folder_ / recordings_[c].file, 176, 144, folder_ / "ref.bmp",
                                  references_[c]));
    }
  }
  void TearDown() override {
    C_Strova_Uninit();
    dvr_.Stop();
    fs::remove_all(folder_);
  }

  uint16_t Start(ProgramRunner& runner, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--folder", folder_.string(), "--port", "0", "--host",
                                     "127.0.0.1", "--config", (folder_ / "dvr.conf").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runner.Start(STROVA_DVRSIM_PATH, args) ? runner.ListeningPort() : 0;
  }

  fs::path folder_;
  std::vector<TestRecording> recordings_;
  std::vector<ReferencePictures> references_;
  ProgramRunner dvr_;
  char user_[8] = "admin";
  char password_[8] = "1234";
};

TEST_F(MalformedDvr, BadFragmentsAreDroppedAndEveryPictureIsStillRight) {
  const uint16_t port = Start(dvr_, {"--bad-fragments", "3"});
  ASSERT_NE(port, 0) << dvr_.AllOutput();
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", port), 1u);
  ASSERT_EQ(C_LoginDVRServer(user_, password_), 1u);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(C_Strova_OpenFile(c, recordings_[c].name.c_str()), 1u);
    ASSERT_EQ(C_Strova_Start(c), 1u);
  }
  const fs::path scratch = folder_ / "still.bmp";
  int wrong = 0, right = 0;
  bool pictured[2] = {false, false};
  const auto start = Clock::now();
  while (MillisecondsSince(start) < 3000) {
    for (int c = 0; c < 2; ++c) {
      const auto still = StillOf(c, scratch);
      ASSERT_TRUE(still.has_value());
      if (references_[c].frames.count(*still) != 0) {
        pictured[c] = true;
        ++right;
      } else if (!(*still == references_[c].blank && !pictured[c])) {
        ++wrong;
      }
    }
    usleep(10'000);
  }
  EXPECT_EQ(wrong, 0) << "of " << wrong + right;
  for (int c = 0; c < 2; ++c) EXPECT_GE(C_Strova_GetPlayedFrames(c), 20u) << c;
  EXPECT_NE(dvr_.WaitForLine("bad fragments before frame"), "");
  EXPECT_EQ(C_Strova_GetTotalChannels(), 16) << "the library still answers";
}

TEST_F(MalformedDvr, CutOffAndOversizedRepliesAreIgnoredAndTheRealOneIsTaken) {
  const uint16_t port = Start(dvr_, {"--bad-replies"});
  ASSERT_NE(port, 0);
  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", port), 1u);
  char wrong[] = "nope";
  EXPECT_EQ(C_LoginDVRServer(user_, wrong), 0u) << "the DVR's refusal, not a copy";
  EXPECT_NE(C_GetNetLocalPort(), -8);
  ASSERT_EQ(C_LoginDVRServer(user_, password_), 1u);
  EXPECT_EQ(C_Strova_GetTotalChannels(), 16);
  strova_u32 days[4] = {};
  EXPECT_EQ(C_Strova_GetAllcapDays(days, 4), 1);
  EXPECT_EQ(days[0], 20100817u);
  strova_u8 entries[13 * 4] = {};
  EXPECT_EQ(C_Strova_GetAllcaps(2010, 8, 17, entries, 4), 2);
  ASSERT_EQ(C_Strova_OpenFile(0, recordings_[0].name.c_str()), 1u);
  EXPECT_EQ(C_Strova_GetTotalFrames(0), 200u);
  EXPECT_NE(dvr_.AllOutput().find("login of user 'admin'"), std::string::npos);
}

}  // namespace
