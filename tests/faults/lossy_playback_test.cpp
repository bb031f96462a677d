// Eight channels play from strova-dvrsim through a relay that drops, delays and reorders
// datagrams both ways: every still of every channel must be a picture our own decoder makes
// of that channel's recording, and every channel must keep advancing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fault_support.h"
#include "peers/program_runner.h"
#include "strova.h"
#include "udp_relay.h"

namespace {

namespace fs = std::filesystem;
using namespace strova::faults;
using strova::peers::testing::ProgramRunner;

constexpr int kChannels = 8;
constexpr int kFrames = 250;  // 10 s at 25 frames a second: longer than the lossy phase
// The played frames are sampled at half of this, 3000 ms, and compared with the count after the
// end.
constexpr int kLossyPhaseMs = 6000;

struct LossCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* label;
  uint32_t lossPercent;
  uint64_t seed;
  bool fromTheStart;  // connect, login and opens through the lossy path too
};

// Found by gtest through the argument's type; failures then show the label instead of raw bytes.
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.label; }

// The recordings and their reference hashes are slow to make, so all cases share them through
// static members and only read them. The DVR and the relay belong to one case and start afresh
// each time.
class LossyPlayback : public ::testing::TestWithParam<LossCase> {
 protected:
  // Runs once, before the first case. The process id in the folder name keeps test runs at the
  // same time apart. A failure is kept in `ready_`, which the test asserts before anything else.
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() /
                           ("strova-faults-loss-" + std::to_string(getpid())));
    recordings_ = new std::vector<TestRecording>();
    references_ = new std::vector<ReferencePictures>(kChannels);
    std::string error;
    ready_ = MakeRecordings(*folder_, kChannels, kFrames, 12, *recordings_, error);
    // Ends at the first channel whose reference cannot be made, since `ready_` is part of the
    // condition.
    for (int c = 0; ready_ && c < kChannels; ++c) {
      ready_ = DecodeReference(*folder_ / (*recordings_)[c].file, 176, 144, *folder_ / "ref.bmp",
                               (*references_)[c]);
    }
    if (!ready_) std::fprintf(stderr, "recordings not made: %s\n", error.c_str());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete recordings_;
    delete references_;
  }

  // Also runs after a failed ASSERT, so the test body can return anywhere. The library goes first,
  // while the relay and the DVR are still there to talk to.
  void TearDown() override {
    C_Strova_Uninit();
    relay_.Stop();
    dvr_.Stop();
  }

  static fs::path* folder_;
  static std::vector<TestRecording>* recordings_;
  static std::vector<ReferencePictures>* references_;
  static bool ready_;
  ProgramRunner dvr_;
  // gtest sets the parameter before it constructs the fixture, so it can be read in this
  // initializer.
  UdpRelay relay_{GetParam().seed};
};

fs::path* LossyPlayback::folder_ = nullptr;
std::vector<TestRecording>* LossyPlayback::recordings_ = nullptr;
std::vector<ReferencePictures>* LossyPlayback::references_ = nullptr;
bool LossyPlayback::ready_ = false;

