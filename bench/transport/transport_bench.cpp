// Reliable-ordered goodput and round-trip time of our transport against ENet over
// 127.0.0.1, and ours alone through the simulated network at 40 ms round trip. The round
// trips poll in one thread on both sides, as ENet's do; ours also once with a thread per
// side blocked in Receive(timeoutMs).
// run_transport_bench.sh runs it inside a network namespace of its own, once clean and
// once with 2 % of the UDP datagrams dropped by nftables; with --path, the sender's sockets
// are made in another namespace, across a shaped path (bench/paths/netns_path.sh).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/link_world.h"
#include "transport/message_ids.h"
#include "transport/udp_transport.h"

namespace {

using namespace strova::transport;
using Clock = std::chrono::steady_clock;

constexpr int kMtu = 1400;  // ENet's default; ours set to the same
// 16 MiB, cut into whole messages: 13,981 of 1,200 bytes or 256 of 64 KiB.
constexpr size_t kBytesPerTransfer = 16u << 20;
// Bounds each transfer, so a connection that stalls ends in a reported error instead of an endless
// loop.
constexpr auto kTransferLimit = std::chrono::seconds(120);
// The bytes after the five letters are zero. Both sides pass all 16, so the connecting side's
// password equals the one the receiver accepts.
constexpr uint8_t kPassword[16] = {'b', 'e', 'n', 'c', 'h'};

// Where one side's sockets are made: its address, and a network namespace by name (under
// /run/netns), empty for this process's own. Both default to 127.0.0.1 here.
struct Side {
  std::string address = "127.0.0.1";
  std::string netns;
};

struct Placement {
  Side sender, receiver;
};

// The name is appended to /run/netns/, so a slash or a leading dot is refused: the path cannot
// leave that directory.
bool PlainName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char can have, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// From STROVA_BENCH_{SENDER,RECEIVER}_{ADDRESS,NETNS}; a value that is not a plain IPv4
// address or namespace name is ignored.
const Placement& Sides() {
  // Built on the first call and kept, so both transports get the same placement and later changes
  // to the environment have no effect.
  static const Placement placement = [] {
    Placement p;
    auto take = [](const char* variable, Side& side, bool address) {
      const char* value = std::getenv(variable);
      // Unset and empty are treated alike: the default stays.
      if (value == nullptr || *value == '\0') return;
      in_addr parsed{};
      if (address && inet_pton(AF_INET, value, &parsed) == 1) side.address = value;
      if (!address && PlainName(value)) side.netns = value;
    };
    take("STROVA_BENCH_SENDER_ADDRESS", p.sender, true);
    take("STROVA_BENCH_SENDER_NETNS", p.sender, false);
    take("STROVA_BENCH_RECEIVER_ADDRESS", p.receiver, true);
    take("STROVA_BENCH_RECEIVER_NETNS", p.receiver, false);
    return p;
  }();
  return placement;
}

// Sockets made (and threads started) while it lives belong to the side's namespace: a
// socket keeps the namespace it was made in.
class InNamespaceOf {
 public:
  // setns moves only the calling thread, hence /proc/thread-self. With an empty name nothing is
  // opened: home_ stays -1, ok_ stays true and the destructor has nothing to undo.
  explicit InNamespaceOf(const Side& side) {
    if (side.netns.empty()) return;
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + side.netns).c_str(), O_RDONLY | O_CLOEXEC);
    // False if either namespace could not be opened or the switch was refused. Callers check ok()
    // before making sockets, which would otherwise land in the wrong namespace.
    ok_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    // The descriptor is needed just for the switch; the thread stays in the namespace without it.
    if (target >= 0) close(target);
  }
  // Returns the thread to the namespace it came from. Sockets made in between keep theirs.
  ~InNamespaceOf() {
    if (home_ < 0) return;
    setns(home_, CLONE_NEWNET);
    close(home_);
  }
  // A copy would switch back and close home_ a second time.
  InNamespaceOf(const InNamespaceOf&) = delete;
  InNamespaceOf& operator=(const InNamespaceOf&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = true;
};

