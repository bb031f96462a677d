// The registry shared through Redis, against a redis-server of its own on 127.0.0.1:
//  - a lookup at one server of a name another server holds, one at a time: the round trip
//    through the registry's thread and Redis (median and p99);
//  - 50,000 names claimed by one server (one server's share of 150,000 on three), then
//    kept alive: Redis memory per name, and the processor time of both the server and
//    Redis for the refreshes, with one refresh every second instead of every 10 s;
//  - a punch between a client at one server and a DVR at another, two cores in this process
//    ticked every 100 us, both sides answering their port queries at once: from the request
//    to the later of the two schedules (median and p99).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "../tests/peers/peer_test_support.h"
#include "../tests/peers/redis_server.h"
#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "peers/peer_messages.h"
#include "peers/redis_registry.h"
#include "peers/rendezvous_core.h"

namespace {

using namespace strova::peers;
using Clock = std::chrono::steady_clock;

// Counts the callbacks that Poll delivers, so a wait can test for progress by comparing numbers. A
// claim is counted whatever its outcome, and `last` keeps the result of the newest lookup for the
// caller to check.
struct Events : RegistryEvents {
  void OnClaimed(const ClaimOutcome&) override { ++claims; }
  void OnLookedUp(const LookupOutcome& o) override {
    ++lookups;
    last = o.found;
  }
  void OnServerMessage(const ServerMessage&) override {}
  void OnNameLost(const std::string&) override { ++lost; }
  void OnRegistryLog(const std::string&) override {}
  size_t claims = 0;
  size_t lookups = 0;
  size_t lost = 0;
  LookupFound last = LookupFound::kUnknown;
};

// Drives the registry on the calling thread until `done` holds, or returns false after `seconds`.
// It yields between polls instead of sleeping, because a sleep would be added to the latencies
// measured through it.
bool PollUntil(Registry& registry, Events& events, const std::function<bool()>& done,
               int seconds = 60) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    registry.Poll(events);
    // Tested again straight after the poll, so an answer that has just arrived is not delayed by
    // the yield.
    if (done()) return true;
    std::this_thread::yield();
  }
  return true;
}

// Builds a repeatable entry from the index alone, so a lookup can recompute the name that was
// claimed. The low 24 bits of the index become the last three address bytes: 49,999 is 0xC34F and
// gives 127.0.195.79.
RegistryEntry Entry(uint32_t i) {
  RegistryEntry e;
  e.name = "recorder-" + std::to_string(i);
  e.address = strova::peers::testing::Addr(127, static_cast<uint8_t>(i >> 16),
                                           static_cast<uint8_t>(i >> 8),
                                           static_cast<uint8_t>(i), 40000);
  e.guid = strova::peers::testing::Guid(i);
  e.online = true;
  return e;
}

std::unique_ptr<RedisRegistry> Registry(uint16_t port, uint32_t refresh_ms = 0) {
  RedisRegistryOptions options;
  options.port = port;
  // Leaves room above the largest load here, the 50,000 names claimed at one registry.
  options.max_registrations = 60000;
  options.refresh_ms = refresh_ms;
  auto registry = std::make_unique<RedisRegistry>(options);
  registry->Start();
  Events events;
  // Waits for readiness here, so that start-up stays out of the spans the benchmarks time
  // themselves.
  PollUntil(*registry, events, [&] { return registry->Ready(); });
  return registry;
}

// Claims names [0, count) at `registry`; returns when every answer is in.
bool ClaimAll(RedisRegistry& registry, uint32_t count) {
  Events events;
  for (uint32_t i = 0; i < count; ++i) {
    // A claim can be answered at once through the return value or later through OnClaimed. Both
    // add to the same counter, which must reach exactly `count` for the wait below to end.
    if (registry.Claim(i + 1, Entry(i), "pw-" + std::to_string(i), true)) ++events.claims;
    // Collects answers while still sending, after each 4,096 claims: 50,000 names give 12 polls
    // inside the loop, and PollUntil takes the rest.
    if (i % 4096 == 4095) registry.Poll(events);
  }
  return PollUntil(registry, events, [&] { return events.claims == count; });
}

