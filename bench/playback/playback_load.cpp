// The host side of the playback load benchmark: connects the library to a DVR (on 127.0.0.1
// unless told otherwise), opens one recording on N channels, gives each channel its own
// headless window of the picture's size, plays them all and measures what the library's
// process spends on it.
// Prints one result line (key=value) on stdout; run_load_bench.sh makes the table.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/library_parts.h"
#include "core/library_state.h"
#include "platform/display/display_stand_in.h"
#include "process_cpu.h"
#include "strova.h"

namespace {

namespace p = strova::platform;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: bench_playback_load --port N --recording NAME --size WxH [options]\n"
    "  --host ADDRESS      the DVR's IPv4 address (default 127.0.0.1)\n"
    "  --channels N        channels to play, 1 to 32 (default 1)\n"
    "  --seconds S         length of the measured span (default 10)\n"
    "  --warmup-ms MS      play this long before measuring (default 2000)\n"
    "  --display-mode M    C_Strova_Init's display mode (default 3: DrawDib/GDI)\n"
    "  --screen-bits B     24 or 32 (default 24)\n"
    "  --user NAME --password TEXT   DVR login (default admin 1234)\n"
    "  --dvr-pid PID       also report that process's CPU time\n"
    "  --setting NAME=VALUE  C_Strova_SetSetting before C_Strova_Init (repeatable)\n";

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string recording;
  int32_t width = 0, height = 0;
  int channels = 1;
  double seconds = 10.0;
  int warmupMs = 2000;
  int displayMode = 3;
  int screenBits = 24;
  std::string user = "admin", password = "1234";
  long dvrPid = 0;
  std::vector<std::pair<std::string, std::string>> settings;
};

int Fail(const char* message) {
  std::fprintf(stderr, "bench_playback_load: %s\n", message);
  return 1;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--port") {
      o->port = static_cast<uint16_t>(std::atoi(value));
    } else if (arg == "--host") {
      o->host = value;
    } else if (arg == "--recording") {
      o->recording = value;
    } else if (arg == "--size") {
      if (std::sscanf(value, "%dx%d", &o->width, &o->height) != 2) return false;
    } else if (arg == "--channels") {
      o->channels = std::atoi(value);
    } else if (arg == "--seconds") {
      o->seconds = std::atof(value);
    } else if (arg == "--warmup-ms") {
      o->warmupMs = std::atoi(value);
    } else if (arg == "--display-mode") {
      o->displayMode = std::atoi(value);
    } else if (arg == "--screen-bits") {
      o->screenBits = std::atoi(value);
    } else if (arg == "--user") {
      o->user = value;
    } else if (arg == "--password") {
      o->password = value;
    } else if (arg == "--dvr-pid") {
      o->dvrPid = std::atol(value);
    } else if (arg == "--setting") {
      const std::string setting = value;
      const size_t equals = setting.find('=');
      if (equals == std::string::npos || equals == 0) return false;
      o->settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    } else {
      return false;
    }
  }
  return o->port != 0 && !o->recording.empty() && o->width >= 16 && o->height >= 16 &&
         o->channels >= 1 && o->channels <= 32 && o->seconds > 0 &&
         (o->screenBits == 24 || o->screenBits == 32);
}

// Nanoseconds on a processor and nanoseconds ready but waiting for one, from the
// scheduler's own account (finer than the tick count).
struct ThreadTimes {
  uint64_t runNs = 0, waitNs = 0;
};
ThreadTimes ThreadCpuNs(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  ThreadTimes t;
  in >> t.runNs >> t.waitNs;
  return t;
}

double OtherProcessCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  const char* cursor = text.c_str() + close + 2;
  unsigned long long utime = 0, stime = 0;
  int field = 3;
  while (*cursor != '\0' && field < 14) {
    if (*cursor++ == ' ') ++field;
  }
  if (std::sscanf(cursor, "%llu %llu", &utime, &stime) != 2) return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.push_back(std::atol(entry->d_name));
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct ChannelWindow {
  p::HWND window = nullptr;
  int32_t probeX = 0, probeY = 0;  // screen position of the window's centre
  uint32_t blank = 0;              // the probe pixel before any picture
  double firstPictureMs = -1;
};

