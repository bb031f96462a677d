// The relay on real sockets: a datagram sent through it with a one-way delay arrives no
// earlier than that delay, both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "udp_relay.h"

namespace {

using strova::faults::PathFaults;
using strova::faults::RelayCounts;
using strova::faults::UdpRelay;
using Clock = std::chrono::steady_clock;

// A blocking UDP socket on a loopback port chosen by the system, closed with the object. The port
// stays 0 if any step of the setup fails, which is what the test checks before using it.
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
  LoopbackSocket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~LoopbackSocket() {
    if (fd >= 0) close(fd);
  }
  bool SendTo(uint16_t to, const char* text) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    const size_t n = std::strlen(text);
    // True only when the whole text was accepted for sending.
    return sendto(fd, text, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(n);
  }
  // The next datagram within 10 s, with the port it came from; empty when none came.
  std::string Receive(uint16_t* from) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return {};
    char buffer[256];
    sockaddr_in a{};
    socklen_t length = sizeof a;
    const ssize_t n =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&a), &length);
    // On failure the caller's port is left as it was, and the empty text fails the comparison in
    // the test.
    if (n <= 0) return {};
    *from = ntohs(a.sin_port);
    return std::string(buffer, static_cast<size_t>(n));
  }
};

// Keeps fractions of a millisecond, so 39.9 is not taken for 40.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(UdpRelay, HoldsEachDatagramForItsOneWayDelay) {
  LoopbackSocket server, client;
  ASSERT_NE(server.port, 0);
  ASSERT_NE(client.port, 0);
  UdpRelay relay(9);
  ASSERT_TRUE(relay.Start(server.port));
  PathFaults toServer, toClient;
  // The two delays differ so that swapped ways would show: the ping could then arrive after 25 ms
  // and fail its check.
  toServer.delayMs = 40;
  toClient.delayMs = 25;
  relay.SetFaults(toServer, toClient);

  // Read before sending, so the measured time covers the whole delay. Only lower bounds are
  // checked, as a busy machine may add any amount on top.
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client.SendTo(relay.port(), "ping"));
  uint16_t from = 0;
  ASSERT_EQ(server.Receive(&from), "ping");
  EXPECT_GE(MsSince(sent), 40.0);
  // The relay does not publish the port it uses towards the server, so the answer goes to the one
  // the ping came from.
  const uint16_t relaySide = from;

  const Clock::time_point answered = Clock::now();
  ASSERT_TRUE(server.SendTo(relaySide, "pong"));
  ASSERT_EQ(client.Receive(&from), "pong");
  EXPECT_GE(MsSince(answered), 25.0);
  // The client must see its answer come from the same port it sent to, as it would from a server.
  EXPECT_EQ(from, relay.port());
  // The whole round trip takes at least both delays, 40 + 25 = 65 ms.
  EXPECT_GE(MsSince(sent), 65.0);

  // The relay's thread has ended after this, so the counts read next are final.
  relay.Stop();
  const RelayCounts up = relay.ToServer(), down = relay.ToClient();
  EXPECT_EQ(up.forwarded, 1u);
  EXPECT_EQ(down.forwarded, 1u);
  // The counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(up.dropped + up.queueFull + down.dropped + down.queueFull, 0u);
}

}  // namespace
