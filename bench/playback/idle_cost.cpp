// What the library costs while it has nothing to do: a host that only called C_Strova_Init,
// or one also connected and logged in to a DVR (C_ConnectUser2 + C_LoginDVRServer) with no
// channel playing. After a settling second it measures, over the span, the process's
// processor time (getrusage) and the threads' context switches (/proc/self/task/*/status,
// less the measuring thread's own), in all and per thread.
//
// The library does not name its threads; those that C_Strova_Init starts are labelled by
// the order it starts them in (the transport's event thread, the network worker, then the
// decode threads), which tid order follows, unless a thread has a name of its own. Each
// one's waiting system call is shown too, which tells the loops apart.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_stand_in.h"
#include "process_cpu.h"
#include "strova.h"
#include "thread_census.h"

namespace {

namespace p = strova::platform;
using Clock = std::chrono::steady_clock;

constexpr double kCpuGoalPercent = 0.1;
constexpr double kWakeupGoalPerSecond = 50.0;

constexpr const char* kUsage =
    "Usage: bench_idle --state init|login [options]\n"
    "  --port N            the DVR's port (login state)\n"
    "  --host ADDRESS      the DVR's IPv4 address (default 127.0.0.1)\n"
    "  --user NAME --password TEXT   DVR login (default admin 1234)\n"
    "  --seconds S         measured span (default 20)\n"
    "  --settle-ms MS      wait before measuring (default 1000)\n"
    "  --display-mode M    C_Strova_Init's display mode (default 3: DrawDib/GDI)\n"
    "  --format table|line a table with the goals (default), or key=value lines\n";

struct Options {
  bool login = false;
  bool stateGiven = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user = "admin", password = "1234";
  double seconds = 20.0;
  int settleMs = 1000;
  int displayMode = 3;
  bool table = true;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--state") {
      if (value != "init" && value != "login") return false;
      o->login = value == "login";
      o->stateGiven = true;
    } else if (arg == "--port") {
      o->port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--host") {
      o->host = value;
    } else if (arg == "--user") {
      o->user = value;
    } else if (arg == "--password") {
      o->password = value;
    } else if (arg == "--seconds") {
      o->seconds = std::atof(value.c_str());
    } else if (arg == "--settle-ms") {
      o->settleMs = std::atoi(value.c_str());
    } else if (arg == "--display-mode") {
      o->displayMode = std::atoi(value.c_str());
    } else if (arg == "--format") {
      if (value != "table" && value != "line") return false;
      o->table = value == "table";
    } else {
      return false;
    }
  }
  return o->stateGiven && (!o->login || o->port != 0) && o->seconds > 0 && o->seconds <= 3600 &&
         o->settleMs >= 0;
}

struct Labelled {
  long tid;
  std::string label;
};

// The library's threads named by their order of creation, or by their own name: Init starts
// the transport's event thread, then the network worker, then the decode thread or threads.
std::vector<Labelled> LabelThreads(const std::vector<long>& beforeInit,
                                   const std::vector<long>& afterInit,
                                   const std::vector<long>& afterLogin,
                                   const std::string& programName) {
  static const char* const kInitOrder[] = {"transport", "worker"};
  std::vector<Labelled> labels;
  size_t started = 0, later = 0;
  for (long tid : afterLogin) {
    const std::string own = ReadThread(tid).name;
    const bool named = !own.empty() && own != programName;
    std::string label;
    if (tid == getpid()) {
      label = "measuring";
    } else if (std::find(beforeInit.begin(), beforeInit.end(), tid) != beforeInit.end()) {
      label = "host";
    } else if (std::find(afterInit.begin(), afterInit.end(), tid) != afterInit.end()) {
      label = named         ? own
              : started < 2 ? kInitOrder[started]
                            : "decode-" + std::to_string(started - 1);
      ++started;
    } else {
      label = named ? own : "login-" + std::to_string(++later);
    }
    labels.push_back({tid, label});
  }
  return labels;
}

// Context switches of every thread the process had, ended ones too.
uint64_t ProcessSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_nvcsw) + uint64_t(usage.ru_nivcsw);
}

double Percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

