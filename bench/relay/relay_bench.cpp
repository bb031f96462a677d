// bench_relay: the relay service on 127.0.0.1, its thread pinned to one processor.
//
//   bench_relay throughput [SECONDS]   1,200-byte datagrams one way through a pair, at rising
//                                      rates for SECONDS each (default 1): the highest rate
//                                      that arrives whole, and what an unpaced sender gets
//   bench_relay latency [COUNT]        ping-pong between two sockets, directly and through
//                                      the relay, COUNT round trips each (default 20,000)
//   A third argument sets the relay's spin_us (default 0).
//
// The relay thread runs on the first processor the process may use, the sender (or pinger) on
// the second, the receiver (or echo) on the third. Sends only to 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/monotonic_clock.h"
#include "dvr/punch_messages.h"
#include "peers/relay_service.h"
#include "transport/offline_datagram.h"

namespace {

using Clock = std::chrono::steady_clock;
using strova::peers::RelayOpenResult;
using strova::peers::RelayPairRequest;
using strova::peers::RelayService;
using strova::peers::RelayServiceOptions;
using strova::peers::WireAddress;
using strova::peers::WireGuid;

// This size also turns datagram counts into rates. Only these payload bytes count, not the IP and
// UDP headers.
constexpr size_t kDatagramBytes = 1200;
// Already in network byte order, so it goes into s_addr and the relay request without another
// conversion.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The processors this process may run on, in ascending order. Callers use entries 0, 1 and 2 for
// relay, sender and receiver. A failed query gives an empty list, which main rejects as too short.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// Pins the calling thread. Threads it starts afterwards inherit the mask, so each helper thread
// below pins itself again.
void PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Binds to port 0, so the kernel picks a free port, and getsockname reads back which one. The
// caller owns the descriptor.
int LoopbackSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for 4 MiB each way so that short bursts wait in the socket instead of being dropped; the
  // kernel may grant less.
  const int buffer = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return fd;
}

sockaddr_in To(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  a.sin_port = htons(port);
  return a;
}

// False on a timeout or an error. An error state on the socket also makes poll return 1, so
// callers still read with MSG_DONTWAIT.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1;
}

