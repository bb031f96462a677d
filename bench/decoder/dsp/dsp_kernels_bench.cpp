// Kernel timing: every form of every slot that the processor offers, checked against the
// plain form first (a form that differs is not timed), then a table of speed-ups.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "decoder/dsp/kernel_check.h"

namespace strova::decoder::kernel_check {
namespace {

// Inputs shaped as the decoder uses them: a CIF-sized plane with odd source offsets,
// an aligned prediction buffer, sparse coefficient blocks. The inverse transform gets a
// fresh copy of its block on every call: transformed in place again and again, it would
// be fed picture samples as coefficients, which leave the vector forms' 32-bit range.
constexpr int kPlaneWidth = 352;
constexpr int kPlaneHeight = 64;

struct Inputs {
  alignas(64) uint8_t plane[kPlaneWidth * kPlaneHeight];
  alignas(64) uint8_t target[kPlaneWidth * kPlaneHeight];
  alignas(64) uint8_t prediction[16 * 16];
  alignas(64) int16_t coefficients[64];
  alignas(64) int16_t block[64];
  alignas(64) int16_t transform_source[64];  // a dequantised intra block
  alignas(64) int16_t wide_source[64];       // one whose column sums pass 2^31
  alignas(64) int16_t top_left_source[64];   // levels in the first ten scan positions only
  alignas(64) int16_t transform[64];

