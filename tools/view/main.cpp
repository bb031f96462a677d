// strova-view: a host program of libstrova. Reaches a DVR through a rendezvous server or
// directly, logs in, prints its channels, days and recordings, and plays recordings into a
// grid of tiles: a window on X11, or headless with a PNG mosaic.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "dvr_session.h"
#include "player.h"
#include "strova.h"
#include "terminal.h"
#include "view_options.h"

namespace {

using namespace strova::view;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

void RequestStop(int) { gStopRequested = 1; }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  // A second Ctrl-C ends the program at once, also inside a call that blocks for long.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  const ParseResult parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  for (const std::string& warning : parsed.warnings) {
    std::fprintf(stderr, "strova-view: warning: %s\n", warning.c_str());
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "strova-view: %s\nTry 'strova-view --help'.\n", parsed.error.c_str());
    return kExitUsage;
  }
  const ViewOptions& options = parsed.options;
  if (options.help) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("strova-view %d.%d.%d\n", STROVA_VERSION_MAJOR, STROVA_VERSION_MINOR,
                STROVA_VERSION_PATCH);
    return 0;
  }
  CatchStopSignals();
  Terminal terminal;
  DvrSession session(options, &terminal);
  if (!session.Start()) return gStopRequested ? kExitInterrupted : kExitFailed;
  for (const Command& command : options.commands) {
    if (gStopRequested) return kExitInterrupted;
    bool good = true;
    switch (command.kind) {
      case CommandKind::kChannels:
        good = session.PrintChannels();
        break;
      case CommandKind::kDays:
        good = session.PrintDays();
        break;
      case CommandKind::kRecordings:
        good = session.PrintRecordings(command.day);
        break;
      case CommandKind::kPlay:
        switch (Play(options, command.items, &session, &terminal)) {
          case PlayOutcome::kEnded:
          case PlayOutcome::kQuit:
            break;
          case PlayOutcome::kInterrupted:
            terminal.Message("stopped");
            return kExitInterrupted;
          case PlayOutcome::kFailed:
            good = false;
            break;
        }
        break;
    }
    if (!good) return kExitFailed;
  }
  return gStopRequested ? kExitInterrupted : 0;
}