// Gives 0 for text that is not an IPv4 address. Sides() lets in only addresses that parse.
uint32_t NetworkOrderIp(const std::string& address) {
  in_addr parsed{};
  inet_pton(AF_INET, address.c_str(), &parsed);
  return parsed.s_addr;
}

// Sorts its own copy, so the caller can ask for several percentiles of one set. Of 2,000 samples,
// p 0.99 is index 1980. No samples give 0.
double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
}

// --- Ours ---

struct OurPair {
  // Two transports in one process, connected to each other. ok turns true only when both ends
  // report the connection; every earlier return leaves it false, and the benchmarks then skip.
  std::unique_ptr<UdpTransport> sender, receiver;
  PeerAddress senderAddress, receiverAddress;
  bool ok = false;

  OurPair() {
    sender.reset(static_cast<UdpTransport*>(CreateNetTransport()));
    receiver.reset(static_cast<UdpTransport*>(CreateNetTransport()));
    const Placement& sides = Sides();
    for (UdpTransport* t : {sender.get(), receiver.get()}) {
      const Side& side = t == sender.get() ? sides.sender : sides.receiver;
      SocketSpec spec;
      std::snprintf(spec.host, sizeof spec.host, "%s", side.address.c_str());
      // MTU, password and connection limit are set before Start, so they are in place when the
      // first datagram can arrive.
      t->SetMtu(kMtu, kUnsetAddress);
      t->SetAcceptPassword(kPassword, 16);
      t->SetIncomingLimit(1);
      // The guard lives until the end of the loop body: Start makes its sockets and threads inside
      // the namespace, and the next side begins from the home namespace again.
      InNamespaceOf in(side);
      if (!in.ok() || !t->Start(3, 1, &spec, 1)) return;
    }
    // The ports are known only after Start. These addresses name the peer in every later Send,
    // GetStatistics and IsConnected call.
    senderAddress = PeerAddress{NetworkOrderIp(sides.sender.address), sender->BoundPortOf(0)};
    receiverAddress =
        PeerAddress{NetworkOrderIp(sides.receiver.address), receiver->BoundPortOf(0)};
    // Starts the attempt; the loop below drives both ends until it completes or 15 seconds have
    // passed.
    if (!sender->Connect(sides.receiver.address.c_str(), receiverAddress.port, kPassword, 16, 0,
                         10, 1000)) {
      return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      Drain(sender.get());
      Drain(receiver.get());
      // Both ends are asked, since one can consider itself connected before the other does.
      if (sender->IsConnected(receiverAddress, 0, 0) &&
          receiver->IsConnected(senderAddress, 0, 0)) {
        ok = true;
        break;
      }
    }
  }
  ~OurPair() {
    sender->Stop(0, 0);
    receiver->Stop(0, 0);
  }
  // Discards whatever has arrived. Each packet goes back to the transport that handed it out, so t
  // must be the one it came from.
  static void Drain(UdpTransport* t) {
    while (NetPacket* p = t->Receive()) t->ReleasePacket(p);
  }
};

// One connection shared by all benchmarks of our transport, made on first use. A failed attempt is
// not repeated, and the link's statistics carry on from one benchmark to the next.
OurPair& Ours() {
  static OurPair pair;
  return pair;
}

