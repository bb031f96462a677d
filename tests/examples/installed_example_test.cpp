// The package as a user gets it: everything cmake --install puts in place, and the installed
// minimal host built against it both ways and run against the installed DVR simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peers/program_runner.h"
#include "tools/run_command.h"

namespace {

namespace fs = std::filesystem;
using strova::peers::testing::ProgramRunner;
using strova::testing::CommandResult;
using strova::testing::ReadWholeFile;
using strova::testing::RunCommand;

// Installs the build tree once per test suite into a scratch prefix and checks it from outside, by
// file lookups and by running commands. The plain tests look at the files, the tools and the
// pkg-config answers. The parameterised tests add a simulator process for each test, build the
// example by one of two routes, run it against that simulator's port and compare its output and
// its two BMP files with the known fixture picture. Everything written goes below one folder named
// after the process id, so test processes running at the same time do not share it.
const fs::path kWork = fs::path(STROVA_EXAMPLES_WORK) / std::to_string(getpid());
const fs::path kPrefix = kWork / "prefix";
const fs::path kInstalledExamples = kPrefix / "share/doc/strova/examples";

// Two recordings share a day but differ in drive and channel, and the third lies on the next day.
// That lets one run check both the list of days and that the listing stops at the first day.
constexpr const char* kFirstRecording = "C:\\DVR-MPG4\\2011-03-05\\01\\08-30-00-C01-TNO.avi";
constexpr const char* kSecondRecording = "D:\\DVR-MPG4\\2011-03-05\\02\\09-00-00-C02-ALC.avi";
constexpr const char* kOtherDay = "C:\\DVR-MPG4\\2011-03-06\\01\\10-00-00-C01-IEC.avi";
// Written to the simulator's configuration, handed to the example, and then searched for in the
// example's output, where it must not appear.
constexpr const char* kPassword = "s3cret-pw";

class InstalledPackage : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the derived fixture inherits it, so each suite
  // starts from an emptied folder and a new install. The result is only stored here; SetUp judges
  // it.
  static void SetUpTestSuite() {
    fs::remove_all(kWork);
    fs::create_directories(kWork);
    install_ = RunCommand({STROVA_CMAKE_COMMAND, "--install", STROVA_BUILD_DIR, "--prefix",
                           kPrefix.string()});
  }
  static void TearDownTestSuite() { fs::remove_all(kWork); }

  // A fatal failure in SetUp keeps the test body from running, so a failed install is reported
  // with its own output and not as a row of missing files.
  void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.out << install_.err; }

  // Puts the scratch prefix first in the search, so that pkg-config finds the strova.pc installed
  // here even if the system has another.
  static std::vector<std::string> PkgConfigEnvironment() {
    return {"PKG_CONFIG_PATH=" + (kPrefix / "lib/pkgconfig").string()};
  }

  static CommandResult install_;
};

CommandResult InstalledPackage::install_;

