// Costs of the helpers that sit on every hot path: the clock and the locks.
#include <benchmark/benchmark.h>

#include "core/monotonic_clock.h"
#include "platform/critical_section.h"
#include "upnp/dotted_quad.h"

namespace {

void BM_LibraryClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(strova::core::LibraryClockMicroseconds());
}
BENCHMARK(BM_LibraryClock)->ThreadRange(1, 4);

void BM_CriticalSectionUncontended(benchmark::State& state) {
  strova::platform::CriticalSection section;
  strova::platform::InitializeCriticalSectionAndSpinCount(&section, 4000);
  for (auto _ : state) {
    strova::platform::EnterCriticalSection(&section);
    strova::platform::LeaveCriticalSection(&section);
  }
  strova::platform::DeleteCriticalSection(&section);
}
BENCHMARK(BM_CriticalSectionUncontended);

void BM_DottedQuad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(strova::upnp::IsDottedQuad("192.168.100.254"));
}
BENCHMARK(BM_DottedQuad);

}  // namespace

BENCHMARK_MAIN();