// Queues a whole transfer at the sender, then reads at the receiver until all of it has arrived,
// in one thread. The statistics are read before and after, because the shared link has counts from
// earlier benchmarks.
void BM_OursGoodput(benchmark::State& state) {
  OurPair& pair = Ours();
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> message(size, 0x77);
  // The first byte marks the benchmark's own messages, so other packets the receiver hands out are
  // released but not counted.
  message[0] = 100;
  const size_t count = kBytesPerTransfer / size;
  LinkStatistics before, receivedBefore;
  if (pair.sender->GetStatistics(pair.receiverAddress, &before) == nullptr) before = {};
  if (pair.receiver->GetStatistics(pair.senderAddress, &receivedBefore) == nullptr) {
    receivedBefore = {};
  }
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      pair.sender->Send(message.data(), static_cast<int32_t>(size), 1, kReliableOrdered, 0,
                        pair.receiverAddress, 0);
    }
    size_t received = 0;
    const auto deadline = Clock::now() + kTransferLimit;
    while (received < count && Clock::now() < deadline) {
      NetPacket* p = pair.receiver->Receive();
      if (p == nullptr) {
        // The sender's incoming packets are cleared only while the receiver has nothing to
        // deliver, which keeps the receiving path busy first.
        OurPair::Drain(pair.sender.get());
        continue;
      }
      if (p->length == size && p->data[0] == 100) ++received;
      pair.receiver->ReleasePacket(p);
    }
    if (received < count) {
      state.SkipWithError("transfer did not complete");
      return;
    }
  }
  // Counts the whole messages sent, so at 1,200 bytes a transfer is 16,777,200 bytes, 16 short of
  // 16 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  LinkStatistics after;
  if (pair.sender->GetStatistics(pair.receiverAddress, &after) != nullptr) {
    const double sent = static_cast<double>(after.messagesSent - before.messagesSent);
    state.counters["resent_pct"] =
        sent == 0 ? 0 : 100.0 * static_cast<double>(after.messagesResent - before.messagesResent) / sent;
    // Resends that arrived although the first copy had: sent too early, not lost.
    LinkStatistics receivedAfter;
    // The receiver counts the duplicates, the sender the messages; their ratio puts this figure on
    // the same base as resent_pct.
    if (sent != 0 && pair.receiver->GetStatistics(pair.senderAddress, &receivedAfter) != nullptr) {
      state.counters["spurious_pct"] =
          100.0 *
          static_cast<double>(receivedAfter.duplicatesReceived - receivedBefore.duplicatesReceived) /
          sent;
    }
  }
  state.counters["rtt_ms"] = pair.sender->GetLastPing(pair.receiverAddress);
}

// A steady stream for a set time, for a bottleneck shared with another flow: 64 KiB
// messages kept queued, the bytes delivered after a warm-up counted. Registered only when
// STROVA_BENCH_STREAM_SECONDS is set (STROVA_BENCH_STREAM_WARMUP_SECONDS, default 3).
void OursStreamGoodput(benchmark::State& state, double warmupSeconds, double spanSeconds) {
  OurPair& pair = Ours();
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  constexpr size_t kSize = 65536;
  // Together 2 MiB: enough that the sender does not run dry between two passes, and a bound on
  // what can pile up while the path is slow.
  constexpr size_t kBacklog = 32;  // messages queued ahead of the receiver
  std::vector<uint8_t> message(kSize, 0x77);
  message[0] = 100;
  LinkStatistics before{}, receivedBefore{};
  double goodput = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto spanStart = start + std::chrono::duration<double>(warmupSeconds);
    const auto end = spanStart + std::chrono::duration<double>(spanSeconds);
    size_t sent = 0, received = 0, counted = 0;
    bool spanStarted = false;
    while (Clock::now() < end) {
      // Tops the queue up to the backlog, so each message that arrives makes room for one more.
      while (sent - received < kBacklog) {
        pair.sender->Send(message.data(), static_cast<int32_t>(kSize), 1, kReliableOrdered, 0,
                          pair.receiverAddress, 0);
        ++sent;
      }
      // The baselines are taken once, when the warm-up ends, so resends from the start of the
      // stream do not enter the percentages.
      if (!spanStarted && Clock::now() >= spanStart) {
        spanStarted = true;
        if (pair.sender->GetStatistics(pair.receiverAddress, &before) == nullptr) before = {};
        if (pair.receiver->GetStatistics(pair.senderAddress, &receivedBefore) == nullptr) {
          receivedBefore = {};
        }
      }
      NetPacket* p = pair.receiver->Receive();
      if (p == nullptr) {
        OurPair::Drain(pair.sender.get());
        continue;
      }
      if (p->length == kSize && p->data[0] == 100) {
        // Every arrival opens the sending window, but only those after the warm-up count towards
        // the goodput.
        ++received;
        if (spanStarted) ++counted;
      }
      pair.receiver->ReleasePacket(p);
    }
    // With 480 messages in a span of 30 s: 480 * 65536 / 30 = 1,048,576 bytes a second, shown as 1
    // MiB/s and about 8,389 kbit/s.
    goodput = static_cast<double>(counted * kSize) / spanSeconds;
  }
  state.counters["goodput_MiBps"] = goodput / (1u << 20);
  state.counters["goodput_kbps"] = goodput * 8 / 1000;
  LinkStatistics after{}, receivedAfter{};
  if (pair.sender->GetStatistics(pair.receiverAddress, &after) != nullptr &&
      pair.receiver->GetStatistics(pair.senderAddress, &receivedAfter) != nullptr) {
    const double sent = static_cast<double>(after.messagesSent - before.messagesSent);
    if (sent != 0) {
      state.counters["resent_pct"] =
          100.0 * static_cast<double>(after.messagesResent - before.messagesResent) / sent;
      state.counters["spurious_pct"] =
          100.0 *
          static_cast<double>(receivedAfter.duplicatesReceived - receivedBefore.duplicatesReceived) /
          sent;
    }
  }
  state.counters["rtt_ms"] = pair.sender->GetLastPing(pair.receiverAddress);
}