TEST_F(InstalledPackage, PutsEveryPartInPlace) {
  const char* files[] = {
      "include/strova.h",
      "include/strova_display.h",
      "lib/libstrova.so.0.1.0",
      "lib/pkgconfig/strova.pc",
      "lib/cmake/Strova/StrovaConfig.cmake",
      "lib/cmake/Strova/StrovaConfigVersion.cmake",
      "lib/cmake/Strova/StrovaTargets.cmake",
      "share/man/man1/strova-m4vdec.1",
      "share/man/man1/strova-rendezvous.1",
      "share/man/man1/strova-dvrsim.1",
      "share/man/man1/strova-netinfo.1",
      "share/man/man3/strova.3",
      "share/doc/strova/api.md",
      "share/doc/strova/architecture.md",
      "share/doc/strova/running-peers.md",
      "share/doc/strova/troubleshooting.md",
      "share/doc/strova/protocol.md",
      "share/doc/strova/packaging.md",
      "share/doc/strova/examples/minimal_host.c",
      "share/doc/strova/examples/CMakeLists.txt",
      "share/doc/strova/examples/Makefile",
  };
  for (const char* file : files) {
    EXPECT_TRUE(fs::is_regular_file(kPrefix / file)) << file;
  }
  for (const char* tool : {"strova-m4vdec", "strova-rendezvous", "strova-dvrsim",
                           "strova-netinfo"}) {
    EXPECT_EQ(access((kPrefix / "bin" / tool).c_str(), X_OK), 0) << tool;
  }
  // The development link points at the SONAME link, and that at the real file.
  ASSERT_TRUE(fs::is_symlink(kPrefix / "lib/libstrova.so.0"));
  ASSERT_TRUE(fs::is_symlink(kPrefix / "lib/libstrova.so"));
  // read_symlink throws on anything that is not a link, which is why both links are asserted
  // first. The stored targets are bare file names, so the links still hold when the tree is moved.
  EXPECT_EQ(fs::read_symlink(kPrefix / "lib/libstrova.so.0"), "libstrova.so.0.1.0");
  EXPECT_EQ(fs::read_symlink(kPrefix / "lib/libstrova.so"), "libstrova.so.0");
  const auto dynamic = RunCommand({"objdump", "-p", (kPrefix / "lib/libstrova.so").string()});
  // The SONAME is compared only if objdump ran successfully; otherwise this check is skipped and
  // the test goes on.
  if (dynamic.status == 0) {
    EXPECT_NE(dynamic.out.find("SONAME               libstrova.so.0\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(kPrefix / "share/doc/strova/man")) << "man pages only in share/man";
}

// Walks the bin folder instead of a fixed list, so a newly installed tool is covered without a
// change here. Each one must exit with 0 on --help and print its own file name after "Usage: ".
TEST_F(InstalledPackage, EveryInstalledToolRunsFromThePrefix) {
  size_t tools = 0;
  for (const auto& entry : fs::directory_iterator(kPrefix / "bin")) {
    SCOPED_TRACE(entry.path().filename().string());
    const auto help = RunCommand({entry.path().string(), "--help"},
                                 {"LD_LIBRARY_PATH=" + (kPrefix / "lib").string()});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: " + entry.path().filename().string()), std::string::npos)
        << help.out;
    ++tools;
  }
  // An empty folder would pass the loop without a single check; the count rules that out.
  EXPECT_GE(tools, 4u);
}

TEST_F(InstalledPackage, PkgConfigNamesTheInstalledTree) {
  const auto version = RunCommand({"pkg-config", "--modversion", "strova"},
                                  PkgConfigEnvironment());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "0.1.0\n");
  const auto flags = RunCommand({"pkg-config", "--cflags", "--libs", "strova"},
                                PkgConfigEnvironment());
  EXPECT_EQ(flags.status, 0) << flags.err;
  // The .pc file names its directories relative to itself, so the tree can be moved.
  std::istringstream words(flags.out);
  fs::path include, lib;
  for (std::string word; words >> word;) {
    // rfind with position 0 matches only at the start of the word, so it acts as a prefix test. A
    // later -I or -L replaces an earlier one.
    if (word.rfind("-I", 0) == 0) include = word.substr(2);
    if (word.rfind("-L", 0) == 0) lib = word.substr(2);
  }
  ASSERT_FALSE(include.empty()) << flags.out;
  ASSERT_FALSE(lib.empty()) << flags.out;
  // canonical resolves ".." and links, so a path like lib/pkgconfig/../../include compares equal
  // to include. It throws on a path that does not exist, hence the asserts on empty values before
  // it.
  EXPECT_EQ(fs::canonical(include), fs::canonical(kPrefix / "include"));
  EXPECT_EQ(fs::canonical(lib), fs::canonical(kPrefix / "lib"));
  EXPECT_NE(flags.out.find("-lstrova"), std::string::npos) << flags.out;
}

// Channels in the byte order of a 24-bit BMP pixel. They are ints because BlockColour also uses
// the type for sums of up to 256 * 255 = 65280.
struct Bgr {
  int b, g, r;
};

// The mean colour of a 16x16 block of a bottom-up 24-bit BMP, centred at (x, y) from the top.
Bgr BlockColour(const std::string& bmp, int width, int height, int x, int y) {
  const uint32_t offset = static_cast<uint8_t>(bmp[10]) | static_cast<uint8_t>(bmp[11]) << 8;
  // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes, rounded up to
  // 16, while 176 gives 528 and needs no padding.
  const int row = (width * 3 + 3) / 4 * 4;
  Bgr sum{0, 0, 0};
  for (int dy = -8; dy < 8; ++dy) {
    for (int dx = -8; dx < 8; ++dx) {
      // The last picture row is stored first, so the row counted from the top is turned round:
      // with height 144, y 36 and dy -8, row 28 from the top is stored row 115. The centre must
      // lie at least 8 pixels inside each edge, as nothing here checks the bounds.
      const size_t at = offset + size_t(height - 1 - (y + dy)) * row + size_t(x + dx) * 3;
      sum.b += static_cast<uint8_t>(bmp[at]);
      sum.g += static_cast<uint8_t>(bmp[at + 1]);
      sum.r += static_cast<uint8_t>(bmp[at + 2]);
    }
  }
  return {sum.b / 256, sum.g / 256, sum.r / 256};
}

// Reads a little-endian value by starting at the highest byte: B0 00 00 00 gives 176. The caller
// must make sure that four bytes exist at the offset.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// A folder for the DVR simulator: the three-second fixture (left half red with a green top,
// right half blue, 176x144, 75 frames at 25 per second) as three recordings on two days.
class ExampleAgainstDvr : public InstalledPackage,
                          public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    InstalledPackage::SetUp();
    // One folder per parameter, so the two build routes stay apart. Both tests of one parameter
    // use the same folder, which is why the copy below must be allowed to overwrite.
    folder_ = kWork / (std::string("dvr-") + GetParam());
    fs::create_directories(folder_);
    fs::copy_file(STROVA_EXAMPLES_FIXTURES "/three_seconds_176x144.m4v", folder_ / "cam.m4v",
                  fs::copy_options::overwrite_existing);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the simulator is started on the folder.
    std::ofstream(folder_ / "index.txt") << kFirstRecording << " 25 176x144 cam.m4v\n"
                                         << kSecondRecording << " 25 176x144 cam.m4v\n"
                                         << kOtherDay << " 25 176x144 cam.m4v\n";
    std::ofstream(folder_ / "dvr.conf") << "user = admin " << kPassword << "\n";
    ASSERT_TRUE(dvr_.Start((kPrefix / "bin/strova-dvrsim").string(),
                           {"--folder", folder_.string(), "--port", "0", "--host", "127.0.0.1",
                            "--config", (folder_ / "dvr.conf").string()}));
    // No fixed port is asked for; the real one is read back from the running simulator, and 0 here
    // means that none was found.
    port_ = dvr_.ListeningPort();
    ASSERT_NE(port_, 0) << dvr_.AllOutput();
  }
  void TearDown() override { EXPECT_EQ(dvr_.Stop(), 0) << dvr_.AllOutput(); }

  // Builds the installed example the way the parameter names; returns the program.
  fs::path Build() {
    // Failures in here are not fatal and the path is returned regardless, so callers must check
    // that the program exists before running it.
    const std::string how = GetParam();
    const fs::path build = kWork / ("build-" + how);
    if (how == "find_package") {
      const auto configure = RunCommand(
          {STROVA_CMAKE_COMMAND, "-S", kInstalledExamples.string(), "-B", build.string(),
           "-DCMAKE_PREFIX_PATH=" + kPrefix.string(), "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"});
      EXPECT_EQ(configure.status, 0) << configure.out << configure.err;
      const auto compile = RunCommand({STROVA_CMAKE_COMMAND, "--build", build.string()});
      EXPECT_EQ(compile.status, 0) << compile.out << compile.err;
    } else {
      // make builds in the folder it is given, so the sources are copied out first and the
      // installed tree stays as it was. The CMake route needs no copy because -B puts its output
      // elsewhere.
      fs::create_directories(build);
      for (const char* file : {"minimal_host.c", "Makefile"}) {
        fs::copy_file(kInstalledExamples / file, build / file,
                      fs::copy_options::overwrite_existing);
      }
      // A variable given on make's command line overrides the Makefile's own assignment, so these
      // warning flags apply whatever it sets.
      const auto compile = RunCommand({"make", "-C", build.string(),
                                       "CFLAGS=-O2 -Wall -Wextra -Werror"},
                                      PkgConfigEnvironment());
      EXPECT_EQ(compile.status, 0) << compile.out << compile.err;
      // It went through pkg-config's flags for the scratch prefix.
      EXPECT_NE(compile.out.find("pkg-config"), std::string::npos) << compile.out;
    }
    return build / "minimal_host";
  }

  // Headless: the window lives in the library's memory screen only.
  CommandResult RunExample(const fs::path& program, const std::string& password,
                           const std::string& seconds, const fs::path& still,
                           const fs::path& window, bool passwordFromEnvironment) {
    std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + (kPrefix / "lib").string(),
                                            "DISPLAY="};
    std::string input;
    // The password travels by exactly one route, the environment or one line of standard input,
    // and is never among the program's arguments.
    if (passwordFromEnvironment) {
      environment.push_back("STROVA_DVR_PASSWORD=" + password);
    } else {
      input = password + "\n";
    }
    return RunCommand({program.string(), "127.0.0.1", std::to_string(port_), "admin", seconds,
                       still.string(), window.string()},
                      environment, input);
  }

  fs::path folder_;
  // GoogleTest creates a new fixture object for each test, so each test has its own simulator and
  // port, while the installed package is shared.
  ProgramRunner dvr_;
  uint16_t port_ = 0;
};