TEST_P(LossyPlayback, EveryStillIsACorrectPictureAndPlaybackContinues) {
  ASSERT_TRUE(ready_);
  ASSERT_TRUE(dvr_.Start(STROVA_DVRSIM_PATH,
                         {"--folder", folder_->string(), "--port", "0", "--host", "127.0.0.1",
                          "--config", (*folder_ / "dvr.conf").string()}));
  // The DVR was started with port 0, so its real port has to be asked for before the relay can be
  // pointed at it.
  const uint16_t dvrPort = dvr_.ListeningPort();
  ASSERT_NE(dvrPort, 0) << dvr_.AllOutput();
  ASSERT_TRUE(relay_.Start(dvrPort));

  const uint32_t loss = GetParam().lossPercent;
  const PathFaults faults{loss, 10, 1, 4, 25};
  // Only Loss30FromTheConnect sets the faults this early; the other cases connect, log in and open
  // files before any are set.
  if (GetParam().fromTheStart) relay_.SetFaults(faults, faults);

  ASSERT_EQ(C_Strova_Init(0, 1), 1u);
  // The library is given the relay's port, not the DVR's, so that its traffic passes through the
  // faults.
  ASSERT_EQ(C_ConnectUser2("127.0.0.1", relay_.port()), 1u) << dvr_.AllOutput();
  char user[] = "admin";
  char password[] = "1234";
  ASSERT_EQ(C_LoginDVRServer(user, password), 1u);
  for (int c = 0; c < kChannels; ++c) {
    ASSERT_EQ(C_Strova_OpenFile(c, (*recordings_)[c].name.c_str()), 1u) << c;
  }

  relay_.SetFaults(faults, faults);
  for (int c = 0; c < kChannels; ++c) ASSERT_EQ(C_Strova_Start(c), 1u);

  // Both 30 % cases use the same name, which does no harm: StillOf removes the old file before
  // each capture.
  const fs::path scratch = *folder_ / ("still-" + std::to_string(loss) + ".bmp");
  // Keyed by still hash, so the size of a channel's map is its number of distinct correct
  // pictures.
  std::vector<std::map<uint64_t, int>> seen(kChannels);
  std::vector<bool> pictured(kChannels, false);
  int stills = 0, corrupt = 0;
  std::string firstCorrupt;
  const auto start = Clock::now();
  std::vector<uint32_t> playedAtHalf(kChannels, 0);
  bool halfTaken = false;
  while (MillisecondsSince(start) < kLossyPhaseMs) {
    for (int c = 0; c < kChannels; ++c) {
      const auto still = StillOf(c, scratch);
      ASSERT_TRUE(still.has_value()) << "channel " << c;
      const ReferencePictures& reference = (*references_)[c];
      ++stills;
      // A hash from this channel's own recording is correct. The blank still is accepted only
      // until the channel has shown its first picture. Everything else counts as corrupt,
      // including a return to blank or another channel's frame.
      if (reference.frames.count(*still) != 0) {
        pictured[c] = true;
        ++seen[c][*still];
      } else if (!(*still == reference.blank && !pictured[c])) {
        if (corrupt++ == 0) firstCorrupt = "channel " + std::to_string(c);
      }
    }
    // Taken once, in the first pass that ends at or after 3000 ms, as the base for the stall check
    // below.
    if (!halfTaken && MillisecondsSince(start) >= kLossyPhaseMs / 2) {
      halfTaken = true;
      for (int c = 0; c < kChannels; ++c) playedAtHalf[c] = C_Strova_GetPlayedFrames(c);
    }
    usleep(20'000);
  }

  EXPECT_EQ(corrupt, 0) << "of " << stills << " stills; the first on " << firstCorrupt;
  for (int c = 0; c < kChannels; ++c) {
    // A channel that had played 40 frames at half time must have reached at least 43 here.
    const uint32_t played = C_Strova_GetPlayedFrames(c);
    // Every frame lost on the way costs a resend round, and the next batch of requests waits
    // for the whole batch: slow under heavy loss, but never stopped.
    EXPECT_GE(played, playedAtHalf[c] + 3) << "channel " << c << " stalled";
    // A rising frame counter alone would not reveal a frozen picture, so the stills themselves
    // must have changed too.
    EXPECT_GE(seen[c].size(), 5u) << "channel " << c << ": distinct pictures seen";
  }
  const RelayCounts up = relay_.ToServer(), down = relay_.ToClient();
  // Shows that datagrams were really lost in both directions; without that, clean stills would
  // prove nothing about loss.
  if (loss > 0) {
    EXPECT_GT(up.dropped, 0u);
    EXPECT_GT(down.dropped, 0u);
  }
  EXPECT_GT(down.heldBack, 0u) << "nothing was reordered";
  std::printf("loss %u%%: %d stills, %d corrupt; to the DVR %llu sent %llu dropped, to the "
              "library %llu sent %llu dropped %llu overtaken; frames played:",
              loss, stills, corrupt, static_cast<unsigned long long>(up.forwarded),
              static_cast<unsigned long long>(up.dropped),
              static_cast<unsigned long long>(down.forwarded),
              static_cast<unsigned long long>(down.dropped),
              static_cast<unsigned long long>(down.heldBack));
  for (int c = 0; c < kChannels; ++c) std::printf(" %u", C_Strova_GetPlayedFrames(c));
  std::printf("\n");
}

// The two 30 % cases differ in their seed and in whether the connection itself is made under loss.
INSTANTIATE_TEST_SUITE_P(LossBothWays, LossyPlayback,
                         ::testing::Values(LossCase{"Loss10", 10, 1011, false},
                                           LossCase{"Loss30", 30, 3033, false},
                                           LossCase{"Loss30FromTheConnect", 30, 3034, true}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
