// The server side of many idle connected peers, on the core without sockets: heap bytes per
// connected peer, and processor time the server's core spends per second of keep-alive
// traffic (every idle connection sends a reliable ping each 15 s each way).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "transport/fleet_pair.h"

namespace {

using strova::transport::testing::FleetPair;

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_IdlePeers(benchmark::State& state) {
  const auto peers = static_cast<uint32_t>(state.range(0));
  constexpr uint64_t kKeepAliveRunMs = 60'000;  // four keep-alive rounds
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto pair = std::make_unique<FleetPair>(peers);
    const auto connectStart = std::chrono::steady_clock::now();
    const bool connected = pair->ConnectAll(500, 600'000);
    const double connectSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
    pair->ClearPackets();
    pair->RunForMs(20'000);  // the first pings settle
    pair->ClearPackets();
    const auto serverBefore = pair->serverTime();
    pair->RunForMs(kKeepAliveRunMs);
    const double serverSeconds =
        std::chrono::duration<double>(pair->serverTime() - serverBefore).count();
    const int held = pair->ServerConnected();
    pair->ClearPackets();
    // What stays when the fleet is gone is the server's (and the pair's mailboxes).
    pair->DropFleet();
    const size_t serverHeap = HeapInUse() - before;
    state.counters["connected"] = connected ? 1 : 0;
    state.counters["held"] = held;
    state.counters["connect_s"] = connectSeconds;
    state.counters["heap_B_per_peer"] = static_cast<double>(serverHeap) / peers;
    state.counters["server_cpu_ms_per_sim_s"] = serverSeconds * 1000 / (kKeepAliveRunMs / 1000.0);
    state.counters["sizeof_entry"] = sizeof(strova::transport::PeerEntry);
  }
}
BENCHMARK(BM_IdlePeers)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