// A number from Redis's INFO (0 when missing).
double RedisInfo(const strova::peers::testing::RedisServer& redis, const std::string& field) {
  redisContext* c = redis.Connect();
  if (c == nullptr) return 0;
  auto* r = static_cast<redisReply*>(redisCommand(c, "INFO"));
  double value = 0;
  if (r != nullptr && r->type == REDIS_REPLY_STRING) {
    const std::string info(r->str, r->len);
    // The colon is part of the search so that a longer field name does not match: "used_memory:"
    // skips a line such as "used_memory_human:".
    const size_t at = info.find(field + ":");
    if (at != std::string::npos) value = std::stod(info.substr(at + field.size() + 1));
  }
  if (r != nullptr) freeReplyObject(r);
  redisFree(c);
  return value;
}

// User plus system time of all threads in this process, so the registry's own thread is included.
// The redis-server is a separate process and its time has to come from INFO.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_LookupAtAnotherServer(benchmark::State& state) {
  strova::peers::testing::RedisServer redis;
  std::string why;
  if (!redis.Start(&why)) {
    state.SkipWithError(("no Redis: " + why).c_str());
    return;
  }
  constexpr uint32_t kNames = 1000;
  auto a = Registry(redis.port());
  auto b = Registry(redis.port());
  // All the names are claimed at `a` and looked up at `b`, so `b` has to find names it did not
  // claim itself.
  if (!ClaimAll(*a, kNames)) {
    state.SkipWithError("claims did not finish");
    return;
  }
  std::vector<double> micros;
  Events events;
  uint32_t i = 0;
  uint64_t token = 1;
  for (auto _ : state) {
    // 7919 shares no factor with 1,000, so the walk goes 0, 919, 838 and so on, and visits each
    // name once before repeating. The 20,000 iterations look up each name 20 times.
    const uint32_t n = (i++ * 7919) % kNames;
    const auto start = Clock::now();
    // Taken before the request, so the wait ends on this lookup's answer and not on an earlier
    // count.
    const size_t before = events.lookups;
    // An immediate result does not go through the callback, so it is copied into `last` for the
    // check below to cover both paths.
    if (auto now = b->Lookup(token++, Entry(n).name, "pw-" + std::to_string(n), true)) {
      events.last = now->found;
    } else if (!PollUntil(*b, events, [&] { return events.lookups > before; }, 5)) {
      state.SkipWithError("a lookup got no answer");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (events.last != LookupFound::kOnline) {
      state.SkipWithError("a lookup did not find its name");
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // Index into the sorted samples: with 20,000 of them the p99 is element 19,800 and the median
  // element 10,000.
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupAtAnotherServer)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FiftyThousandNamesKeptAlive(benchmark::State& state) {
  strova::peers::testing::RedisServer redis;
  std::string why;
  if (!redis.Start(&why)) {
    state.SkipWithError(("no Redis: " + why).c_str());
    return;
  }
  constexpr uint32_t kNames = 50000;
  // Read before the registry connects and claims, as the baseline for the memory per name.
  const double memory_before = RedisInfo(redis, "used_memory");
  auto a = Registry(redis.port(), /*refresh_ms=*/1000);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!ClaimAll(*a, kNames)) {
      state.SkipWithError("claims did not finish");
      return;
    }
    const double claim_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["claims_per_s"] = kNames / claim_seconds;
    state.counters["redis_bytes_per_name"] =
        (RedisInfo(redis, "used_memory") - memory_before) / kNames;
    // Ten refresh rounds of every name.
    const double cpu0 = ProcessCpuSeconds();
    const double redis0 = RedisInfo(redis, "used_cpu_user") + RedisInfo(redis, "used_cpu_sys");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu1 = ProcessCpuSeconds();
    const double redis1 = RedisInfo(redis, "used_cpu_user") + RedisInfo(redis, "used_cpu_sys");
    // Seconds to milliseconds, shared over ten rounds: 0.5 s of processor time gives 50 ms per
    // round. The divisor must follow both the sleep above and the refresh interval.
    state.counters["server_cpu_ms_per_round"] = (cpu1 - cpu0) * 1000 / 10;
    state.counters["redis_cpu_ms_per_round"] = (redis1 - redis0) * 1000 / 10;
    Events events;
    // Nothing polls during the ten seconds, so losses are collected here before they are counted.
    a->Poll(events);
    state.counters["names_lost"] = static_cast<double>(events.lost);
  }
}
BENCHMARK(BM_FiftyThousandNamesKeptAlive)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

