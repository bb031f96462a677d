// A host program that runs inside a namespace behind a router: it drives the library through
// its C functions (rendezvous server, DVR by lookup name, login, queries) and prints every
// result on stderr, one line each, as "call key=value ...".
//
//   nat_library_client SERVER-ADDRESS SERVER-PORT SECRETS-FILE [CHANNELS RECORDING]
//
// The secrets file holds four lines: lookup name, lookup password, user, user password. With
// CHANNELS and RECORDING it then plays the recording on that many channels to its end and
// prints the frame rate each channel kept.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_stand_in.h"
#include "platform/display/window_messages.h"
#include "strova.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void Report(const char* call, long long result, Clock::time_point start) {
  std::fprintf(stderr, "%s result=%lld ms=%lld error=%d\n", call, result, MillisecondsSince(start),
               C_GetNetLocalPort());
  std::fflush(stderr);
}

// Plays `recording` on channels 0 to channels-1 to its end. A channel's rate is its frames
// over the time from its first frame's arrival to its end message, which the library posts
// only once the last frame has been shown: every stall on the way lowers it.
void PlayToTheEnd(int channels, const std::string& recording) {
  namespace p = strova::platform;
  constexpr uint32_t kEndMessage = 0x8001;  // WM_APP + 1
  const Clock::time_point start = Clock::now();
  p::HWND window = p::CreateStandInWindow(0, 0, 352, 288);
  bool opened = window != nullptr;
  for (int c = 0; c < channels && opened; ++c) {
    opened = C_Strova_OpenFile(c, recording.c_str()) == 1 &&
             C_Strova_SetFileEndMsg(c, reinterpret_cast<HWND>(window), kEndMessage) == 1;
  }
  const int frames = opened ? static_cast<int>(C_Strova_GetTotalFrames(0)) : 0;
  if (!opened || frames < 20) {
    Report("play", 0, start);
    return;
  }
  for (int c = 0; c < channels; ++c) C_Strova_Start(c);
  std::vector<Clock::time_point> first(static_cast<size_t>(channels)),
      end(static_cast<size_t>(channels));
  std::vector<bool> begun(static_cast<size_t>(channels)), ended(static_cast<size_t>(channels));
  // Twice the recording's own length and 10 s: a stalled channel ends the wait, not the test.
  const Clock::time_point limit = start + std::chrono::milliseconds(frames * 80 + 10'000);
  int endedCount = 0;
  while (endedCount < channels && Clock::now() < limit) {
    for (int c = 0; c < channels; ++c) {
      const auto i = static_cast<size_t>(c);
      if (!begun[i] && C_Strova_GetPlayedFrames(c) >= 1) {
        begun[i] = true;
        first[i] = Clock::now();
      }
    }
    p::WindowMessage message;
    while (p::TakeWindowMessage(window, &message)) {
      const auto i = static_cast<size_t>(message.wParam);
      if (message.message == kEndMessage && i < ended.size() && !ended[i]) {
        ended[i] = true;
        end[i] = Clock::now();
        ++endedCount;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double lowest = 1e9, highest = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    const double seconds =
        begun[i] && ended[i] ? std::chrono::duration<double>(end[i] - first[i]).count() : 0;
    const double fps = seconds > 0 ? frames / seconds : 0;
    lowest = std::min(lowest, fps);
    highest = std::max(highest, fps);
  }
  std::fprintf(stderr,
               "play result=%d ms=%lld channels=%d frames=%d ended=%d min-fps=%.2f max-fps=%.2f\n",
               endedCount == channels ? 1 : 0, MillisecondsSince(start), channels, frames,
               endedCount, lowest, highest);
  std::fflush(stderr);
  for (int c = 0; c < channels; ++c) C_Strova_Stop(c);
  p::DestroyStandInWindow(window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s SERVER-ADDRESS SERVER-PORT SECRETS-FILE [CHANNELS RECORDING]\n",
                 argv[0]);
    return 2;
  }
  std::ifstream secrets(argv[3]);
  std::string lookupName, lookupPassword, user, userPassword;
  if (!std::getline(secrets, lookupName) || !std::getline(secrets, lookupPassword) ||
      !std::getline(secrets, user) || !std::getline(secrets, userPassword)) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 2;
  }
  // The router search stays inside this namespace and finds nobody.
  const bool configured = C_Strova_SetSetting("server.address.0", argv[1]) == 1 &&
                          C_Strova_SetSetting("server.address.1", argv[1]) == 1 &&
                          C_Strova_SetSetting("server.port", argv[2]) == 1 &&
                          C_Strova_SetSetting("ssdp.destination.0", "127.0.0.1:9") == 1 &&
                          C_Strova_SetSetting("ssdp.destination.1", "127.0.0.1:9") == 1;
  if (!configured) {
    std::fprintf(stderr, "settings refused\n");
    return 2;
  }

  auto start = Clock::now();
  Report("init", C_Strova_Init(0, 1), start);
  start = Clock::now();
  Report("connect-nat-server", C_ConnectNATServer(), start);
  start = Clock::now();
  Report("connect-user1", C_ConnectUser1(lookupName.data(), lookupPassword.data()), start);
  std::fprintf(stderr, "relayed value=%u\n", C_IsDVRConnectionRelayed());
  start = Clock::now();
  Report("login", C_LoginDVRServer(user.data(), userPassword.data()), start);
  start = Clock::now();
  Report("channels", C_Strova_GetTotalChannels(), start);

  strova_u32 days[8] = {};
  start = Clock::now();
  const int dayCount = C_Strova_GetAllcapDays(days, 8);
  Report("days", dayCount, start);
  if (dayCount > 0) std::fprintf(stderr, "first-day value=%u\n", days[0]);

  strova_u8 entries[13 * 8] = {};
  start = Clock::now();
  const int entryCount = C_Strova_GetAllcaps(2010, 8, 17, entries, 8);
  Report("recordings", entryCount, start);
  if (entryCount > 0) {
    std::fprintf(stderr, "first-recording disk=%d channel=%d type=%d\n", entries[0], entries[1],
                 entries[2]);
  }

  if (argc == 6) PlayToTheEnd(std::atoi(argv[4]), argv[5]);

  start = Clock::now();
  Report("disconnect-nat-server", C_DisconnectNATServer(), start);
  start = Clock::now();
  Report("uninit", C_Strova_Uninit(), start);
  std::fprintf(stderr, "done\n");
  return 0;
}
