/*
 * Produces a folder of short test videos by running ffmpeg once for each entry of a fixed table,
 * then writes a text index of them. MakeSampleRecordings takes the table from SampleRecordingSet
 * and passes each entry to RunFfmpeg as an argument list, waiting for one process to end before
 * starting the next. The index is written last, so a failed encode returns before the index is
 * touched, while streams already encoded stay in the folder.
 */
#include "peers/sample_recordings.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

// Passed to posix_spawnp so that ffmpeg runs with the environment of this process.
extern char** environ;

namespace strova::peers {
namespace {

constexpr int kEncoderTimeLimitSeconds = 60;

IndexLine Line(const char* name, double rate, uint32_t width, uint32_t height, const char* file) {
  return IndexLine{name, rate, width, height, file};
}

// Runs ffmpeg with `args` and waits for it, at most kEncoderTimeLimitSeconds.
bool RunFfmpeg(std::vector<std::string> args, std::string& error) {
  // The program name is argv[0] by convention. It must go in before the pointers below are taken,
  // since an insert can move the strings.
  args.insert(args.begin(), "ffmpeg");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message is built from `spawned` and not
  // from errno.
  const int spawned = posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    error = std::string("cannot run ffmpeg: ") + std::strerror(spawned);
    return false;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kEncoderTimeLimitSeconds);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 at once while ffmpeg still runs, which leaves the loop free to check the
    // deadline. An EINTR result simply leads to another round.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      error = "lost the ffmpeg process";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be waited for, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      error = "ffmpeg took longer than a minute";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "ffmpeg failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return false;
  }
  return true;
}

}  // namespace

std::vector<SampleRecording> SampleRecordingSet() {
  // Size and rate stand both in the index line and in the lavfi source, and nothing here compares
  // them, so change them together. Frames divided by rate give the length: 50 at 25 is 2 s, and 25
  // at 12.5 is 2 s as well.
  return {
      {Line("C:\\DVR-MPG4\\2010-08-17\\00\\15-13-12-C00-TNO.avi", 25, 352, 288,
            "2010-08-17-C00-151312.m4v"),
       "testsrc2=size=352x288:rate=25", 50},
      {Line("C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-ALC.avi", 25, 720, 576,
            "2010-08-17-C01-151312.m4v"),
       "testsrc2=size=720x576:rate=25", 20},
      {Line("C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi", 12.5, 352, 288,
            "2010-08-17-C03-151312.m4v"),
       "testsrc=size=352x288:rate=12.5", 25},
      {Line("D:\\DVR-MPG4\\2010-08-18\\02\\09-00-00-C02-MLC.avi", 25, 352, 288,
            "2010-08-18-C02-090000.m4v"),
       "testsrc2=size=352x288:rate=25", 30},
      {Line("C:\\DVR-MPG4\\2011-01-02\\00\\23-59-30-C00-IEC.avi", 25, 720, 576,
            "2011-01-02-C00-235930.m4v"),
       "testsrc2=size=720x576:rate=25", 15},
  };
}

bool MakeSampleRecordings(const std::string& dir, std::string& error) {
  // A folder left from an earlier run is used again. mkdir makes a single level, so the parent
  // must already exist.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  const auto set = SampleRecordingSet();
  // "file:" keeps ffmpeg from taking the folder name for an option or a network protocol.
  for (const SampleRecording& s : set) {
    // -y replaces files of an earlier run and -nostdin keeps ffmpeg from reading the terminal. One
    // thread and bitexact help repeated runs give the same bytes; -bf 0 leaves out B-frames.
    if (!RunFfmpeg({"-hide_banner",
                    "-loglevel",
                    "error",
                    "-nostdin",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    s.source,
                    "-frames:v",
                    std::to_string(s.frames),
                    "-pix_fmt",
                    "yuv420p",
                    "-c:v",
                    "mpeg4",
                    "-threads",
                    "1",
                    "-flags",
                    "+bitexact",
                    "-bf",
                    "0",
                    "-g",
                    "12",
                    "-q:v",
                    "5",
                    "-f",
                    "m4v",
                    "file:" + dir + "/" + s.line.stream_file},
                   error)) {
      error = s.line.stream_file + ": " + error;
      return false;
    }
  }
  std::ofstream index(dir + "/" + kIndexFileName);
  index << "# Recordings of strova-dvrsim: <recording name> <frame rate> <width>x<height> "
           "<stream file>\n";
  for (const SampleRecording& s : set) index << FormatIndexLine(s.line) << "\n";
  // Closing flushes what is still buffered, so the test after it catches a late write error as
  // well as a failed open.
  index.close();
  if (!index) {
    error = dir + "/" + kIndexFileName + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace strova::peers