void BM_PunchAcrossTwoServers(benchmark::State& state) {
  using strova::peers::testing::Addr;
  using strova::peers::testing::Guid;
  using strova::peers::testing::RecordingOutput;
  strova::peers::testing::RedisServer redis;
  std::string why;
  if (!redis.Start(&why)) {
    state.SkipWithError(("no Redis: " + why).c_str());
    return;
  }
  RecordingOutput a_out, b_out;
  auto a_registry = Registry(redis.port());
  auto b_registry = Registry(redis.port());
  // The cores get plain pointers to the outputs and registries, which are declared first and
  // therefore destroyed after them.
  RendezvousCore a(RendezvousConfig{}, &a_out, a_registry.get());
  RendezvousCore b(RendezvousConfig{}, &b_out, b_registry.get());
  const WireAddress dvr = Addr(127, 0, 0, 2, 40001);
  const WireAddress viewer = Addr(127, 0, 0, 3, 50001);
  ConnectionInfo c;
  c.address = dvr;
  c.guid = Guid(0x1000);
  b.OnConnected(c, 0);
  c.address = viewer;
  c.guid = Guid(0x3000);
  a.OnConnected(c, 0);
  const auto start_clock = Clock::now();
  // Milliseconds since the set-up, the time scale both cores are given; the connections above were
  // made at 0.
  const auto now = [&] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_clock).count());
  };
  // Ticks both until `done`, answering every port query at once; false after 5 s.
  int schedules = 0;
  int registered = 0;
  std::vector<std::vector<uint8_t>> lookup_replies;
  // The condition is tested between whole rounds, so messages from both cores are handled before
  // it is looked at. The pause at the end of a round limits how finely the punch can be timed.
  const auto pump = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      a.Tick(now());
      b.Tick(now());
      for (auto* side : {&a_out, &b_out}) {
        RendezvousCore& core = side == &a_out ? a : b;
        for (const auto& m : side->Take()) {
          if (const auto q = strova::dvr::ParsePortQuery(m.bytes)) {
            // The answer goes back into the core that sent the query, with the queried address as
            // its sender, as if that peer had replied.
            core.OnMessage(m.to, V(strova::dvr::BuildPortQueryAnswer({*q, 0})), now());
          } else if (strova::dvr::IsPunchSchedule(m.bytes)) {
            ++schedules;
          } else if (m.bytes[0] == strova::dvr::kTypePeerLookupReply) {
            lookup_replies.push_back(m.bytes);
          } else if (ParseDvrRegistrationReply(m.bytes) == kResultOk) {
            ++registered;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  };
  b.OnMessage(dvr,
              V(BuildDvrRegistration({strova::dvr::MakeTextField("shop"),
                                      strova::dvr::MakeTextField("pw")})),
              now());
  pump([&] { return registered == 1; });
  a.OnMessage(viewer,
              V(strova::dvr::BuildPeerLookupRequest(
                  {1, strova::dvr::MakeTextField("shop"), strova::dvr::MakeTextField("pw")})),
              now());
  // The reply is read only when the pump succeeded, since the list is empty otherwise. This also
  // proves that B's registration is visible at A before any punch is timed.
  if (!pump([&] { return !lookup_replies.empty(); }) ||
      strova::dvr::ParsePeerLookupReply(lookup_replies[0])->online != 1) {
    state.SkipWithError("the lookup at A did not find the DVR at B");
    return;
  }
  std::vector<double> micros;
  const std::vector<uint8_t> done{66};
  for (auto _ : state) {
    schedules = 0;
    const auto start = Clock::now();
    a.OnMessage(viewer, V(strova::dvr::BuildPunchRequest(Guid(0x1000))), now());
    // One schedule for each side; the sample ends with the round in which the second is seen.
    if (!pump([&] { return schedules == 2; })) {
      state.SkipWithError("no schedules");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Ends the attempt after the sample is stored, then waits until neither core holds one, so the
    // next request starts from the same state. The counters leave this wait out, but the
    // benchmark's own time per iteration includes it.
    b.OnMessage(dvr, done, now());
    pump([&] { return a.AttemptCount() == 0 && b.AttemptCount() == 0; });
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_PunchAcrossTwoServers)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