// A 24-bit BMP of width x height whose four quarters show the fixture's colours.
void ExpectFixturePicture(const fs::path& file, int width, int height) {
  SCOPED_TRACE(file.filename().string());
  const std::string bmp = ReadWholeFile(file);
  const size_t row = (size_t(width) * 3 + 3) / 4 * 4;
  // 54 is the 14-byte file header plus the 40-byte info header; a 176x144 picture makes 54 + 528 *
  // 144 = 76086 bytes. The check is fatal because the reads below use fixed offsets into the data.
  ASSERT_EQ(bmp.size(), 54u + row * height);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(Le32(bmp, 18), uint32_t(width));
  // A top-down BMP stores a negative height; -144 would read as 4294967152 here and fail.
  EXPECT_EQ(Le32(bmp, 22), uint32_t(height)) << "bottom-up rows";
  EXPECT_EQ(static_cast<uint8_t>(bmp[28]), 24);
  struct Region {
    const char* name;
    int x, y;
    Bgr expected;
  };
  // Each point is the centre of a quarter, such as (44, 36) at 176x144. Its 16x16 block covers
  // columns 36 to 51, well away from the colour borders, where scaling and lossy coding mix
  // colours.
  const Region regions[] = {
      {"top left, green", width / 4, height / 4, {0, 255, 0}},
      {"bottom left, red", width / 4, height * 3 / 4, {0, 0, 255}},
      {"top right, blue", width * 3 / 4, height / 4, {255, 0, 0}},
      {"bottom right, blue", width * 3 / 4, height * 3 / 4, {255, 0, 0}},
  };
  for (const Region& region : regions) {
    const Bgr got = BlockColour(bmp, width, height, region.x, region.y);
    // With a tolerance of 24, a full channel may come out as low as 231 and an empty one as high
    // as 24.
    EXPECT_NEAR(got.b, region.expected.b, 24) << region.name;
    EXPECT_NEAR(got.g, region.expected.g, 24) << region.name;
    EXPECT_NEAR(got.r, region.expected.r, 24) << region.name;
  }
}

