#pragma once
// Kernel checking harness: every form of every slot against the plain form on the same
// seeded inputs (random and extreme), comparing whole output buffers including the bytes
// around the block. Shared by the tests and the timing program.
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/dsp/dsp_table.h"

namespace strova::decoder::kernel_check {

struct Form {
  const char* name;
  uint32_t mask;  // the forced mask that selects this form
  DspTable table;
};

// plain, sse2, avx2 (whether or not the processor offers them).
std::vector<Form> AllForms();
// True when the processor offers every feature the form's mask needs.
bool Offered(const Form& form);

enum class Slot {
  kIdct,
  kIdctTopLeft,
  kInterpolateH8,
  kInterpolateV8,
  kInterpolateHv8,
  kInterpolateH16,
  kInterpolateV16,
  kInterpolateHv16,
  kAddBlock,
  kDequantIntra,
  kDequantInter,
  kPutBlock,
  kCopy8,
  kCopy16,
  kFilterHorizontalEdge,
  kFilterVerticalEdge,
  kEndSimd,
};
inline constexpr int kSlotCount = 17;
const char* SlotName(Slot slot);
// The slot's entry in a table, as an untyped address (to tell forms apart).
const void* SlotEntry(const DspTable& table, Slot slot);

// Runs `trials` seeded random cases plus the slot's extreme cases; returns an empty
// string, or a description of the first difference (with seed and case).
std::string CheckSlot(Slot slot, const DspTable& reference, const DspTable& form, uint64_t seed,
                      int trials);

// Small deterministic generator (splitmix64), so a failing seed replays everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int Range(int lo, int hi) {
    return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t state_;
};

// Inverse transform inputs: the word fills, and blocks whose exact transform leaves 32 bits
// or int16 somewhere (row sums that wrap to small values, row results past int16, column
// sums past 2^31, results past int16), including blocks on either side of those limits.
// Case `trial` of a seeded run: every kind in turn at first, then random kinds.
void FillIdctCase(Rng& rng, int trial, int16_t* block);
// Blocks that are zero outside their top-left 4 x 4: the cases above cut down to it, and
// its own ones beside the range limits (a column sum and a row result of four inputs).
void FillTopLeftIdctCase(Rng& rng, int trial, int16_t* block);

}  // namespace strova::decoder::kernel_check
