// A host for long runs: 16 channels from strova-dvrsim on 127.0.0.1, each recording played
// to its end and opened again, for a given time. Prints a line a minute and a summary:
// frames played against frames expected at the recordings' rate, and the loops made.
//
//   strova-soak-player --dvrsim PATH [--seconds N] [--channels N] [--report-seconds N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_support.h"
#include "peers/program_runner.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/window_messages.h"
#include "strova.h"

namespace {

namespace fs = std::filesystem;
using namespace strova::faults;

// Each channel asks for this number through C_Strova_SetFileEndMsg, and the main loop looks for
// it. Messages with another number are taken off the queue and dropped.
constexpr uint32_t kEndMessage = 0x8400;
constexpr int kFramesPerRecording = 750;  // 30 s at 25 frames a second
// Must agree with the rate of 25 passed to MakeRecordings, since expected() multiplies by it.
constexpr double kFrameRate = 25.0;

// volatile sig_atomic_t is a type that a signal handler may write. The handler does nothing else,
// and the main loop reads the flag once a pass.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// A channel's total is framesBeforeThisLoop plus what the library reports for the play in
// progress.
struct ChannelRun {
  strova::platform::HWND window = nullptr;
  uint64_t framesBeforeThisLoop = 0;  // frames of the loops already ended
  uint32_t loops = 0;
  int64_t startedMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dvrsim;
  long seconds = 3600, reportSeconds = 60;
  int channels = 16;
  // Options come as name and value pairs, so the loop moves two arguments at a time.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--dvrsim") {
      dvrsim = value;
    } else if (arg == "--seconds") {
      seconds = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--report-seconds") {
      reportSeconds = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--channels") {
      channels = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "soak: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // strtol gives 0 for text that is not a number, so "--seconds abc" is refused here along with
  // values that are too small.
  if (dvrsim.empty() || seconds < 1 || reportSeconds < 1 || channels < 1 || channels > 32) {
    std::fprintf(stderr, "usage: %s --dvrsim PATH [--seconds N] [--channels 1..32] "
                 "[--report-seconds N]\n", argv[0]);
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  // The process id in the name keeps two runs on one machine out of each other's recordings.
  const fs::path folder = fs::temp_directory_path() / ("strova-soak-" + std::to_string(getpid()));
  std::vector<TestRecording> recordings;
  std::string error;
  if (!MakeRecordings(folder, channels, kFramesPerRecording, 25, recordings, error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    return 1;
  }
  strova::peers::testing::ProgramRunner dvr;
  // Port 0 lets the system choose a free port. The one chosen is read back below, where 0 counts
  // as a failed start.
  if (!dvr.Start(dvrsim, {"--folder", folder.string(), "--port", "0", "--host", "127.0.0.1",
                          "--config", (folder / "dvr.conf").string()})) {
    std::fprintf(stderr, "soak: cannot start %s\n", dvrsim.c_str());
    return 1;
  }
  const uint16_t port = dvr.ListeningPort();
  // Its log grows with every loop; this process's memory is what is measured.
  dvr.KeepLastLines(100);
  // Set before C_Strova_Init. Both destinations are loopback addresses, so what is sent to them
  // stays on this machine.
  C_Strova_SetSetting("ssdp.destination.0", "127.0.0.1:9");
  C_Strova_SetSetting("ssdp.destination.1", "127.0.0.1:9");
  char user[] = "admin";
  char password[] = "1234";
  // The order matters: initialise, connect, log in. Each step runs only when the one before it has
  // succeeded.
  if (port == 0 || C_Strova_Init(0, 1) != 1 || C_ConnectUser2("127.0.0.1", port) != 1 ||
      C_LoginDVRServer(user, password) != 1) {
    std::fprintf(stderr, "soak: no DVR to play from\n%s", dvr.AllOutput().c_str());
    return 1;
  }

  const auto start = Clock::now();
  std::vector<ChannelRun> runs(channels);
  // Channel c plays recording c throughout. The same steps serve the first opening and each
  // reopening after an end message.
  auto open = [&](int c) {
    return C_Strova_OpenFile(c, recordings[c].name.c_str()) == 1 && C_Strova_Start(c) == 1;
  };
  // The window and the end message are set before the channel is opened, so that the first play
  // already has somewhere to report its end.
  for (int c = 0; c < channels; ++c) {
    runs[c].window = strova::platform::CreateStandInWindow(0, 0, 176, 144);
    HWND host = reinterpret_cast<HWND>(runs[c].window);
    C_Strova_SetWnd(c, host, nullptr);
    C_Strova_SetFileEndMsg(c, host, kEndMessage);
    runs[c].startedMs = MillisecondsSince(start);
    // A channel that fails its first opening ends the program. Later failures are only counted, in
    // failedOpens.
    if (!open(c)) {
      std::fprintf(stderr, "soak: channel %d does not open\n", c);
      return 1;
    }
  }
  std::printf("soak: pid %d, %d channels, %ld s\n", getpid(), channels, seconds);
  std::fflush(stdout);

  uint32_t failedOpens = 0;
  long nextReport = reportSeconds;
  // Adds the ended loops and the current play of each channel. This relies on the library's count
  // starting again when a file is reopened.
  auto played = [&] {
    uint64_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += runs[c].framesBeforeThisLoop + C_Strova_GetPlayedFrames(c);
    return sum;
  };
  // Frames a channel plays at its rate; each loop also spends a moment between its end and
  // the reopening, which the ratio shows.
  auto expected = [&] {
    // The cast drops the part frame before multiplying by the channels: after 1,500 ms, 37.5
    // becomes 37, and 16 channels give 592.
    return static_cast<uint64_t>(MillisecondsSince(start) * kFrameRate / 1000.0) * channels;
  };
  while (g_stop == 0 && MillisecondsSince(start) < seconds * 1000) {
    for (int c = 0; c < channels; ++c) {
      strova::platform::WindowMessage message;
      // Empties the channel's queue on each pass. At an end message the play's frames are added
      // before open(c), because afterwards the library reports on the new play. With a played
      // count of 751 and a total of 750, 750 are added.
      while (strova::platform::TakeWindowMessage(runs[c].window, &message)) {
        if (message.message != kEndMessage) continue;
        // The end marker is numbered after the last frame.
        runs[c].framesBeforeThisLoop +=
            std::min(C_Strova_GetPlayedFrames(c), C_Strova_GetTotalFrames(c));
        ++runs[c].loops;
        // A failed reopening does not stop the run: the other channels play on, and the exit
        // status becomes 1.
        if (!open(c)) ++failedOpens;
      }
    }
    const long elapsed = static_cast<long>(MillisecondsSince(start) / 1000);
    if (elapsed >= nextReport) {
      // Counted on from the planned time and not from the elapsed one, so a late pass does not
      // shift the reports after it.
      nextReport += reportSeconds;
      uint32_t loops = 0;
      for (const auto& r : runs) loops += r.loops;
      std::printf("soak: t=%ld s played=%llu expected=%llu loops=%u failed-opens=%u\n", elapsed,
                  static_cast<unsigned long long>(played()),
                  static_cast<unsigned long long>(expected()), loops, failedOpens);
      std::fflush(stdout);
    }
    // Half a frame's time at 25 frames a second, which keeps the wait between an end message and
    // the reopening short without spinning.
    usleep(20'000);
  }
  // Both figures are taken together, before the library is shut down, so the ratio compares the
  // same moment.
  const uint64_t total = played(), wanted = expected();
  uint32_t loops = 0;
  for (const auto& r : runs) loops += r.loops;
  std::printf("soak: done after %lld s: played %llu of %llu expected frames (%.1f %%), %u loops, "
              "%u failed opens\n",
              static_cast<long long>(MillisecondsSince(start) / 1000),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(wanted),
              wanted == 0 ? 0.0 : 100.0 * static_cast<double>(total) / static_cast<double>(wanted),
              loops, failedOpens);
  // Taken down in reverse: the library goes before the windows it was given, and the DVR stops
  // before the folder it serves is removed.
  C_Strova_Uninit();
  for (auto& r : runs) strova::platform::DestroyStandInWindow(r.window);
  dvr.Stop();
  fs::remove_all(folder);
  // Only failed reopenings decide the status. A low share of played frames shows in the summary
  // alone.
  return failedOpens == 0 ? 0 : 1;
}