// Empties the socket without blocking: recv returns -1 once nothing is queued.
void Drain(int fd) {
  uint8_t buffer[2048];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// Builds the offline message by which one side makes itself known. The guid words count up from
// the seed, 0x100 giving 0x100 to 0x103, and must equal the WireGuid in the relay request.
std::vector<uint8_t> Probe(uint32_t seed, uint32_t attempt) {
  const auto probe = strova::dvr::BuildPunchProbe({0, attempt, 0});
  const auto data = probe->OfflineData();
  strova::transport::PeerGuid guid;
  for (uint32_t i = 0; i < 4; ++i) guid.words[i] = seed + i;
  const auto packet = strova::transport::BuildOfflineMessage(probe->bytes[0], guid, data.data(),
                                                             static_cast<uint32_t>(data.size()));
  return {packet.Data(), packet.Data() + packet.ByteLength()};
}

// A relay with one pair whose two sides are `a` and `b`, both learned.
struct RelayedPair {
  RelayService relay;
  uint16_t a_side = 0;  // the relay port a sends to
  uint16_t b_side = 0;
};

// Starts the relay, opens one pair and sends probes until both sockets have heard something. The
// calling thread stays pinned to relay_cpu afterwards, so the measuring functions pin themselves
// again.
bool OpenAndLearn(RelayedPair& pair, int relay_cpu, int a, int b, uint32_t spin_us) {
  RelayServiceOptions options;
  options.spin_us = spin_us;
  options.bind_host = "127.0.0.1";
  options.port_count = 2;
  options.limits.hold_ms = 0;
  options.limits.bytes_per_second = 0xFFFFFFFFu;  // the relay's own speed, not the cap's
  // 4,294,967 bytes, the largest value whose thousandfold still fits in 32 bits.
  options.limits.burst_bytes = 0xFFFFFFFFu / 1000;
  options.limits.idle_timeout_ms = 600'000;
  PinThisThread(relay_cpu);  // the relay thread takes the affinity of the thread that starts it
  std::string error;
  if (!pair.relay.Start(options, &error)) {
    std::fprintf(stderr, "bench_relay: %s\n", error.c_str());
    return false;
  }
  RelayPairRequest request;
  request.attempt_number = 1;
  // Both sides share the loopback address, so the address alone cannot tell them apart; their
  // guids differ and match the two probes below.
  request.requester = {kLoopback, WireGuid{{0x100, 0x101, 0x102, 0x103}}};
  request.target = {kLoopback, WireGuid{{0x200, 0x201, 0x202, 0x203}}};
  request.start_ms = strova::core::LibraryClockMilliseconds();
  WireAddress a_side, b_side;
  if (pair.relay.Open(request, &a_side, &b_side) != RelayOpenResult::kOpened) return false;
  pair.a_side = a_side.port;
  pair.b_side = b_side.port;
  const auto probe_a = Probe(0x100, 1), probe_b = Probe(0x200, 1);
  const sockaddr_in to_a = To(pair.a_side), to_b = To(pair.b_side);
  // Probes are UDP and go out again each round, since the first from a leaves before b has sent
  // anything. With no answer at all, the 50 rounds of 100 ms give up after about five seconds.
  for (int round = 0; round < 50; ++round) {
    sendto(a, probe_a.data(), probe_a.size(), 0, reinterpret_cast<const sockaddr*>(&to_a),
           sizeof to_a);
    sendto(b, probe_b.data(), probe_b.size(), 0, reinterpret_cast<const sockaddr*>(&to_b),
           sizeof to_b);
    // Nothing is read here, so a datagram that reached a in an earlier round still counts while b
    // is waited for.
    if (WaitReadable(a, 100) && WaitReadable(b, 100)) {
      // Probes left in the queues would be counted as test datagrams by RunStep, or taken for the
      // first echo by Latency.
      Drain(a);
      Drain(b);
      return true;
    }
  }
  std::fprintf(stderr, "bench_relay: the two sides were not learned\n");
  return false;
}

// Both rates are divided by the same time, the sender's, so equal counts give equal rates.
struct StepResult {
  double offered_mbit = 0;
  double received_mbit = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
};

// Sends 1,200-byte datagrams from `a` to `to_port` at `mbit` (0: as fast as the socket takes
// them) for `seconds`, counting at `b` what arrives.
StepResult RunStep(int a, int b, uint16_t to_port, double mbit, double seconds, int sender_cpu,
                   int receiver_cpu) {
  // The sender clears `sending` when it is finished; the receiver stores its total once, just
  // before it ends, and the join makes it visible.
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> received{0};
  std::thread receiver([&] {
    PinThisThread(receiver_cpu);
    std::vector<uint8_t> buffers(64 * 2048);
    mmsghdr headers[64];
    iovec iov[64];
    for (int i = 0; i < 64; ++i) iov[i] = {buffers.data() + i * 2048, 2048};
    uint64_t count = 0;
    auto idle_since = Clock::now();
    while (true) {
      for (int i = 0; i < 64; ++i) {
        // recvmmsg writes lengths and flags back into the headers, so they are built afresh before
        // each call.
        std::memset(&headers[i], 0, sizeof headers[i]);
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      if (!WaitReadable(b, 20)) {
        // Ends only when sending is over and nothing has come for 300 ms, so datagrams still
        // queued in the relay or the socket are counted and do not spill into the next step.
        if (!sending.load() && Clock::now() - idle_since > std::chrono::milliseconds(300)) break;
        continue;
      }
      const int got = recvmmsg(b, headers, 64, MSG_DONTWAIT, nullptr);
      if (got > 0) {
        count += static_cast<uint64_t>(got);
        idle_since = Clock::now();
      }
    }
    received = count;
  });

  // The calling thread is the sender. The receiver was started before this and pins itself.
  PinThisThread(sender_cpu);
  std::vector<uint8_t> payload(kDatagramBytes, 0x84);
  const sockaddr_in to = To(to_port);
  mmsghdr headers[16];
  // All 16 headers point at this one buffer and one address; sending only reads them.
  iovec iov{payload.data(), payload.size()};
  for (auto& h : headers) {
    std::memset(&h, 0, sizeof h);
    h.msg_hdr.msg_iov = &iov;
    h.msg_hdr.msg_iovlen = 1;
    h.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    h.msg_hdr.msg_namelen = sizeof to;
  }
  // Datagrams a second: 100 Mbit/s is 100e6 / 8 / 1200, about 10,417. At mbit 0 the value is not
  // used.
  const double per_second = mbit * 1e6 / 8 / kDatagramBytes;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  uint64_t sent = 0;
  while (true) {
    const auto now = Clock::now();
    if (now >= end) break;
    uint64_t due = 16;
    if (mbit > 0) {
      const double elapsed = std::chrono::duration<double>(now - start).count();
      // The schedule counts from the start, so a late pass is made up and errors do not add up. At
      // 1,000 Mbit/s, 1 ms in, the target is 104; with 100 sent, 4 are due. A larger backlog goes
      // out 16 at a time, the number of headers.
      const auto target = static_cast<uint64_t>(elapsed * per_second);
      due = target > sent ? std::min<uint64_t>(target - sent, 16) : 0;
      if (due == 0) continue;  // busy pacing: the sender has a processor of its own
    }
    // Fewer may be taken than were due. Only those taken are added, so in a paced run the rest
    // fall due again on the next pass.
    const int put = sendmmsg(a, headers, static_cast<unsigned>(due), 0);
    if (put > 0) sent += static_cast<uint64_t>(put);
  }
  // Taken before the join, so the receiver's 300 ms of silence does not lower the rates.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  receiver.join();
  StepResult r;
  r.sent = sent;
  r.received = received;
  r.offered_mbit = static_cast<double>(sent) * kDatagramBytes * 8 / took / 1e6;
  r.received_mbit = static_cast<double>(r.received) * kDatagramBytes * 8 / took / 1e6;
  return r;
}

// Steps up through the rates until more than 1% is lost, then runs once unpaced. The return value
// is the exit code. cpus needs at least three entries.
int Throughput(const std::vector<int>& cpus, double seconds, uint32_t spin_us) {
  uint16_t port_a = 0, port_b = 0;
  const int a = LoopbackSocket(&port_a), b = LoopbackSocket(&port_b);
  RelayedPair pair;
  if (!OpenAndLearn(pair, cpus[0], a, b, spin_us)) return 1;
  std::printf(
      "1,200-byte datagrams one way through the relay, %.1f s a step, relay thread on "
      "processor %d, spin %u us\n",
      seconds, cpus[0], spin_us);
  // "relayed" is what the relay passed on: the rest of a loss is the receiver's.
  std::printf("%10s %12s %12s %12s %12s %10s\n", "offered", "sent", "relayed", "received", "lost",
              "Mbit/s in");
  double best = 0;
  for (const double mbit : {100.0, 200.0, 400.0, 600.0, 800.0, 1000.0, 1200.0, 1600.0, 2000.0,
                            2500.0, 3000.0, 4000.0, 5000.0}) {
    // The relay's counter runs on over all steps, so a step's share is the difference. RunStep
    // returns after the receiver has gone quiet, when the relay has passed on its backlog.
    const uint64_t passed_before = pair.relay.Counters().relay.datagrams_passed;
    const StepResult r = RunStep(a, b, pair.a_side, mbit, seconds, cpus[1], cpus[2]);
    const uint64_t relayed = pair.relay.Counters().relay.datagrams_passed - passed_before;
    // The min keeps the unsigned subtraction from wrapping if more arrived than was sent.
    const uint64_t lost = r.sent - std::min(r.sent, r.received);
    std::printf("%10.0f %12llu %12llu %12llu %12llu %10.1f\n", mbit,
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(relayed),
                static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(lost),
                r.received_mbit);
    std::fflush(stdout);
    // Only a step without any loss can set the result. A small loss does not end the series: of
    // 10,000 sent, 100 lost goes on to the next rate and 101 stops.
    if (lost == 0) best = std::max(best, r.received_mbit);
    if (lost * 100 > r.sent) break;  // past the relay's speed
  }
  const StepResult unpaced = RunStep(a, b, pair.a_side, 0, seconds, cpus[1], cpus[2]);
  std::printf(
      "unpaced sender: %.1f Mbit/s offered, %.1f Mbit/s received (%.2f%% lost)\n",
      unpaced.offered_mbit, unpaced.received_mbit,
      unpaced.sent == 0
          ? 0.0
          : 100.0 * static_cast<double>(unpaced.sent - std::min(unpaced.sent, unpaced.received)) /
                static_cast<double>(unpaced.sent));
  // Totals for the relay's whole run, the unpaced step included.
  const auto c = pair.relay.Counters();
  std::printf("relay: %llu passed, %llu over rate, %llu send errors\n",
              static_cast<unsigned long long>(c.relay.datagrams_passed),
              static_cast<unsigned long long>(c.relay.dropped_over_rate),
              static_cast<unsigned long long>(c.send_errors));
  // Stays 0.0 if no step came through whole.
  std::printf("RESULT throughput_without_loss_mbit=%.1f\n", best);
  pair.relay.Stop();
  close(a);
  close(b);
  return 0;
}

// Takes a copy because it sorts. v must not be empty, or size() - 1 would wrap. Of 1,000 values, p
// 0.99 gives index 990; for an even count, p 0.5 gives the upper of the two middle values.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Times pings from a, answered by an echo thread on b, over both paths. The two paths share
// sockets, threads and processors, so the difference is what the relay adds.
int Latency(const std::vector<int>& cpus, int count, uint32_t spin_us) {
  uint16_t port_a = 0, port_b = 0;
  const int a = LoopbackSocket(&port_a), b = LoopbackSocket(&port_b);
  RelayedPair pair;
  if (!OpenAndLearn(pair, cpus[0], a, b, spin_us)) return 1;
  std::atomic<bool> running{true};
  std::thread echo([&] {
    PinThisThread(cpus[2]);
    uint8_t buffer[2048];
    while (running.load()) {
      // The 50 ms limit lets the thread notice that `running` was cleared when no more pings come.
      if (!WaitReadable(b, 50)) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(b, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (got > 0) {
        // Answers whoever sent the datagram: a itself on the direct path, the relay's port on the
        // other. One echo loop so serves both.
        sendto(b, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  });
  PinThisThread(cpus[1]);
  std::vector<uint8_t> ping(kDatagramBytes, 0x84), pong(2048);
  std::vector<double> direct, relayed;
  int lost = 0;
  // Blocks of 100 round trips direct and 100 relayed in turn, so the machine's changing load
  // falls on both alike (one of each in turn measures how each warms the other up instead).
  const sockaddr_in direct_to = To(port_b), relayed_to = To(pair.a_side);
  // Rounds up to whole blocks: a count of 250 gives 3 blocks, so 300 round trips on each path.
  for (int block = 0; block < (count + 99) / 100; ++block) {
    for (const bool through_relay : {false, true}) {
      const sockaddr_in& to = through_relay ? relayed_to : direct_to;
      for (int i = 0; i < 100; ++i) {
        const auto start = Clock::now();
        sendto(a, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // A ping without an answer within a second adds to the lost count and gives no sample, so
        // losses do not show in the percentiles.
        if (!WaitReadable(a, 1000) || recv(a, pong.data(), pong.size(), MSG_DONTWAIT) <= 0) {
          ++lost;
          continue;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        (through_relay ? relayed : direct).push_back(us);
      }
    }
  }
  running = false;
  echo.join();
  // Percentile needs at least one sample of each kind.
  if (direct.empty() || relayed.empty()) return 1;
  const double direct_median = Percentile(direct, 0.5), relayed_median = Percentile(relayed, 0.5);
  const double direct_p99 = Percentile(direct, 0.99), relayed_p99 = Percentile(relayed, 0.99);
  std::printf(
      "round trips of 1,200 bytes, %zu direct and %zu through the relay (%d lost), "
      "relay spin %u us\n",
      direct.size(), relayed.size(), lost, spin_us);
  std::printf("%10s %12s %12s %12s\n", "", "direct us", "relayed us", "added us");
  // The added time is the difference of the two medians, not the median of paired differences; the
  // p99 row works the same way.
  std::printf("%10s %12.1f %12.1f %12.1f\n", "median", direct_median, relayed_median,
              relayed_median - direct_median);
  std::printf("%10s %12.1f %12.1f %12.1f\n", "p99", direct_p99, relayed_p99,
              relayed_p99 - direct_p99);
  std::printf("RESULT added_median_us=%.1f added_p99_us=%.1f\n", relayed_median - direct_median,
              relayed_p99 - direct_p99);
  pair.relay.Stop();
  close(a);
  close(b);
  return 0;
}

}  // namespace

// Exit codes: 2 for bad arguments or too few processors, 1 when the relay or the measurement
// fails, 0 otherwise.
int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const uint32_t spin_us = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 0;
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 3) {
    std::fprintf(stderr, "bench_relay: needs three processors (relay, sender, receiver)\n");
    return 2;
  }
  if (what == "throughput") {
    // Text that is not a number becomes 0 and is refused by the range check; the same holds for
    // COUNT below.
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (seconds <= 0 || seconds > 60) return 2;
    return Throughput(cpus, seconds, spin_us);
  }
  if (what == "latency") {
    const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
    if (count < 20 || count > 10'000'000) return 2;
    return Latency(cpus, count, spin_us);
  }
  std::fprintf(stderr,
               "usage: %s throughput [SECONDS [SPIN_US]] | latency [COUNT [SPIN_US]]  "
               "(127.0.0.1 only)\n",
               argv[0]);
  return 2;
}
