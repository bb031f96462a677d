// strova-view as a program against strova-rendezvous and strova-dvrsim on 127.0.0.1: the
// tables, the headless mosaic and the stills, the window on an X server (screenshot), and
// the failures in words. Every picture is checked tile by tile against ffmpeg's decode of
// the recording it shows.
#include <gtest/gtest.h>

#ifdef STROVA_VIEW_TEST_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "view/picture_files.h"
#include "view/viewer_process.h"

namespace strova::view::testing {
namespace {

namespace fs = std::filesystem;

// One recording: `name` is its path on the DVR, `stream` the encoded file in the test folder,
// `source` the ffmpeg test pattern it is made from, and `frames` how many frames the decode must
// give.
struct Sample {
  const char* name;
  const char* stream;
  const char* source;  // lavfi
  double rate;
  int width, height, frames;
};

// Four recordings that look nothing alike, CIF and D1, on two days.
const Sample kSamples[] = {
    {"C:\\DVR-MPG4\\2010-08-17\\00\\15-13-12-C00-TNO.avi", "c00.m4v",
     "testsrc=size=352x288:rate=25", 25, 352, 288, 20},
    {"C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-ALC.avi", "c01.m4v",
     "testsrc2=size=720x576:rate=25", 25, 720, 576, 12},
    {"C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi", "c03.m4v",
     "rgbtestsrc=size=352x288:rate=12.5", 12.5, 352, 288, 8},
    {"D:\\DVR-MPG4\\2010-08-18\\02\\09-00-00-C02-MLC.avi", "c02.m4v",
     "mandelbrot=size=352x288:rate=25", 25, 352, 288, 15},
};
// Same order as kSamples, which CheckTiles relies on: tile i must show kSamples[i]. The order is
// by position, not by camera number, so tile 2 plays channel 3 and tile 3 plays channel 2.
const std::vector<std::string> kPlayItems = {"0,2010-08-17", "1,2010-08-17", "3,2010-08-17",
                                             "2,2010-08-18"};

// Mean difference per colour sample (0 to 255) that a tile may have from the frame of its
// recording that it shows. Measured, headless and on X11 alike, over the four drawing paths:
// tiles 0.23 to 5.49 (the D1 tile halved by the DIB path's scaler the most, 1.25 to 2.32 by
// the others), stills 0.09 to 1.98 (the mandelbrot's fine detail); a tile against the other
// recordings' frames 116 or more.
constexpr double kTileLimit = 10.0;
constexpr double kStillLimit = 4.0;
// Twice kTileLimit, so no tile can pass as its own recording and as another one, while the
// measured 116 leaves plenty of room.
constexpr double kOtherRecordingAtLeast = 20.0;

uint16_t ListeningPort(ChildProcess& p) {
  if (!p.WaitForError("listening on ", 10'000)) return 0;
  const std::string err = p.Err();
  const size_t at = err.find("listening on ");
  const size_t end = err.find('\n', at);
  const std::string line = err.substr(at, end - at);
  return static_cast<uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
}

// Shares one folder of recordings, one server and one DVR among the tests of a suite through
// static members. googletest runs the suite setup and teardown again for each suite derived from
// this fixture, so the statics are filled and cleared several times in one run. Tests write into
// the shared folder and therefore use file or folder names of their own.
class ViewerProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs that run at the same time out of each other's folder.
    folder_ =
        new fs::path(fs::temp_directory_path() / ("strova-view-test-" + std::to_string(getpid())));
    fs::create_directories(*folder_);
    std::ofstream index(*folder_ / "index.txt");
    expected_ = new std::vector<std::vector<Image>>();
    for (const Sample& s : kSamples) {
      const std::string stream = (*folder_ / s.stream).string();
      // No B-frames (-bf 0) keeps the stored order the same as the shown order, and -g 6 puts key
      // frames at most six frames apart.
      ASSERT_TRUE(RunFfmpeg({"-f",       "lavfi",     "-i",
                             s.source,   "-frames:v", std::to_string(s.frames),
                             "-pix_fmt", "yuv420p",   "-c:v",
                             "mpeg4",    "-threads",  "1",
                             "-bf",      "0",         "-g",
                             "6",        "-q:v",      "3",
                             "-f",       "m4v",       "file:" + stream}))
          << s.source;
      index << s.name << " " << s.rate << " " << s.width << "x" << s.height << " " << s.stream
            << "\n";
      // The reference is ffmpeg's decode of the encoded stream rather than the test pattern
      // itself, so what the encoder lost does not count as a difference.
      expected_->push_back(DecodeWithFfmpeg(stream, s.width, s.height));
      ASSERT_EQ(expected_->back().size(), static_cast<size_t>(s.frames)) << s.stream;
    }
    // Closed here so that the whole index is on disk before the DVR is started on this folder.
    index.close();
    // Both streams are temporaries, so each file is flushed and closed at the end of its
    // statement, before a program reads it.
    std::ofstream(*folder_ / "dvr.conf") << "user = admin secret\nlookup-name = shop\n"
                                            "lookup-password = shop-pw\n";
    // The router search stays on loopback even outside a test namespace.
    std::ofstream(*folder_ / "view.conf") << "user = admin\npassword = secret\n"
                                             "lookup-password = shop-pw\n"
                                             "ssdp-destination = 127.0.0.1:1900\n";
    server_ = new ChildProcess();
    // The server has to come first, because the DVR is given its port on the command line.
    ASSERT_TRUE(server_->Start(STROVA_RENDEZVOUS_PATH, {"--host", "127.0.0.1", "--port", "0"}));
    serverPort_ = ListeningPort(*server_);
    ASSERT_NE(serverPort_, 0) << server_->Err();
    dvr_ = new ChildProcess();
    ASSERT_TRUE(dvr_->Start(STROVA_DVRSIM_PATH,
                            {"--folder", folder_->string(), "--host", "127.0.0.1", "--port", "0",
                             "--config", (*folder_ / "dvr.conf").string(), "--server",
                             "127.0.0.1:" + std::to_string(serverPort_)}));
    dvrPort_ = ListeningPort(*dvr_);
    ASSERT_NE(dvrPort_, 0) << dvr_->Err();
    // Most tests reach the DVR by its lookup name through the server, so the setup waits until the
    // DVR reports that it was accepted.
    ASSERT_TRUE(dvr_->WaitForError("accepted", 10'000)) << dvr_->Err();
  }

  static void TearDownTestSuite() {
    // The DVR is stopped before the server it is connected to. An ASSERT can end the setup early,
    // so either pointer may still be null.
    for (ChildProcess* p : {dvr_, server_}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      p->Wait(5000);
      delete p;
    }
    // The statics go back to null because the next suite derived from this fixture fills them
    // again; a stale pointer would be deleted twice if that setup failed early.
    dvr_ = server_ = nullptr;
    if (folder_ != nullptr) fs::remove_all(*folder_);
    delete folder_;
    delete expected_;
    folder_ = nullptr;
    expected_ = nullptr;
  }

  static std::vector<std::string> ThroughServer(std::vector<std::string> more) {
    std::vector<std::string> args = {"--lookup", "shop",
                                     "--server", "127.0.0.1:" + std::to_string(serverPort_),
                                     "--config", (*folder_ / "view.conf").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Options go before the play command and the items after it. The vector is taken by value, so
  // the caller's list is not changed.
  static std::vector<std::string> PlayArgs(std::vector<std::string> options) {
    options.push_back("play");
    options.insert(options.end(), kPlayItems.begin(), kPlayItems.end());
    return ThroughServer(options);
  }

  // Tile i of a 2x2 grid of 352x288 shows the frame of recording i that the still of
  // channel i holds.
  static void CheckTiles(const Image& grid, const fs::path& stills, const std::string& what) {
    // Two tiles of 352 by 288 each way make 704 by 576. A failed ASSERT here leaves this helper
    // but not the test that called it.
    ASSERT_EQ(grid.width, 704) << what;
    ASSERT_EQ(grid.height, 576) << what;
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(what + ", tile " + std::to_string(i));
      // Tiles run left to right, then down: tile 1 starts at (352, 0), tile 2 at (0, 288) and tile
      // 3 at (352, 288).
      const Image tile = Crop(grid, (i % 2) * 352, (i / 2) * 288, 352, 288);
      // Which frame is on show depends on timing, so the tile is compared with each frame of its
      // recording and the nearest one counts.
      const BestMatch shown = FindBestFrame(tile, (*expected_)[i]);
      EXPECT_LT(shown.difference, kTileLimit) << "frame " << shown.index;
      // 255 is the largest difference possible, so the first other recording replaces it. The
      // value is used just for the printed figures; the check is made on each recording.
      double closestOther = 255;
      for (size_t other = 0; other < 4; ++other) {
        if (other == i) continue;
        const double d = FindBestFrame(tile, (*expected_)[other]).difference;
        closestOther = std::min(closestOther, d);
        EXPECT_GT(d, kOtherRecordingAtLeast) << "the tile looks like recording " << other;
      }
      if (stills.empty()) continue;
      const auto still = ReadBmp((stills / ("channel-" + std::to_string(i) + ".bmp")).string());
      ASSERT_TRUE(still.has_value());
      // A still keeps the size of its recording: the one of tile 1 must be 720 by 576 although its
      // tile is shrunk to 352 by 288.
      EXPECT_EQ(still->width, kSamples[i].width);
      EXPECT_EQ(still->height, kSamples[i].height);
      const BestMatch saved = FindBestFrame(*still, (*expected_)[i]);
      EXPECT_LT(saved.difference, kStillLimit) << "frame " << saved.index;
      // Two close matches could still be different moments of the recording; equal frame numbers
      // tie the still to the tile.
      EXPECT_EQ(saved.index, shown.index) << "the still is the picture on the screen";
      std::printf("%s tile %zu: frame %d, difference %.2f (other recordings %.1f); still %.2f\n",
                  what.c_str(), i, shown.index, shown.difference, closestOther, saved.difference);
    }
  }

  static fs::path* folder_;
  static std::vector<std::vector<Image>>* expected_;
  static ChildProcess* server_;
  static ChildProcess* dvr_;
  static uint16_t serverPort_, dvrPort_;
};

fs::path* ViewerProgram::folder_ = nullptr;
std::vector<std::vector<Image>>* ViewerProgram::expected_ = nullptr;
ChildProcess* ViewerProgram::server_ = nullptr;
ChildProcess* ViewerProgram::dvr_ = nullptr;
uint16_t ViewerProgram::serverPort_ = 0;
uint16_t ViewerProgram::dvrPort_ = 0;

// One run carries several commands, which must all be answered in turn. The second date has no
// recordings, and that must be a normal answer with a count of 0 and exit status 0, not a failure.
TEST_F(ViewerProgram, TablesOfChannelsDaysAndRecordings) {
  ChildProcess view;
  ASSERT_TRUE(view.Start(
      STROVA_VIEW_PATH,
      ThroughServer({"channels", "days", "recordings", "2010-08-17", "recordings", "2012-01-01"})));
  ASSERT_EQ(view.Wait(60'000), 0) << view.Err();
  const std::string out = view.Out();
  // The fragments are searched separately, but one with a line break inside, such as the two days,
  // also pins the order of the lines.
  for (const char* line :
       {"channels: 16\n", "2 days with recordings\n", "  2010-08-17\n  2010-08-18\n",
        "3 recordings on 2010-08-17\n", "  channel start    length   type name\n",
        "  0       15:13:12 ", "  TNO  C:\\DVR-MPG4\\2010-08-17\\00\\15-13-12-C00-TNO.avi\n",
        "  1       15:13:12 ", "  ALC  C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-ALC.avi\n",
        "  3       15:13:12 ", "  ALC  C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi\n",
        "0 recordings on 2012-01-01\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
  }
  EXPECT_NE(view.Err().find("reached the DVR 'shop'"), std::string::npos) << view.Err();
  EXPECT_EQ(view.Err().find("secret"), std::string::npos) << "no password is printed";
  EXPECT_EQ(view.Err().find("shop-pw"), std::string::npos) << "no password is printed";
}

// One run per drawing path (--display-mode).
class ViewerDrawingPath : public ViewerProgram,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(ViewerDrawingPath, HeadlessMosaicAndStillsShowEachChannelsRecording) {
  const std::string mode = GetParam();
  // A folder for each mode, so that a still left by an earlier mode cannot pass for one that this
  // run failed to write.
  const fs::path out = *folder_ / ("headless-" + mode);
  fs::create_directories(out);
  const std::string mosaic = (out / "mosaic.png").string();
  ChildProcess view;
  ASSERT_TRUE(view.Start(STROVA_VIEW_PATH,
                         PlayArgs({"--headless", "--display-mode", mode, "--mosaic", mosaic,
                                   "--stills", out.string()}),
                         {"DISPLAY=:0"}));  // --headless: not even tried
  // Without --stay nobody has to send quit: the viewer is expected to exit by itself after the
  // last recording ends.
  ASSERT_EQ(view.Wait(60'000), 0) << view.Err();
  const std::string err = view.Err();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(err.find("tile " + std::to_string(i) + ": end of the recording"), std::string::npos)
        << err;
  }
  EXPECT_NE(err.find("in a 2x2 grid of 352x288 tiles, headless"), std::string::npos) << err;
  EXPECT_NE(err.find("mosaic: " + mosaic), std::string::npos) << err;
  // The mosaic's name with .part added must not be left behind once the program has ended.
  EXPECT_FALSE(fs::exists(mosaic + ".part"));
  const auto grid = ReadPng(mosaic);
  ASSERT_TRUE(grid.has_value());
  CheckTiles(*grid, out, "headless mode " + mode);
}

INSTANTIATE_TEST_SUITE_P(AllFour, ViewerDrawingPath, ::testing::Values("1", "0", "2", "3"));

TEST_F(ViewerProgram, MosaicIsWrittenWhilePlayingAndCommandsAreTaken) {
  // Slow playing: the recordings last long enough for a mosaic on the way and a snapshot.
  const fs::path out = *folder_ / "commands";
  fs::create_directories(out);
  const std::string mosaic = (out / "mosaic.png").string();
  ChildProcess view;
  ASSERT_TRUE(view.Start(STROVA_VIEW_PATH,
                         PlayArgs({"--headless", "--mosaic", mosaic, "--mosaic-every", "0.2",
                                   "--stills", out.string(), "--stay", "--status-every", "0.2"})));
  // Three commands in one write: the first slows all tiles, the other two are wrong in different
  // ways (an unknown word, and tile 9 of 0 to 3). Both errors must be reported and the viewer must
  // go on playing.
  view.Write("s\nbogus\np 9\n");
  ASSERT_TRUE(view.WaitForError("unknown command 'bogus'", 10'000)) << view.Err();
  ASSERT_TRUE(view.WaitForError("the tile is a number from 0 to 3", 10'000)) << view.Err();
  // Once for each of the four tiles. --stay keeps the viewer running after that, so the commands
  // below still find it there.
  ASSERT_TRUE(view.WaitForError("end of the recording", 30'000, 4)) << view.Err();
  view.Write("c 2\n");
  ASSERT_TRUE(view.WaitForError("snapshot of tile 2: ", 10'000)) << view.Err();
  // A seek after the end plays the recording again, to its end.
  view.Write("n 1\ng 0 1\n");
  // The output is searched from its beginning, so the first match is the end reached before the
  // seek; it takes the second one to show that tile 1 played again.
  ASSERT_TRUE(view.WaitForError("tile 1: end of the recording", 30'000, 2)) << view.Err();
  EXPECT_TRUE(fs::exists(out / "snapshot-1-tile-2.bmp"));
  ASSERT_TRUE(view.WaitForError("slow", 5'000)) << "the status names the speed";
  view.Write("q\n");
  ASSERT_EQ(view.Wait(30'000), 0) << view.Err();
  // The first recording has 20 frames, so this is its status line at the end.
  EXPECT_NE(view.Err().find("frames    20/20"), std::string::npos) << view.Err();
  const auto grid = ReadPng(mosaic);
  ASSERT_TRUE(grid.has_value());
  CheckTiles(*grid, out, "slow");
}

TEST_F(ViewerProgram, InterruptStopsCleanly) {
  ChildProcess view;
  const fs::path out = *folder_ / "interrupt";
  fs::create_directories(out);
  ASSERT_TRUE(view.Start(STROVA_VIEW_PATH,
                         PlayArgs({"--headless", "--stay", "--mosaic", (out / "m.png").string()})));
  ASSERT_TRUE(view.WaitForError("end of the recording", 30'000, 4)) << view.Err();
  view.Signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, and it must be a normal exit: Wait would return -2 if
  // the signal itself had ended the program.
  EXPECT_EQ(view.Wait(30'000), 130) << view.Err();
  EXPECT_NE(view.Err().find("strova-view: stopped"), std::string::npos) << view.Err();
  EXPECT_TRUE(ReadPng((out / "m.png").string()).has_value()) << "the mosaic of the end";
}

// Uses a DVR of its own, reached directly, so the shared one is not disturbed. It is told to close
// after 3 frames of a recording that has 20, so the end is never reached: the viewer must give up
// after its 1 second stall limit with status 1, report no end of the recording, and still save the
// mosaic.
TEST_F(ViewerProgram, ADvrThatStopsSendingEndsPlayingWithAMessage) {
  ChildProcess closing;
  ASSERT_TRUE(
      closing.Start(STROVA_DVRSIM_PATH,
                    {"--folder", folder_->string(), "--host", "127.0.0.1", "--port", "0",
                     "--config", (*folder_ / "dvr.conf").string(), "--close-after-frames", "3"}));
  const uint16_t port = ListeningPort(closing);
  ASSERT_NE(port, 0) << closing.Err();
  ChildProcess view;
  ASSERT_TRUE(view.Start(
      STROVA_VIEW_PATH, {"--config", (*folder_ / "view.conf").string(), "--dvr",
                         "127.0.0.1:" + std::to_string(port), "--headless", "--stall-seconds", "1",
                         "--mosaic", (*folder_ / "stalled.png").string(), "play", "0,2010-08-17"}));
  EXPECT_EQ(view.Wait(60'000), 1) << view.Err();
  EXPECT_NE(view.Err().find("no frames from the DVR for 1 s"), std::string::npos) << view.Err();
  EXPECT_EQ(view.Err().find("end of the recording"), std::string::npos) << view.Err();
  EXPECT_TRUE(ReadPng((*folder_ / "stalled.png").string()).has_value())
      << "what was shown is saved";
  closing.Signal(SIGTERM);
  closing.Wait(5000);
}

// One failing call and what must come of it. A null config stands for the suite's own view.conf.
// Exit status 2 is expected for a wrong command line, 1 for a failure while running.
struct FailureCase {
  const char* what;
  std::vector<std::string> args;  // after the way to the DVR
  const char* config;             // the view.conf of this case
  bool direct;                    // --dvr instead of --lookup
  int exitStatus;
  const char* words;
};

TEST_F(ViewerProgram, FailuresAreToldInWordsWithTheLastErrorCode) {
  const std::vector<FailureCase> cases = {
      {"wrong DVR password",
       {"days"},
       "user = admin\npassword = s3cr3t-wrong\nlookup-password = shop-pw\n",
       false,
       1,
       "login failed: the DVR refused the login: unknown user or wrong password (last error 1)"},
      {"unknown lookup name",
       {"--lookup", "nobody", "days"},
       nullptr,
       false,
       1,
       "the server knows no DVR of that lookup name (last error 21)"},
      {"wrong lookup password",
       {"days"},
       "user = admin\npassword = secret\nlookup-password = n0pe-pw\n",
       false,
       1,
       "the server refused the lookup password (last error 23)"},
      {"recording the DVR lacks",
       {"play", "C:\\DVR-MPG4\\2010-08-19\\03\\15-13-12-C03-ALC.avi"},
       nullptr,
       true,
       1,
       "the recording could not be opened: the DVR has no such recording (last error 3)"},
      {"no recording of that channel",
       {"play", "9,2010-08-17"},
       nullptr,
       true,
       1,
       "no recording of channel 9 on 2010-08-17"},
      {"unknown option", {"--colour", "days"}, nullptr, true, 2, "unknown option --colour"},
      {"no password and no terminal",
       {"days"},
       "user = admin\n",
       true,
       1,
       "no DVR password: put password = ... in the --config file"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string config = (*folder_ / "view.conf").string();
    if (c.config != nullptr) {
      config = (*folder_ / "case.conf").string();
      // Opening truncates the file, so each case replaces the one before, and the temporary stream
      // is closed before the viewer starts.
      std::ofstream(config) << c.config;
    }
    std::vector<std::string> args;
    if (c.direct) {
      args = {"--dvr", "127.0.0.1:" + std::to_string(dvrPort_), "--config", config};
    } else {
      args = {"--lookup", "shop", "--server", "127.0.0.1:" + std::to_string(serverPort_),
              "--config", config};
    }
    // The case's arguments come last: the unknown lookup name gives --lookup a second time and
    // counts on the later value winning.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess view;
    ASSERT_TRUE(view.Start(STROVA_VIEW_PATH, args));
    EXPECT_EQ(view.Wait(60'000), c.exitStatus) << view.Err();
    EXPECT_NE(view.Err().find(c.words), std::string::npos) << view.Err();
    // The wrong passwords are searched for as well as the right ones, since an error text could
    // easily quote what was typed. Neither output stream may hold any of them.
    for (const char* secret : {"s3cr3t-wrong", "n0pe-pw", "shop-pw", "secret"}) {
      EXPECT_EQ(view.Err().find(secret), std::string::npos) << "printed a password";
      EXPECT_EQ(view.Out().find(secret), std::string::npos) << "printed a password";
    }
  }
}

#ifdef STROVA_VIEW_TEST_X11

// ChildProcess starts programs with posix_spawn, which does not search PATH, so the full path has
// to be found here. With PATH "/usr/bin:/bin" the first round tries /usr/bin, the second starts at
// position 9 and tries /bin, the last one. An empty result means not found.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = dirs.find(':', start);
    const std::string candidate =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// An Xvfb of our own on a free display number, stopped at the end.
class XServer {
 public:
  bool Start() {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) return false;
    // The process id spreads test programs running side by side over different first numbers, from
    // 257 to 456; process 1234 starts at 257 + 34 = 291. From there the search goes up to 599.
    for (int n = 257 + getpid() % 200; n < 600; ++n) {
      struct stat info;
      // A lock file or a socket of that number means that an X server has it, or had it and left
      // the file behind; either way the number is passed over.
      if (stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &info) == 0 ||
          stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &info) == 0) {
        continue;
      }
      name_ = ":" + std::to_string(n);
      process_ = std::make_unique<ChildProcess>();
      if (!process_->Start(xvfb, {name_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"})) {
        return false;
      }
      // A successful start says just that the program was launched. The server is ready once a
      // connection opens, so one is tried every 20 ms, up to 500 times.
      for (int waited = 0; waited < 10'000; waited += 20) {
        if (::Display* probe = XOpenDisplay(name_.c_str())) {
          XCloseDisplay(probe);
          return true;
        }
        usleep(20'000);
      }
      process_->Signal(SIGTERM);
      process_->Wait(5000);  // lost the number to another server: the next one
    }
    return false;
  }
  ~XServer() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait(5000);
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<ChildProcess> process_;
};

// What the X server shows at the top left of its screen, read with XGetImage.
std::optional<Image> Screenshot(const std::string& display, int width, int height) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  XImage* x = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                        static_cast<unsigned>(height), AllPlanes, ZPixmap);
  std::optional<Image> out;
  // XGetImage returns null on failure; the result then stays empty, and the connection is still
  // closed below.
  if (x != nullptr) {
    Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
      for (int xx = 0; xx < width; ++xx) {
        const unsigned long pixel = XGetPixel(x, xx, y);
        uint8_t* o = &image.bgr[(static_cast<size_t>(y) * width + xx) * 3];
        // On the 24-bit screen that XServer starts, blue is the lowest byte, so pixel 0x112233 is
        // stored as 0x33, 0x22, 0x11, the blue-green-red order of Image.
        o[0] = static_cast<uint8_t>(pixel);
        o[1] = static_cast<uint8_t>(pixel >> 8);
        o[2] = static_cast<uint8_t>(pixel >> 16);
      }
    }
    XDestroyImage(x);
    out = image;
  }
  XCloseDisplay(d);
  return out;
}

class ViewerOnX11 : public ViewerProgram, public ::testing::WithParamInterface<const char*> {};

// The offscreen path blits to the screen; the overlay shows through the window's key.
TEST_P(ViewerOnX11, WindowOnTheXServerShowsEachChannelsRecording) {
  const std::string mode = GetParam();
  // Declared before the viewer, so it is destroyed after it and the viewer never outlives its
  // display.
  XServer x;
  // A machine without Xvfb skips the test rather than failing it.
  if (!x.Start()) GTEST_SKIP() << "no Xvfb";
  const fs::path out = *folder_ / ("x11-" + mode);
  fs::create_directories(out);
  ChildProcess view;
  ASSERT_TRUE(view.Start(STROVA_VIEW_PATH,
                         PlayArgs({"--stay", "--display-mode", mode, "--stills", out.string(),
                                   "--mosaic", (out / "mosaic.png").string()}),
                         {"DISPLAY=" + x.name()}));
  ASSERT_TRUE(view.WaitForError("on the X display", 30'000)) << view.Err();
  ASSERT_TRUE(view.WaitForError("end of the recording", 30'000, 4)) << view.Err();
  // The last pictures stay up until we say quit.
  const auto shot = Screenshot(x.name(), 704, 576);
  ASSERT_TRUE(shot.has_value());
  view.Write("q\n");
  ASSERT_EQ(view.Wait(30'000), 0) << view.Err();
  // Checked after the exit, when the stills and the mosaic have been written in full; the
  // screenshot was already in memory.
  CheckTiles(*shot, out, "x11 mode " + mode);
  const auto mosaic = ReadPng((out / "mosaic.png").string());
  ASSERT_TRUE(mosaic.has_value());
  const double difference = MeanDifference(*mosaic, *shot);
  std::printf("x11 mode %s: screenshot against the mosaic %.3f\n", mode.c_str(), difference);
  // Much tighter than kTileLimit, because both pictures come from the same run of the viewer and
  // no second decoder or scaler stands between them.
  EXPECT_LT(difference, 0.5) << "the window shows what the mosaic holds";
}

INSTANTIATE_TEST_SUITE_P(OffscreenAndOverlay, ViewerOnX11, ::testing::Values("1", "0"));

#endif

}  // namespace
}  // namespace strova::view::testing