// Takes the value only if the whole text is a number above 0 and at most 3600; "5s", "0" and an
// empty text give the fallback.
double SecondsFromEnvironment(const char* variable, double fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  return end != value && *end == '\0' && seconds > 0 && seconds <= 3600 ? seconds : fallback;
}

// Runs during static initialisation, before main, so the benchmark is in the list when the library
// starts. The variable exists for that effect.
const bool kStreamRegistered = [] {
  // A valid setting is above 0, so 0 can stand for "not set".
  const double span = SecondsFromEnvironment("STROVA_BENCH_STREAM_SECONDS", 0);
  if (span == 0) return false;
  const double warmup = SecondsFromEnvironment("STROVA_BENCH_STREAM_WARMUP_SECONDS", 3);
  // The lambda copies warmup and span, which are gone by the time the benchmark runs. One
  // iteration is enough, as the function itself loops for the whole time.
  benchmark::RegisterBenchmark("BM_OursStreamGoodput",
                               [=](benchmark::State& state) {
                                 OursStreamGoodput(state, warmup, span);
                               })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

// One thread plays both sides: it sends, polls the receiver until the ping is there, echoes it,
// and polls the sender for the answer. Each trip is timed on its own because the library's mean
// would hide the tail.
void BM_OursRoundTrip(benchmark::State& state) {
  OurPair& pair = Ours();
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> samples;
  const uint8_t ping[8] = {101, 1, 2, 3, 4, 5, 6, 7};
  for (auto _ : state) {
    const auto start = Clock::now();
    pair.sender->Send(ping, 8, 1, kReliableOrdered, 0, pair.receiverAddress, 0);
    bool echoed = false, back = false;
    const auto deadline = start + std::chrono::seconds(10);
    while (!back && Clock::now() < deadline) {
      // Once the echo is sent, the receiver is no longer polled, so the rest of the trip spends
      // its time on the sender alone.
      if (!echoed) {
        if (NetPacket* p = pair.receiver->Receive()) {
          if (p->length == 8 && p->data[0] == 101) {
            pair.receiver->Send(ping, 8, 1, kReliableOrdered, 0, pair.senderAddress, 0);
            echoed = true;
          }
          pair.receiver->ReleasePacket(p);
        }
      }
      if (NetPacket* p = pair.sender->Receive()) {
        back = p->length == 8 && p->data[0] == 101;
        pair.sender->ReleasePacket(p);
      }
    }
    if (!back) {
      state.SkipWithError("no echo");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = Percentile(samples, 0.5);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}

// The same exchange with no polling: the echo side is a thread of its own blocked in
// Receive(timeoutMs), and so is this one while it waits for the echo.
void BM_OursRoundTripWaiting(benchmark::State& state) {
  OurPair& pair = Ours();
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  // Also the longest the echo thread stays blocked after `done` is set, and so about what the join
  // can take.
  constexpr uint32_t kWaitMs = 100;
  // A tag other than the polling benchmark's 101, so a late packet from that one on the shared
  // link is not taken for this ping.
  const uint8_t ping[8] = {102, 1, 2, 3, 4, 5, 6, 7};
  std::atomic<bool> done{false};
  std::thread echo([&] {
    // While this thread runs, it alone reads from the receiver; the benchmark's thread reads from
    // the sender.
    while (!done) {
      NetPacket* p = pair.receiver->Receive(kWaitMs);
      if (p == nullptr) continue;
      if (p->length == 8 && p->data[0] == 102) {
        pair.receiver->Send(ping, 8, 1, kReliableOrdered, 0, pair.senderAddress, 0);
      }
      pair.receiver->ReleasePacket(p);
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    pair.sender->Send(ping, 8, 1, kReliableOrdered, 0, pair.receiverAddress, 0);
    bool back = false;
    const auto deadline = start + std::chrono::seconds(10);
    while (!back && Clock::now() < deadline) {
      if (NetPacket* p = pair.sender->Receive(kWaitMs)) {
        back = p->length == 8 && p->data[0] == 102;
        pair.sender->ReleasePacket(p);
      }
    }
    if (!back) {
      // Leaves the loop instead of the function: the echo thread must still be stopped and joined,
      // since destroying a joinable std::thread ends the program.
      state.SkipWithError("no echo");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  done = true;
  echo.join();
  state.counters["median_us"] = Percentile(samples, 0.5);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}
// Real time, because both threads spend most of a trip blocked, which processor time would not
// show.
BENCHMARK(BM_OursRoundTripWaiting)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// --- ENet, configured alike: one reliable channel, the same MTU, no bandwidth limit ---

struct EnetPair {
  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  ENetPeer* toServer = nullptr;
  ENetPeer* toClient = nullptr;
  bool ok = false;

  EnetPair() {
    if (enet_initialize() != 0) return;
    const Placement& sides = Sides();
    ENetAddress address{};
    enet_address_set_host(&address, sides.receiver.address.c_str());
    // Port 0 lets the kernel choose; the port is read back below, before the client connects.
    address.port = 0;
    {
      // Up to 4 peers, one channel, and zeros for no bandwidth limit either way. The block ends
      // the namespace guard before the client's side is entered.
      InNamespaceOf in(sides.receiver);
      if (in.ok()) server = enet_host_create(&address, 4, 1, 0, 0);
    }
    {
      InNamespaceOf in(sides.sender);
      // No address to listen on: this host only connects out, to a single peer.
      if (in.ok()) client = enet_host_create(nullptr, 1, 1, 0, 0);
    }
    if (server == nullptr || client == nullptr) return;
    server->mtu = kMtu;
    client->mtu = kMtu;
    ENetAddress bound{};
    enet_socket_get_address(server->socket, &bound);
    // Sets the host to the address the client can reach and leaves the port just read.
    enet_address_set_host(&bound, sides.receiver.address.c_str());
    toServer = enet_host_connect(client, &bound, 1, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    bool clientUp = false;
    // Both hosts are serviced in turn, since each sends and answers its part of the handshake only
    // when serviced. It is complete when each has reported its connect event.
    while (Clock::now() < deadline && !(clientUp && toClient != nullptr)) {
      ENetEvent event;
      while (enet_host_service(server, &event, 0) > 0) {
        // The server's handle for the client comes with this event; the round trip needs it to
        // send the echo.
        if (event.type == ENET_EVENT_TYPE_CONNECT) toClient = event.peer;
      }
      while (enet_host_service(client, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) clientUp = true;
      }
    }
    ok = clientUp && toClient != nullptr;
  }
  // The hosts go before enet_deinitialize, as they still hold sockets of the library.
  ~EnetPair() {
    if (client != nullptr) enet_host_destroy(client);
    if (server != nullptr) enet_host_destroy(server);
    enet_deinitialize();
  }
  // Services both hosts once; counts received packets of `size` bytes starting with `tag`.
  size_t Pump(size_t size, uint8_t tag, ENetHost* watch) {
    size_t got = 0;
    ENetEvent event;
    // The client is serviced even when only the server is watched: it sends the queued data and
    // takes in the acknowledgements.
    for (ENetHost* host : {server, client}) {
      while (enet_host_service(host, &event, 0) > 0) {
        if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
        if (host == watch && event.packet->dataLength == size && event.packet->data[0] == tag) ++got;
        // A received packet belongs to the caller, so it is destroyed whether it was counted or
        // not.
        enet_packet_destroy(event.packet);
      }
    }
    return got;
  }
};

EnetPair& Enet() {
  static EnetPair pair;
  return pair;
}

// The counterpart of BM_OursGoodput: the same sizes, transfer and time limit, so the two results
// can be set side by side.
void BM_EnetGoodput(benchmark::State& state) {
  EnetPair& pair = Enet();
  if (!pair.ok) {
    state.SkipWithError("no ENet connection");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> message(size, 0x77);
  message[0] = 100;
  const size_t count = kBytesPerTransfer / size;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      // ENet copies the message into the packet and only queues it here; the data leaves when Pump
      // services the client.
      enet_peer_send(pair.toServer, 0,
                     enet_packet_create(message.data(), size, ENET_PACKET_FLAG_RELIABLE));
    }
    size_t received = 0;
    const auto deadline = Clock::now() + kTransferLimit;
    while (received < count && Clock::now() < deadline) received += pair.Pump(size, 100, pair.server);
    if (received < count) {
      state.SkipWithError("transfer did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
}

void BM_EnetRoundTrip(benchmark::State& state) {
  EnetPair& pair = Enet();
  if (!pair.ok) {
    state.SkipWithError("no ENet connection");
    return;
  }
  std::vector<double> samples;
  const uint8_t ping[8] = {101, 1, 2, 3, 4, 5, 6, 7};
  for (auto _ : state) {
    const auto start = Clock::now();
    // Only queued: the ping goes out when the client is serviced further down, and the echo
    // likewise when the server is serviced again.
    enet_peer_send(pair.toServer, 0, enet_packet_create(ping, 8, ENET_PACKET_FLAG_RELIABLE));
    bool echoed = false, back = false;
    const auto deadline = start + std::chrono::seconds(10);
    while (!back && Clock::now() < deadline) {
      ENetEvent event;
      while (enet_host_service(pair.server, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          if (!echoed && event.packet->dataLength == 8) {
            enet_peer_send(pair.toClient, 0, enet_packet_create(ping, 8, ENET_PACKET_FLAG_RELIABLE));
            echoed = true;
          }
          enet_packet_destroy(event.packet);
        }
      }
      while (enet_host_service(pair.client, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          // Keeps an echo already seen if further packets follow in the same round.
          back = back || event.packet->dataLength == 8;
          enet_packet_destroy(event.packet);
        }
      }
    }
    if (!back) {
      state.SkipWithError("no echo");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = Percentile(samples, 0.5);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}

// --- Ours through the simulator: 40 ms round trip, loss in per mille, either sending
// policy (0 literal, 1 adaptive), a bottleneck in Mbit/s (0: none, else an unbounded queue) ---

void BM_SimulatedGoodput(benchmark::State& state) {
  // Per mille to a fraction: 20 becomes 0.02, which is 2% loss.
  const double loss = static_cast<double>(state.range(0)) / 1000.0;
  const size_t size = static_cast<size_t>(state.range(1));
  const SendMode mode = state.range(2) != 0 ? SendMode::kAdaptive : SendMode::kLiteral;
  const uint64_t bottleneck = static_cast<uint64_t>(state.range(3)) * 1'000'000;
  double virtualSeconds = 0;
  size_t bytes = 0;
  uint64_t sent = 0, resent = 0, duplicates = 0;
  for (auto _ : state) {
    // A new world for each iteration, so no connection state or statistics carry over and the
    // totals below can simply be added.
    testing::LinkWorld world(42, kMtu);
    world.SetSendModes(mode, mode);
    PathConditions path;
    // In microseconds and for each direction, which makes the 40 ms round trip.
    path.delayUs = 20'000;
    path.loss = loss;
    path.bandwidthBitsPerSecond = bottleneck;
    world.SetBothPaths(path);
    std::vector<uint8_t> message(size, 0x55);
    // 8 MiB in whole messages: 128 of 64 KiB or 6,990 of 1,200 bytes.
    const size_t count = (8u << 20) / size;
    for (size_t i = 0; i < count; ++i) {
      // The length is given in bits, so 1,200 bytes are passed as 9,600.
      world.linkA().Send(message.data(), static_cast<uint32_t>(size * 8), 1, kReliableOrdered, 0,
                         false, kMtu, world.now());
    }
    const uint64_t start = world.now();
    size_t received = 0;
    // Virtual time in microseconds: the limit is one simulated hour, not an hour of waiting.
    while (received < count && world.now() - start < 3'600'000'000ull) {
      world.Step();
      uint8_t* data = nullptr;
      uint32_t bits = 0;
      // One step can complete several messages, so all are taken. Each buffer is the caller's to
      // free.
      while (world.linkB().TakeMessage(&data, &bits)) {
        ++received;
        FreeMessageData(data);
      }
    }
    virtualSeconds += static_cast<double>(world.now() - start) / 1e6;
    // Counts what arrived, so a run cut off by the time limit reports just the part delivered.
    bytes += received * size;
    sent += world.linkA().statistics().messagesSent;
    resent += world.linkA().statistics().messagesResent;
    duplicates += world.linkB().statistics().duplicatesReceived;
  }
  // Bytes over simulated seconds, in units of 10^6: 8,388,608 bytes in 2 virtual seconds give
  // about 4.19. How fast the machine runs the simulation does not enter.
  state.counters["virtual_MBps"] = static_cast<double>(bytes) / 1e6 / virtualSeconds;
  if (sent != 0) {
    state.counters["resent_pct"] = 100.0 * static_cast<double>(resent) / static_cast<double>(sent);
    state.counters["spurious_pct"] =
        100.0 * static_cast<double>(duplicates) / static_cast<double>(sent);
  }
}

// Real time, since a transfer also waits for the network and for threads other than this one. The
// ENet line below has the same arguments so that both move equal amounts.
BENCHMARK(BM_OursGoodput)->Arg(1200)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EnetGoodput)->Arg(1200)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OursRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_EnetRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
// The arguments follow the order of the names: {20, 1200, 1, 100} is 2% loss, 1,200-byte messages,
// the adaptive policy and a 100 Mbit/s bottleneck. The figure to read is virtual_MBps, not the
// time column.
BENCHMARK(BM_SimulatedGoodput)
    ->ArgNames({"loss_permille", "size", "adaptive", "mbps"})
    ->Args({0, 65536, 0, 0})->Args({20, 65536, 0, 0})->Args({100, 65536, 0, 0})
    ->Args({0, 1200, 0, 0})->Args({20, 1200, 0, 0})->Args({100, 1200, 0, 0})
    ->Args({0, 1200, 1, 0})->Args({20, 1200, 1, 0})->Args({20, 1200, 1, 100})
    ->Args({20, 65536, 1, 100})->Args({20, 1200, 1, 10})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