  Inputs() {
    Rng rng(42);
    for (uint8_t& b : plane) b = static_cast<uint8_t>(128 + rng.Range(-20, 20));
    std::memcpy(target, plane, sizeof(target));
    for (uint8_t& b : prediction) b = static_cast<uint8_t>(rng.Next());
    for (int16_t& c : coefficients) c = rng.Range(0, 5) == 0 ? rng.Range(-300, 300) : 0;
    for (int16_t& c : block) c = static_cast<int16_t>(rng.Range(-200, 200));
    for (int16_t& c : transform_source) c = rng.Range(0, 5) == 0 ? rng.Range(-300, 300) : 0;
    transform_source[0] = 1024;
    std::memset(top_left_source, 0, sizeof(top_left_source));
    for (int i : {0, 1, 8, 16, 9, 2, 3, 10, 17, 24}) {
      top_left_source[i] = static_cast<int16_t>(rng.Range(-300, 300));
    }
    std::memset(wide_source, 0, sizeof(wide_source));
    wide_source[0] = 2040;  // 528 in the top-left corner
    wide_source[1] = wide_source[8] = 787;
  }
};

Inputs& SharedInputs() {
  static Inputs* inputs = new Inputs();
  return *inputs;
}

// The inverse transform of a block outside the vector forms' range (their wide path).
void TimeWideIdct(benchmark::State& state, const DspTable& t) {
  Inputs& in = SharedInputs();
  for (auto _ : state) {
    std::memcpy(in.transform, in.wide_source, sizeof(in.transform));
    t.idct(in.transform);
    benchmark::ClobberMemory();
  }
}

void Time(benchmark::State& state, const DspTable& t, Slot slot) {
  Inputs& in = SharedInputs();
  const uint8_t* source = in.plane + 3 * kPlaneWidth + 5;  // unaligned, like a motion vector
  uint8_t* destination = in.target + 3 * kPlaneWidth + 16;
  for (auto _ : state) {
    switch (slot) {
      case Slot::kIdct:
        std::memcpy(in.transform, in.transform_source, sizeof(in.transform));
        t.idct(in.transform);
        break;
      case Slot::kIdctTopLeft:
        std::memcpy(in.transform, in.top_left_source, sizeof(in.transform));
        t.idct_top_left(in.transform);
        break;
      case Slot::kInterpolateH8:
        t.interpolate_h8(in.prediction, source, 8, kPlaneWidth);
        break;
      case Slot::kInterpolateV8:
        t.interpolate_v8(in.prediction, source, 8, kPlaneWidth);
        break;
      case Slot::kInterpolateHv8:
        t.interpolate_hv8(in.prediction, source, 8, kPlaneWidth);
        break;
      case Slot::kInterpolateH16:
        t.interpolate_h16(in.prediction, source, 16, kPlaneWidth);
        break;
      case Slot::kInterpolateV16:
        t.interpolate_v16(in.prediction, source, 16, kPlaneWidth);
        break;
      case Slot::kInterpolateHv16:
        t.interpolate_hv16(in.prediction, source, 16, kPlaneWidth);
        break;
      case Slot::kAddBlock:
        t.add_block(destination, in.prediction, in.block, kPlaneWidth, 16);
        break;
      case Slot::kDequantIntra:
        t.dequant_intra(in.block, in.coefficients, 10, 18);
        break;
      case Slot::kDequantInter:
        t.dequant_inter(in.block, in.coefficients, 10);
        break;
      case Slot::kPutBlock:
        t.put_block(destination, in.block, kPlaneWidth, 8);
        break;
      case Slot::kCopy8:
        t.copy8(destination, source, kPlaneWidth, kPlaneWidth);
        break;
      case Slot::kCopy16:
        t.copy16(destination, source, kPlaneWidth, kPlaneWidth);
        break;
      case Slot::kFilterHorizontalEdge:  // one whole CIF luma edge row
        t.filter_horizontal_edge(in.target + 8 * kPlaneWidth, in.plane + 8 * kPlaneWidth,
                                 kPlaneWidth, 10, 5);
        break;
      case Slot::kFilterVerticalEdge:  // one whole CIF luma strip
        t.filter_vertical_edge(in.target + 8 * kPlaneWidth, kPlaneWidth, 10, 5, 8);
        break;
      case Slot::kEndSimd:
        t.end_simd();
        break;
    }
    benchmark::ClobberMemory();
  }
}

constexpr const char* kWideIdct = "idct_wide";

// Collects nanoseconds per call to print the speed-up table after the runs.
// Run with e.g. --benchmark_repetitions=5 on a busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // With --benchmark_repetitions the fastest repetition counts (least disturbed).
      const std::string name = run.run_name.function_name;
      const double ns = run.GetAdjustedRealTime();
      const auto it = nanoseconds_.find(name);
      if (it == nanoseconds_.end() || ns < it->second) nanoseconds_[name] = ns;
    }
  }
  void PrintRatios(const std::vector<Form>& forms) const {
    std::printf("\n%-24s", "slot (ns per call)");
    for (const Form& f : forms) std::printf("%10s", f.name);
    for (size_t f = 1; f < forms.size(); ++f) std::printf("  %s/plain", forms[f].name);
    std::printf("\n");
    std::vector<std::string> rows;
    for (int s = 0; s < kSlotCount - 1; ++s) rows.push_back(SlotName(static_cast<Slot>(s)));
    rows.push_back(kWideIdct);
    for (const std::string& slot : rows) {
      const auto plain = nanoseconds_.find(slot + "/plain");
      std::printf("%-24s", slot.c_str());
      for (const Form& f : forms) {
        const auto it = nanoseconds_.find(slot + "/" + f.name);
        if (it == nanoseconds_.end()) {
          std::printf("%10s", "-");
        } else {
          std::printf("%10.2f", it->second);
        }
      }
      for (size_t f = 1; f < forms.size(); ++f) {
        const auto it = nanoseconds_.find(slot + "/" + forms[f].name);
        if (plain == nanoseconds_.end() || it == nanoseconds_.end() || it->second <= 0) {
          std::printf("  %10s", "-");
        } else {
          std::printf("  %9.2fx", plain->second / it->second);
        }
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace
}  // namespace strova::decoder::kernel_check

int main(int argc, char** argv) {
  using namespace strova::decoder::kernel_check;
  using strova::decoder::DspTable;
  benchmark::Initialize(&argc, argv);
  std::vector<Form> offered;
  for (const Form& form : AllForms()) {
    if (Offered(form)) offered.push_back(form);
  }
  const DspTable plain = offered.front().table;
  int failures = 0;
  for (const Form& form : offered) {
    for (int s = 0; s < kSlotCount - 1; ++s) {
      const Slot slot = static_cast<Slot>(s);
      if (form.mask != offered.front().mask) {
        const std::string diff = CheckSlot(slot, plain, form.table, 1, 300);
        if (!diff.empty()) {
          std::fprintf(stderr, "%s %s differs from plain: %s\n", form.name, SlotName(slot),
                       diff.c_str());
          ++failures;
          continue;
        }
      }
      const DspTable table = form.table;
      benchmark::RegisterBenchmark(
          (std::string(SlotName(slot)) + "/" + form.name).c_str(),
          [table, slot](benchmark::State& state) { Time(state, table, slot); });
    }
    const DspTable table = form.table;
    benchmark::RegisterBenchmark((std::string(kWideIdct) + "/" + form.name).c_str(),
                                 [table](benchmark::State& state) { TimeWideIdct(state, table); });
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(offered);
  benchmark::Shutdown();
  return failures == 0 ? 0 : 1;
}