// UDP datagrams sent in this network namespace so far (/proc/net/snmp). In a namespace of
// its own with only this process and the DVR, that is every datagram of both.
uint64_t NamespaceUdpDatagramsSent() {
  std::ifstream in("/proc/self/net/snmp");
  std::string header, values;
  while (std::getline(in, header)) {
    if (header.rfind("Udp: ", 0) == 0 && std::getline(in, values)) break;
  }
  std::istringstream names(header), numbers(values);
  std::string name, number;
  while (names >> name && numbers >> number) {
    if (name == "OutDatagrams") return std::strtoull(number.c_str(), nullptr, 10);
  }
  return 0;
}

struct Sample {
  Clock::time_point when;
  uint64_t udpSent = 0;
  double processCpu = 0;
  std::vector<ThreadTimes> threadNs;
  double dvrCpu = 0;
  std::vector<uint64_t> frameNumbers;
  std::vector<int> queued;
  uint64_t decoded = 0, drawn = 0;
};

Sample TakeSample(const Options& o, const std::vector<long>& libraryThreads) {
  auto& library = strova::core::Library();
  Sample s;
  s.when = Clock::now();
  s.processCpu = ProcessCpuSeconds();
  for (long tid : libraryThreads) s.threadNs.push_back(ThreadCpuNs(tid));
  if (o.dvrPid != 0) s.dvrCpu = OtherProcessCpuSeconds(o.dvrPid);
  for (int c = 0; c < o.channels; ++c) {
    auto& channel = *library.channels[static_cast<size_t>(c)];
    s.frameNumbers.push_back(channel.currentFrameNumber.load());
    s.queued.push_back(channel.buffers.QueuedCount());
  }
  s.decoded = library.parts->decodeLoop->DecodedFrames();
  s.drawn = library.parts->decodeLoop->DrawnPictures();
  s.udpSent = NamespaceUdpDatagramsSent();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // A grid of windows that do not overlap, so each window's probe pixel is its own.
  const int columns = std::min(o.channels, 8);
  const int rows = (o.channels + columns - 1) / columns;
  p::DisplayConfig display;
  display.width = std::max(640, columns * o.width);
  display.height = std::max(480, rows * o.height);
  display.format = o.screenBits == 24 ? p::ScreenFormat::kBgr24 : p::ScreenFormat::kBgrx32;
  p::ResetDisplay(display);

  for (const auto& [name, value] : o.settings) {
    if (C_Strova_SetSetting(name.c_str(), value.c_str()) != 1) {
      std::fprintf(stderr, "bench_playback_load: the setting %s=%s is refused\n", name.c_str(),
                   value.c_str());
      return 1;
    }
  }
  const std::vector<long> before = ThreadIds();
  if (C_Strova_Init(0, o.displayMode) != 1) return Fail("C_Strova_Init failed");
  std::vector<long> libraryThreads;
  for (long tid : ThreadIds()) {
    if (std::find(before.begin(), before.end(), tid) == before.end()) libraryThreads.push_back(tid);
  }
  if (C_ConnectUser2(o.host.c_str(), o.port) != 1) return Fail("no connection to the DVR");
  std::vector<char> user(o.user.begin(), o.user.end()), password(o.password.begin(), o.password.end());
  user.push_back('\0');
  password.push_back('\0');
  if (C_LoginDVRServer(user.data(), password.data()) != 1) return Fail("login refused");
  if (C_Strova_GetTotalChannels() < o.channels) return Fail("the DVR has fewer channels");

  std::vector<ChannelWindow> windows(static_cast<size_t>(o.channels));
  for (int c = 0; c < o.channels; ++c) {
    ChannelWindow& w = windows[static_cast<size_t>(c)];
    const int32_t x = (c % columns) * o.width, y = (c / columns) * o.height;
    w.window = p::CreateStandInWindow(x, y, o.width, o.height);
    if (w.window == nullptr) return Fail("no window");
    p::PaintWindow(w.window, 0x00030201);
    w.probeX = x + o.width / 2;
    w.probeY = y + o.height / 2;
    w.blank = p::ReadScreenPixel(w.probeX, w.probeY);
    if (C_Strova_OpenFile(c, o.recording.c_str()) != 1) return Fail("open refused");
    if (C_Strova_SetWnd(c, reinterpret_cast<HWND>(w.window), nullptr) != 1) {
      return Fail("no window binding");
    }
  }
  const int renderKind = C_Strova_GetPreviewMode();

  const Clock::time_point start = Clock::now();
  for (int c = 0; c < o.channels; ++c) C_Strova_Start(c);
  auto& library = strova::core::Library();
  // The first picture of all: the decode loop's own count. Each channel's: its probe pixel.
  double firstPictureMs = -1, firstFrameMs = -1;
  const Clock::time_point warmupEnd = start + std::chrono::milliseconds(o.warmupMs);
  int showing = 0;
  // Marks the windows that show their first picture now.
  auto watchWindows = [&](double sinceStart) {
    for (ChannelWindow& w : windows) {
      if (w.firstPictureMs < 0 && p::ReadScreenPixel(w.probeX, w.probeY) != w.blank) {
        w.firstPictureMs = sinceStart;
        ++showing;
        // The count goes up only after the draw returns; the pixel may be seen first.
        if (firstPictureMs < 0) firstPictureMs = sinceStart;
      }
    }
  };
  while (Clock::now() < warmupEnd) {
    const double sinceStart =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (firstFrameMs < 0 && library.channels[0]->currentFrameNumber.load() > 0) {
      firstFrameMs = sinceStart;
    }
    if (firstPictureMs < 0 && library.parts->decodeLoop->DrawnPictures() > 0) {
      firstPictureMs = sinceStart;
    }
    if (showing < o.channels) watchWindows(sinceStart);
    std::this_thread::sleep_for(std::chrono::microseconds(showing < o.channels ? 200 : 10000));
  }

  const Sample a = TakeSample(o, libraryThreads);
  const uint64_t lateBefore = library.parts->decodeLoop->LateFrames();
  const Clock::time_point spanEnd =
      a.when + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // On a slow path some windows are still blank: keep looking for them, less often.
  while (showing < o.channels && Clock::now() < spanEnd) {
    watchWindows(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_until(spanEnd);
  const Sample b = TakeSample(o, libraryThreads);
  const size_t threadsPlaying = ThreadIds().size();
  // The decode threads that had channels at the end of the span, and the frames taken late
  // in it (both only when the count follows the load; otherwise all threads, and 0).
  const int activeDecodeThreads = library.parts->decodeLoop->ActiveThreads();
  const uint64_t lateFrames = library.parts->decodeLoop->LateFrames() - lateBefore;
  const double span = std::chrono::duration<double>(b.when - a.when).count();

  // Frames the DVR completed for a channel in the span, less those still waiting in its queue:
  // what the channel took for decoding.
  uint64_t sent = 0;
  double minFps = 1e9, maxFps = 0;
  for (int c = 0; c < o.channels; ++c) {
    const uint64_t arrived = b.frameNumbers[c] - a.frameNumbers[c];
    const int64_t channelTaken = int64_t(arrived) - (b.queued[c] - a.queued[c]);
    sent += arrived;
    minFps = std::min(minFps, double(channelTaken) / span);
    maxFps = std::max(maxFps, double(channelTaken) / span);
  }
  const uint64_t decoded = b.decoded - a.decoded;
  const uint64_t drawn = b.drawn - a.drawn;

  // Dropped over the whole run, counted when nothing moves any more: stopped channels are
  // neither asked for frames nor decoded, so once the frames on order have come in, every
  // frame the DVR completed was decoded, is still queued, or was dropped. (Frame numbers
  // run from 1 without gaps, so a channel's number is the count of its completed frames.)
  for (int c = 0; c < o.channels; ++c) C_Strova_Stop(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t completedAll = 0, queuedAll = 0;
  for (int c = 0; c < o.channels; ++c) {
    auto& channel = *library.channels[static_cast<size_t>(c)];
    completedAll += channel.currentFrameNumber.load();
    queuedAll += static_cast<uint64_t>(channel.buffers.QueuedCount());
  }
  const uint64_t decodedAll = library.parts->decodeLoop->DecodedFrames();
  const uint64_t drawnAll = library.parts->decodeLoop->DrawnPictures();
  const int64_t dropped = int64_t(completedAll) - int64_t(decodedAll) - int64_t(queuedAll);
  double lastFirstPicture = 0;
  int shown = 0;
  for (const ChannelWindow& w : windows) {
    if (w.firstPictureMs >= 0) ++shown;
    lastFirstPicture = std::max(lastFirstPicture, w.firstPictureMs);
  }
  const double cpuPercent = 100.0 * (b.processCpu - a.processCpu) / span;
  std::string threads;
  // Created by Init in this order: the transport's event thread, the network worker, then
  // the decode thread or threads. cpu_decode and wait_decode add up all decode threads;
  // with more than one, each is also given as cpu_decodeN.
  const char* names[] = {"transport", "worker"};
  const size_t decodeThreads = libraryThreads.size() > 2 ? libraryThreads.size() - 2 : 0;
  double decodePercent = 0, decodeWaiting = 0;
  auto add = [&threads](const std::string& name, double percent, double waiting) {
    char text[96];
    std::snprintf(text, sizeof text, " cpu_%s=%.1f wait_%s=%.1f", name.c_str(), percent,
                  name.c_str(), waiting);
    threads += text;
  };
  for (size_t i = 0; i < libraryThreads.size(); ++i) {
    const double percent = 100.0 * double(b.threadNs[i].runNs - a.threadNs[i].runNs) / 1e9 / span;
    const double waiting =
        100.0 * double(b.threadNs[i].waitNs - a.threadNs[i].waitNs) / 1e9 / span;
    if (i < 2) {
      add(names[i], percent, waiting);
      continue;
    }
    decodePercent += percent;
    decodeWaiting += waiting;
    if (decodeThreads > 1) add("decode" + std::to_string(i - 1), percent, waiting);
  }
  if (decodeThreads > 0) add("decode", decodePercent, decodeWaiting);
  std::printf(
      "channels=%d size=%dx%d preview_mode=%d span_s=%.2f fps_per_channel=%.2f "
      "fps_min=%.2f fps_max=%.2f sent=%" PRIu64 " decoded=%" PRIu64 " drawn=%" PRIu64
      " dropped=%" PRId64 " run_completed=%" PRIu64 " run_drawn=%" PRIu64
      " cpu=%.1f cpu_s=%.4f threads=%zu udp_datagrams_per_s=%.0f%s dvr_cpu=%.1f first_frame_ms=%.1f first_picture_ms=%.1f "
      "all_showing_ms=%.1f showing=%d active_decode_threads=%d late_frames=%" PRIu64 "\n",
      o.channels, o.width, o.height, renderKind, span, double(drawn) / span / o.channels, minFps,
      maxFps, sent, decoded, drawn, dropped, completedAll, drawnAll, cpuPercent,
      b.processCpu - a.processCpu, threadsPlaying, double(b.udpSent - a.udpSent) / span,
      threads.c_str(),
      o.dvrPid != 0 ? 100.0 * (b.dvrCpu - a.dvrCpu) / span : 0.0, firstFrameMs, firstPictureMs,
      shown == o.channels ? lastFirstPicture : -1.0, shown, activeDecodeThreads, lateFrames);
  std::fflush(stdout);

  C_Strova_Uninit();
  for (ChannelWindow& w : windows) p::DestroyStandInWindow(w.window);
  return 0;
}
