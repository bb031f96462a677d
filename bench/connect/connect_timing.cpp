// How long the library takes from the start of a connect to a DVR to its login, through the
// C functions, a number of tries in a row (each with its own Init and Uninit):
//
//   bench_connect_timing lookup SERVER-HOST SERVER-PORT TRIES   C_ConnectNATServer, then
//                                          timed: C_ConnectUser1 ("shop") and the login
//   bench_connect_timing direct DVR-HOST DVR-PORT TRIES        timed: C_ConnectUser2 and the
//                                          login
//
// The DVR is strova-dvrsim with lookup name "shop", password "shop-pw" and user admin/1234.
// The router search goes to 127.0.0.1:9, where nobody answers: the search runs its whole
// course beside the connect. Prints one line per try and a closing line with the median and
// the largest time, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "strova.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "lookup") != 0 && std::strcmp(argv[1], "direct") != 0)) {
    std::fprintf(stderr, "usage: %s lookup|direct HOST PORT TRIES\n", argv[0]);
    return 2;
  }
  const bool lookup = std::strcmp(argv[1], "lookup") == 0;
  const std::string host = argv[2];
  const std::string port = argv[3];
  const int tries = std::atoi(argv[4]);
  if (tries < 1 || tries > 1000) return 2;
  // Only for the lookup: a DVR at the server's address and port would be taken for it.
  const bool configured =
      (!lookup || (C_Strova_SetSetting("server.address.0", host.c_str()) == 1 &&
                   C_Strova_SetSetting("server.address.1", host.c_str()) == 1 &&
                   C_Strova_SetSetting("server.port", port.c_str()) == 1)) &&
      C_Strova_SetSetting("ssdp.destination.0", "127.0.0.1:9") == 1 &&
      C_Strova_SetSetting("ssdp.destination.1", "127.0.0.1:9") == 1;
  if (!configured) {
    std::fprintf(stderr, "settings refused\n");
    return 2;
  }
  std::vector<double> times;
  for (int t = 0; t < tries; ++t) {
    if (C_Strova_Init(0, 1) != 1) {
      std::fprintf(stderr, "try %d: Init failed\n", t + 1);
      return 1;
    }
    if (lookup && C_ConnectNATServer() != 1) {
      std::fprintf(stderr, "try %d: no server connection\n", t + 1);
      C_Strova_Uninit();
      return 1;
    }
    char name[] = "shop";
    char password[] = "shop-pw";
    char user[] = "admin";
    char userPassword[] = "1234";
    const auto start = Clock::now();
    const strova_u32 connected =
        lookup ? C_ConnectUser1(name, password)
               : C_ConnectUser2(host.c_str(), static_cast<strova_u32>(std::atoi(port.c_str())));
    const strova_u32 loggedIn = connected == 1 ? C_LoginDVRServer(user, userPassword) : 0;
    const double ms = MillisecondsSince(start);
    std::printf("try %d: %s %.1f ms%s\n", t + 1, lookup ? "lookup to logged in" : "connect and login",
                ms, loggedIn == 1 ? "" : " (FAILED)");
    std::fflush(stdout);
    C_Strova_Uninit();
    if (loggedIn != 1) return 1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("%s: %zu tries, median %.1f ms, max %.1f ms\n", argv[1], n, median, times.back());
  return 0;
}
