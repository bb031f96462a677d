// bench_offline_flood: out-of-band datagrams [13, CODE] toward a program on 127.0.0.1, each from
// a loopback address of its own (127.1.0.0 upward: all of 127/8 is the machine itself), as a
// stranger on the path would send them. Only ever sends to 127.0.0.1, a bounded count at a
// bounded rate.
//
//   bench_offline_flood PORT CODE COUNT [RATE]
//     CODE   14 (connection accepted) or 17 (new incoming connection), or any other inner code
//     COUNT  1 to 1,000,000 datagrams
//     RATE   datagrams per second, 1 to 200,000 (default 20,000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "transport/offline_datagram.h"
#include "transport/peer_guid.h"

namespace {

bool ParseNumber(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// 127.1.0.0 + index: never 127.0.0.1, the target's own address.
in_addr_t SourceAddress(long index) {
  return htonl((127u << 24) | (1u << 16) | static_cast<uint32_t>(index));
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, code = 0, count = 0, rate = 20000;
  if (argc < 4 || argc > 5 || !ParseNumber(argv[1], 1, 65535, &port) ||
      !ParseNumber(argv[2], 11, 255, &code) || !ParseNumber(argv[3], 1, 1000000, &count) ||
      (argc == 5 && !ParseNumber(argv[4], 1, 200000, &rate))) {
    std::fprintf(stderr, "usage: %s PORT CODE COUNT [RATE]  (sends to 127.0.0.1 only)\n", argv[0]);
    return 2;
  }
  strova::transport::PeerGuid guid;
  guid.words[0] = 0x5354524Fu;
  const uint8_t payload[1] = {0};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = std::chrono::steady_clock::now();
  long sent = 0, failed = 0;
  for (long i = 0; i < count; ++i) {
    guid.words[1] = static_cast<uint32_t>(i);
    const auto datagram =
        strova::transport::BuildOfflineMessage(static_cast<uint8_t>(code), guid, payload, 1);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
      ++failed;
      continue;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = SourceAddress(i);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        sendto(s, datagram.Data(), datagram.ByteLength(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(datagram.ByteLength())) {
      ++sent;
    } else {
      ++failed;
    }
    close(s);
    // Paced, so that the target's socket buffer is not what drops them.
    const auto due = start + std::chrono::microseconds((i + 1) * 1000000 / rate);
    std::this_thread::sleep_until(due);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %ld datagrams [13, %ld] in %.1f s (%ld failed)\n", sent, code, seconds, failed);
  return failed == 0 ? 0 : 1;
}