TEST_P(ExampleAgainstDvr, ListsPlaysToTheEndAndSavesTheStillAndTheWindow) {
  const fs::path program = Build();
  ASSERT_TRUE(fs::exists(program));
  const fs::path still = folder_ / "still.bmp";
  const fs::path window = folder_ / "window.bmp";
  // One build reads the password from the environment, the other from standard input.
  const bool fromEnvironment = std::string(GetParam()) == "find_package";
  // The bound is far above the recording's 3 s: the example ends on the file-end message.
  const auto run = RunExample(program, kPassword, "60", still, window, fromEnvironment);
  ASSERT_EQ(run.status, 0) << run.out << run.err << dvr_.AllOutput();

  EXPECT_NE(run.out.find("channels: 16\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("days: 20110305 20110306\n"), std::string::npos) << run.out;
  // The length follows from the index: 75 frames at 25 per second are 3 s, or 3000 ms in the line
  // about playing.
  EXPECT_NE(run.out.find(std::string("  ") + kFirstRecording + "  3 s\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::string("  ") + kSecondRecording + "  3 s\n"), std::string::npos);
  EXPECT_EQ(run.out.find(kOtherDay), std::string::npos) << "only the first day is listed";
  EXPECT_NE(run.out.find(std::string("playing ") + kFirstRecording +
                         " on channel 0 (75 frames, 3000 ms)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("end of the recording on channel 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("still saved to " + still.string()), std::string::npos);
  EXPECT_NE(run.out.find("window picture saved to " + window.string()), std::string::npos);
  EXPECT_EQ(run.out.find(kPassword), std::string::npos) << "the password is never shown";
  EXPECT_EQ(run.err.find(kPassword), std::string::npos);
  // The simulator's own output has to confirm the opening and the end, so the example's word alone
  // is not enough.
  EXPECT_NE(dvr_.WaitForLine(std::string("open ") + kFirstRecording), "");
  EXPECT_NE(dvr_.WaitForLine("end of the recording on channel 0"), "");

  // The still has the recording's size; the window shows the picture scaled to its own.
  ExpectFixturePicture(still, 176, 144);
  // The window is twice the still's size both ways, so the same quarters must show the same
  // colours.
  ExpectFixturePicture(window, 352, 288);
}

TEST_P(ExampleAgainstDvr, AWrongPasswordEndsWithTheDvrsCode) {
  const fs::path program = Build();
  ASSERT_TRUE(fs::exists(program));
  const fs::path still = folder_ / "never.bmp";
  const auto run =
      RunExample(program, "not-the-password", "1", still, folder_ / "never-window.bmp", true);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("login failed (last error 1)"), std::string::npos) << run.err;
  // Only this test uses the file name, so a still saved by the other test in the same folder
  // cannot disturb the check.
  EXPECT_FALSE(fs::exists(still));
}

// The parameter picks the route in Build, where anything but "find_package" means make, and also
// ends the test's name. GoogleTest allows only letters, digits and underscores there, so a hyphen
// in a value would be refused.
INSTANTIATE_TEST_SUITE_P(BothBuilds, ExampleAgainstDvr,
                         ::testing::Values("find_package", "pkg_config"),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