const char* Met(bool met) { return met ? "yes" : "no"; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string programName = ReadThread(getpid()).name;
  p::DisplayConfig display;
  display.width = 640;
  display.height = 480;
  display.format = p::ScreenFormat::kBgr24;
  p::ResetDisplay(display);

  const std::vector<long> beforeInit = ThreadIds();
  if (C_Strova_Init(0, o.displayMode) != 1) {
    std::fputs("bench_idle: C_Strova_Init failed\n", stderr);
    return 1;
  }
  const std::vector<long> afterInit = ThreadIds();
  if (o.login) {
    std::vector<char> user(o.user.begin(), o.user.end());
    std::vector<char> password(o.password.begin(), o.password.end());
    user.push_back('\0');
    password.push_back('\0');
    if (C_ConnectUser2(o.host.c_str(), o.port) != 1 ||
        C_LoginDVRServer(user.data(), password.data()) != 1) {
      std::fputs("bench_idle: no connection to or login at the DVR\n", stderr);
      C_Strova_Uninit();
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));
  const std::vector<Labelled> labels =
      LabelThreads(beforeInit, afterInit, ThreadIds(), programName);

  const std::vector<ThreadRecord> before = TakeThreadCensus();
  const uint64_t switchesBefore = ProcessSwitches();
  const double cpuBefore = ProcessCpuSeconds();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const double cpuAfter = ProcessCpuSeconds();
  const uint64_t switchesAfter = ProcessSwitches();
  const Clock::time_point end = Clock::now();
  const std::vector<ThreadRecord> after = TakeThreadCensus();
  const double span = std::chrono::duration<double>(end - start).count();

  struct Row {
    std::string label;
    long tid;
    double cpuPercent, wakeups;
    std::string waitsIn;
  };
  std::vector<Row> rows;
  double wakeups = 0, measuringWakeups = 0;
  for (const ThreadRecord& a : after) {
    // A thread started in the span counts from zero.
    ThreadRecord b;
    for (const ThreadRecord& r : before) {
      if (r.tid == a.tid) b = r;
    }
    std::string label = "new-" + std::to_string(a.tid);
    for (const Labelled& l : labels) {
      if (l.tid == a.tid) label = l.label;
    }
    const double perSecond = double(a.switches - b.switches) / span;
    if (a.tid == getpid()) {
      measuringWakeups = perSecond;
    } else {
      wakeups += perSecond;
    }
    // The measuring thread is found reading /proc, which tells nothing.
    rows.push_back({label, a.tid, Percent(double(a.runNs - b.runNs) / 1e9, span), perSecond,
                    a.tid == getpid() ? "-" : SyscallName(a.syscall)});
  }
  const double cpuPercent = Percent(cpuAfter - cpuBefore, span);
  const char* state = o.login ? "login" : "init";
  const bool cpuMet = cpuPercent <= kCpuGoalPercent;
  // A thread that came and went in the span is missing from /proc by its end, not from
  // getrusage; the larger figure counts.
  const double allWakeups =
      std::max(0.0, double(switchesAfter - switchesBefore) / span - measuringWakeups);
  const bool wakeupsMet = std::max(wakeups, allWakeups) <= kWakeupGoalPerSecond;

  if (o.table) {
    std::printf(
        "# %s, %.1f s measured after %d ms settling; goals: cpu <= %.1f %% of one "
        "processor, <= %.0f thread wake-ups per second (less the measuring thread's)\n",
        o.login ? "logged in to a DVR, no channel playing" : "after C_Strova_Init only", span,
        o.settleMs, kCpuGoalPercent, kWakeupGoalPerSecond);
    std::printf("%-24s %8s %7s %4s %10s %7s %4s  %s\n", "thread", "cpu%", "goal", "met",
                "wakeups/s", "goal", "met", "waits in");
    std::printf("%-24s %8.3f %7.1f %4s %10.1f %7.0f %4s\n", "process", cpuPercent, kCpuGoalPercent,
                Met(cpuMet), wakeups, kWakeupGoalPerSecond, Met(wakeupsMet));
    std::printf("%-24s %8s %7s %4s %10.1f\n", "  with ended threads", "", "", "", allWakeups);
    for (const Row& r : rows) {
      const std::string name = r.label + " " + std::to_string(r.tid);
      std::printf("  %-22s %8.3f %7s %4s %10.1f %7s %4s  %s\n", name.c_str(), r.cpuPercent, "", "",
                  r.wakeups, "", "", r.waitsIn.c_str());
    }
  } else {
    std::printf(
        "state=%s span_s=%.2f cpu=%.4f wakeups=%.1f wakeups_with_ended=%.1f "
        "measuring_wakeups=%.1f threads=%zu cpu_met=%s wakeups_met=%s\n",
        state, span, cpuPercent, wakeups, allWakeups, measuringWakeups, rows.size(), Met(cpuMet),
        Met(wakeupsMet));
    for (const Row& r : rows) {
      std::printf("thread state=%s label=%s tid=%ld cpu=%.4f wakeups=%.1f waits_in=%s\n", state,
                  r.label.c_str(), r.tid, r.cpuPercent, r.wakeups, r.waitsIn.c_str());
    }
  }
  std::fflush(stdout);
  C_Strova_Uninit();
  return 0;
}
