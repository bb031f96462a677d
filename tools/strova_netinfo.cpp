// strova-netinfo: what the library would announce of this machine, and whether a UDP port
// is free for it. A small first check that the library and its socket layer work here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "strova.h"
#include "upnp/socket_helpers.h"

namespace {

constexpr const char* kUsage =
    "Usage: strova-netinfo [--port N]\n"
    "Lists the IPv4 addresses that the library gives to peers and checks that it can bind\n"
    "UDP port N. Sends nothing.\n"
    "\n"
    "  --port N      the UDP port to try, 0 to 65535 (default 0: a port of the system's choice)\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit status: 0 the port is free, 1 it cannot be bound, 2 a bad option.\n";

// Returns the exit status for a bad option, so main can report and leave in one return statement.
int Fail(const char* message, const char* what) {
  std::fprintf(stderr, "strova-netinfo: %s%s\nTry 'strova-netinfo --help'.\n", message, what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    // Arguments are taken from left to right, so a bad option ahead of --help still ends in an
    // error.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      // No digits leaves end at the start, and trailing text as in "80x" leaves it before the
      // terminator. A number too big for long comes back as the limit of long, which the range
      // test rejects.
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        return Fail("bad port: ", argv[i]);
      }
      continue;
    }
    // Reached only when --port is the last word, because the block above continues or returns
    // whenever a value follows.
    if (std::strcmp(argv[i], "--port") == 0) return Fail("missing value for ", argv[i]);
    return Fail("unknown option: ", argv[i]);
  }
  std::printf("strova %d.%d.%d\n", STROVA_VERSION_MAJOR, STROVA_VERSION_MINOR,
              STROVA_VERSION_PATCH);
  // Zeroed first, so a field that LocalAddresses leaves alone reads as empty and is skipped below.
  char fields[strova::upnp::kLocalAddressCount][strova::upnp::kAddressTextBytes] = {};
  strova::upnp::LocalAddresses(fields);
  std::printf("local IPv4 addresses:");
  for (const auto& field : fields) {
    if (field[0] != '\0') std::printf(" %s", field);
  }
  std::printf("\n");
  // The range check above makes the cast lossless.
  const strova::upnp::SocketHandle s =
      strova::upnp::CreateUdpSocket(static_cast<uint16_t>(port), "");
  if (s == strova::upnp::kInvalidSocket) {
    std::fprintf(stderr, "strova-netinfo: cannot bind UDP port %ld (in use, or not allowed)\n",
                 port);
    return 1;
  }
  // Asks the socket for its port instead of printing the option, since with port 0 the system has
  // picked the number.
  std::printf("UDP port %u is free for the library\n", strova::upnp::BoundPort(s));
  strova::upnp::CloseSocket(s);
  return 0;
}
