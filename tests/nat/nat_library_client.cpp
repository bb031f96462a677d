// A host program that runs inside a namespace behind a router: it drives the library through
// its C functions (rendezvous server, DVR by lookup name, login, queries) and prints every
// result on stderr, one line each, as "call key=value ...".
//
//   nat_library_client SERVER-ADDRESS SERVER-PORT SECRETS-FILE
//
// The secrets file holds four lines: lookup name, lookup password, user, user password.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVER-ADDRESS SERVER-PORT SECRETS-FILE\n", argv[0]);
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

  start = Clock::now();
  Report("disconnect-nat-server", C_DisconnectNATServer(), start);
  start = Clock::now();
  Report("uninit", C_Strova_Uninit(), start);
  std::fprintf(stderr, "done\n");
  return 0;
}
