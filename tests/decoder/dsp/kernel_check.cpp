/*
 * Compares one form of the kernel table with a reference table by running both on the same
 * generated input and comparing whole buffers, guards included. CheckSlot chooses the check for a
 * slot; the check seeds one Rng and draws strides, misalignment and values from it in a fixed
 * order, so the same seed leads to the same cases. Pixel kernels go through CompareOnTarget, while
 * kernels that write words compare their blocks with FirstDifference directly. An empty string
 * means no difference was found, and the first failing trial ends a check with a message.
 * AllForms, Offered and SlotEntry supply the tables and tell which of them the processor can run.
 */
#include "decoder/dsp/kernel_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace strova::decoder::kernel_check {
namespace {

// Guard bytes around every block: a form that writes outside its block differs from
// the plain form there (and the plain form is checked against the initial guard).
constexpr int kGuard = 48;

// kCount closes the list and is no fill itself: PickFill uses its value, 7, as the number of
// kinds. A new kind belongs before it and needs its own case in FillBytes, otherwise the bytes
// keep their earlier content.
enum class ByteFill { kRandom, kZero, kMax, kZeroOrMax, kNearLimits, kSmooth, kSteps, kCount };

// Overwrites n bytes in memory order. The level is drawn even for fills that ignore it, and it
// carries over from byte to byte for kSmooth and kSteps.
void FillBytes(Rng& rng, ByteFill fill, uint8_t* p, size_t n) {
  int level = rng.Range(0, 255);
  for (size_t i = 0; i < n; ++i) {
    switch (fill) {
      case ByteFill::kRandom:
        p[i] = static_cast<uint8_t>(rng.Next());
        break;
      case ByteFill::kZero:
        p[i] = 0;
        break;
      case ByteFill::kMax:
        p[i] = 255;
        break;
      case ByteFill::kZeroOrMax:
        p[i] = (rng.Next() & 1) ? 255 : 0;
        break;
      case ByteFill::kNearLimits: {
        static constexpr uint8_t kValues[] = {0, 1, 2, 253, 254, 255};
        p[i] = kValues[rng.Next() % 6];
        break;
      }
      case ByteFill::kSmooth:  // small steps, so the filters' activity tests pass often
        // The walk follows memory order, so horizontal neighbours differ by at most 3, but
        // vertical neighbours lie a whole stride apart: with a stride of 8 they can differ by up
        // to 24.
        level += rng.Range(-3, 3);
        level = level < 0 ? 0 : (level > 255 ? 255 : level);
        p[i] = static_cast<uint8_t>(level);
        break;
      case ByteFill::kSteps:  // flat runs with jumps
        // A new level is drawn with a chance of about one in eight, which gives runs of about
        // eight equal bytes.
        if (rng.Range(0, 7) == 0) level = rng.Range(0, 255);
        p[i] = static_cast<uint8_t>(level);
        break;
      case ByteFill::kCount:
        break;
    }
  }
}

// The first 14 trials go through the seven fills twice in order, so even a short run meets each of
// them; trial 9 gives 9 % 7 = 2, kMax. Later trials choose at random.
ByteFill PickFill(Rng& rng, int trial) {
  const int count = static_cast<int>(ByteFill::kCount);
  return static_cast<ByteFill>(trial < 2 * count ? trial % count : rng.Range(0, count - 1));
}

enum class WordFill {
  kSmall,
  kCoefficientRange,
  kFull,
  kExtremes,
  kCoefficientExtremes,
  kSparse,
  kCount
};

// Here n counts words, not bytes. The caller's choice of fill decides whether values stay in the
// coefficient range -2048..2047 or use the whole int16 range, where sums and products in a kernel
// are most likely to saturate or wrap.
void FillWords(Rng& rng, WordFill fill, int16_t* p, int n) {
  // Mostly neighbours on both sides of a limit, such as -2049 and -2048 or 1023, 1024 and 1025, so
  // that a comparison that is off by one gives a different result.
  static constexpr int16_t kExtremes[] = {-32768, -32767, -2049, -2048, -1025, -1024, -512,
                                          -256,   -1,     0,     1,     255,   256,   511,
                                          1023,   1024,   1025,  2047,  2048,  32766, 32767};
  // 2048 is one more than the largest value kCoefficientRange can produce.
  static constexpr int16_t kCoefficientExtremes[] = {-2048, 0, 2048, 2047};
  for (int i = 0; i < n; ++i) {
    switch (fill) {
      case WordFill::kSmall:
        p[i] = static_cast<int16_t>(rng.Range(-300, 300));
        break;
      case WordFill::kCoefficientRange:
        p[i] = static_cast<int16_t>(rng.Range(-2048, 2047));
        break;
      case WordFill::kFull:
        p[i] = static_cast<int16_t>(rng.Next());
        break;
      case WordFill::kExtremes:
        p[i] = kExtremes[rng.Next() % (sizeof(kExtremes) / sizeof(kExtremes[0]))];
        break;
      case WordFill::kCoefficientExtremes:
        p[i] = kCoefficientExtremes[rng.Next() % 4];
        break;
      case WordFill::kSparse:
        // About one word in ten is nonzero, so many rows and columns are entirely zero and any
        // shortcut a form takes for them gets exercised.
        p[i] = rng.Range(0, 9) == 0 ? static_cast<int16_t>(rng.Range(-2048, 2047)) : 0;
        break;
      case WordFill::kCount:
        break;
    }
  }
}

// Same scheme as PickFill with six kinds: trials 0 to 11 go through them twice, and later ones are
// random. Callers may pass a divided trial number to make the rotation slower.
WordFill PickWordFill(Rng& rng, int trial) {
  const int count = static_cast<int>(WordFill::kCount);
  return static_cast<WordFill>(trial < 2 * count ? trial % count : rng.Range(0, count - 1));
}

// A byte buffer with guards and a random misalignment.
struct ByteArea {
  std::vector<uint8_t> bytes;
  // Kept as an offset and not as a pointer, so that a copied area refers to its own bytes.
  // CompareOnTarget depends on this when it copies a Target for each form.
  size_t offset = 0;
  uint8_t* at() { return bytes.data() + offset; }
};

ByteArea MakeArea(Rng& rng, size_t payload) {
  ByteArea area;
  // The payload starts 48 to 79 bytes into the vector, which varies its alignment while leaving at
  // least kGuard bytes in front. With offset 50 and a payload of 64 the vector holds 50 + 64 + 48
  // = 162 bytes.
  area.offset = kGuard + static_cast<size_t>(rng.Range(0, 31));
  area.bytes.resize(area.offset + payload + kGuard);
  return area;
}

// The trials share one generator, so a reported case is reached again by running the same seed
// from trial 0 up to that number, not by starting at it.
std::string Describe(const char* slot, uint64_t seed, int trial, const std::string& what) {
  char text[256];
  std::snprintf(text, sizeof(text), "%s: seed %llu case %d: ", slot,
                static_cast<unsigned long long>(seed), trial);
  // The detail is appended outside the fixed buffer, so its length is not cut by the snprintf
  // limit.
  return text + what;
}

template <typename T>
std::string FirstDifference(const std::vector<T>& expected, const std::vector<T>& actual,
                            size_t block_start) {
  // Both vectors must have the same length, since only the expected size bounds the loop. Callers
  // ensure this by making both as copies of one buffer.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      char text[160];
      // The subtraction is signed so that a change in the leading guard shows as a negative
      // position: index 45 with the block at 50 is reported as -5.
      std::snprintf(text, sizeof(text), "element %lld from the block start: plain %d, form %d",
                    static_cast<long long>(i) - static_cast<long long>(block_start),
                    static_cast<int>(expected[i]), static_cast<int>(actual[i]));
      return text;
    }
  }
  return "";
}

// The plain form must write exactly the block: compares everything outside it.
std::string OutsideChanged(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                           const std::function<bool(size_t)>& inside) {
  // Compares with the content from before the call, so it needs no second form. A write that
  // happens to store the value already there goes unnoticed, which is why the guards hold random
  // bytes.
  for (size_t i = 0; i < before.size(); ++i) {
    if (!inside(i) && before[i] != after[i]) {
      return "the plain form wrote outside the block at byte " + std::to_string(i);
    }
  }
  return "";
}

// A destination rectangle of `rows` x `columns` with stride inside a guarded area.
struct Target {
  ByteArea area;
  int stride = 0;
  int rows = 0;
  int columns = 0;
  bool Inside(size_t i) const {
    // Must come before the subtraction: the types are unsigned, so a byte in the leading guard
    // would otherwise wrap to a huge relative position.
    if (i < area.offset) return false;
    const size_t rel = i - area.offset;
    // The quotient is the row and the remainder the column. With stride 20 and 8 columns, relative
    // byte 27 is row 1, column 7 and inside; byte 28 is column 8, in the gap between rows, and
    // outside.
    return rel / stride < static_cast<size_t>(rows) && rel % stride < static_cast<size_t>(columns);
  }
};

// The stride must be at least the number of columns, or rows would overlap and Inside would accept
// the wrong bytes. The gaps between rows are part of the payload and are watched like the guards.
Target MakeTarget(Rng& rng, int rows, int columns, int stride) {
  Target t;
  t.stride = stride;
  t.rows = rows;
  t.columns = columns;
  t.area = MakeArea(rng, static_cast<size_t>(rows) * stride);
  // Covers guards, gaps and the block itself, so a pixel that a form forgets to write also tends
  // to differ from the reference.
  FillBytes(rng, ByteFill::kRandom, t.area.bytes.data(), t.area.bytes.size());
  return t;
}

// Runs both forms on copies of one destination and compares.
std::string CompareOnTarget(const Target& target,
                            const std::function<void(uint8_t* dst, int stride)>& reference,
                            const std::function<void(uint8_t* dst, int stride)>& form) {
  Target expected = target, actual = target;
  reference(expected.area.at(), target.stride);
  form(actual.area.at(), target.stride);
  // Done before the forms are compared: if both wrote the same wrong bytes outside the block,
  // their buffers would be equal and the comparison alone would report nothing.
  std::string diff = OutsideChanged(target.area.bytes, expected.area.bytes,
                                    [&](size_t i) { return target.Inside(i); });
  if (!diff.empty()) return diff;
  return FirstDifference(expected.area.bytes, actual.area.bytes, target.area.offset);
}

// Handles kernels that read one source and write an n x n block. The extra argument is the number
// of additional source rows and columns that may be read: with n 16 and extra 1 the source has 17
// rows and a stride of 17 to 96. Both forms read the same source buffer, and only the destination
// is copied for each.
std::string CheckPixelKernel(const char* name, int n, int extra, InterpolateFn reference,
                             InterpolateFn form, uint64_t seed, int trials) {
  Rng rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    const int src_stride = rng.Range(n + extra, 96);
    // About a quarter of the trials use a packed destination, where there is no gap and a write
    // past the end of one row lands in the next row.
    const int dst_stride = rng.Range(0, 3) == 0 ? n : rng.Range(n, 96);
    ByteArea src = MakeArea(rng, static_cast<size_t>(n + extra) * src_stride);
    FillBytes(rng, PickFill(rng, trial), src.bytes.data(), src.bytes.size());
    const Target target = MakeTarget(rng, n, n, dst_stride);
    const uint8_t* s = src.at();
    std::string diff = CompareOnTarget(
        target, [&](uint8_t* d, int ds) { reference(d, s, ds, src_stride); },
        [&](uint8_t* d, int ds) { form(d, s, ds, src_stride); });
    if (!diff.empty()) return Describe(name, seed, trial, diff);
  }
  return "";
}

// A block of 64 words at a random (possibly odd) word offset inside guards.
struct WordBlock {
  std::vector<int16_t> words;
  size_t offset = 0;
  int16_t* at() { return words.data() + offset; }
};

WordBlock MakeWordBlock(Rng& rng, WordFill fill, int count = 64) {
  WordBlock b;
  // Counted in words, so an odd offset puts the block only 2 bytes past an even one, an address
  // that cannot be 16-byte aligned. At least 16 words lie in front, and 16 follow the block.
  b.offset = 16 + static_cast<size_t>(rng.Range(0, 15));
  b.words.resize(b.offset + count + 16);
  // The whole vector gets random words first and the block is then overwritten, so that the guards
  // stay random whatever fill the block has. The reverse order would destroy the block.
  FillWords(rng, WordFill::kFull, b.words.data(), static_cast<int>(b.words.size()));
  FillWords(rng, fill, b.at(), count);
  return b;
}

// The transform works in place, so each form gets its own copy and the comparison covers the
// output and the guard words together. Results must match exactly, with no rounding tolerance.
std::string CheckIdct(const DspTable& ref, const DspTable& form, uint64_t seed, int trials) {
  Rng rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    WordBlock input = MakeWordBlock(rng, WordFill::kFull);
    // Replaces the 64 words of the block; the kFull fill before it matters only for the guards.
    FillIdctCase(rng, trial, input.at());
    WordBlock expected = input, actual = input;
    ref.idct(expected.at());
    form.idct(actual.at());
    std::string diff = FirstDifference(expected.words, actual.words, input.offset);
    if (!diff.empty()) return Describe("idct", seed, trial, diff);
  }
  return "";
}

// The top-left form against the reference's full transform: it must stand in for it.
std::string CheckIdctTopLeft(const DspTable& ref, const DspTable& form, uint64_t seed,
                             int trials) {
  Rng rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    WordBlock input = MakeWordBlock(rng, WordFill::kFull);
    // Leaves nonzero values only in the 4 x 4 corner. The reference transforms all 64 inputs, so
    // the two results are comparable only when the rest is zero.
    FillTopLeftIdctCase(rng, trial, input.at());
    WordBlock expected = input, actual = input;
    ref.idct(expected.at());
    // The reference side calls idct and not its own idct_top_left, so passing the plain table as
    // the form is a useful check too.
    form.idct_top_left(actual.at());
    std::string diff = FirstDifference(expected.words, actual.words, input.offset);
    if (!diff.empty()) return Describe("idct_top_left", seed, trial, diff);
  }
  return "";
}

// Gives the DC divisor for a quantiser. Luma: 6 gives 12, 10 gives 18 and 30 gives 44. Chroma: 10
// gives 23 / 2 = 11 and 30 gives 24. The first test also catches zero and negative quantisers,
// which CheckDequant passes on purpose; they yield 8.
int DcScaler(int q, bool luma) {
  if (q <= 4) return 8;
  if (luma) return q <= 8 ? 2 * q : (q <= 24 ? q + 8 : 2 * q - 16);
  return q <= 24 ? (q + 13) / 2 : q - 6;
}

std::string CheckDequant(bool intra, const DspTable& ref, const DspTable& form, uint64_t seed,
                         int trials) {
  static constexpr int kOddQuantisers[] = {0, -7, 32, 33, 1000};
  Rng rng(seed);
  const char* name = intra ? "dequant_intra" : "dequant_inter";
  for (int trial = 0; trial < trials; ++trial) {
    // Every quantiser 1..31 with each fill, then random ones (a few outside 1..31).
    int q = 1 + trial % 31;
    // The systematic part takes 31 * 6 = 186 trials, so a shorter run does not cover each pair of
    // quantiser and fill. Trial 40, for example, has q = 1 + 40 % 31 = 10 and fill 40 / 31 = 1,
    // kCoefficientRange. After that only q becomes random, and the fill still changes every 31
    // trials.
    if (trial >= 31 * static_cast<int>(WordFill::kCount)) {
      q = rng.Range(0, 15) == 0 ? kOddQuantisers[rng.Range(0, 4)] : rng.Range(1, 31);
    }
    const WordFill fill = static_cast<WordFill>((trial / 31) % static_cast<int>(WordFill::kCount));
    // One trial in eight takes an arbitrary scaler, including zero and negative ones; the others
    // use the value that belongs to q for luma or chroma. It is drawn for inter blocks as well but
    // only the intra kernels receive it.
    const int scaler = rng.Range(0, 7) == 0 ? rng.Range(-64, 200) : DcScaler(q, rng.Next() & 1);
    WordBlock input = MakeWordBlock(rng, fill);
    // The kernels are tried with destination equal to source as well as separate. In place, a form
    // that stores a result before reading all the inputs it needs would show here.
    const bool in_place = rng.Next() & 1;
    WordBlock expected_out = MakeWordBlock(rng, WordFill::kFull);
    WordBlock actual_out = expected_out;
    WordBlock expected_in = input, actual_in = input;
    int16_t* expected_dst = in_place ? expected_in.at() : expected_out.at();
    int16_t* actual_dst = in_place ? actual_in.at() : actual_out.at();
    if (intra) {
      ref.dequant_intra(expected_dst, expected_in.at(), q, scaler);
      form.dequant_intra(actual_dst, actual_in.at(), q, scaler);
    } else {
      ref.dequant_inter(expected_dst, expected_in.at(), q);
      form.dequant_inter(actual_dst, actual_in.at(), q);
    }
    // In place this compares the results. Otherwise it verifies that the form left its source as
    // the reference did, and the next comparison covers the separate output.
    std::string diff = FirstDifference(expected_in.words, actual_in.words, input.offset);
    if (diff.empty()) diff = FirstDifference(expected_out.words, actual_out.words, input.offset);
    if (!diff.empty()) {
      return Describe(name, seed, trial,
                      "q " + std::to_string(q) + " scaler " + std::to_string(scaler) + ": " + diff);
    }
  }
  return "";
}

std::string CheckAddBlock(const DspTable& ref, const DspTable& form, uint64_t seed, int trials) {
  Rng rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    const int pred_stride = rng.Range(0, 3) == 0 ? 8 : rng.Range(8, 96);
    ByteArea pred = MakeArea(rng, 8u * pred_stride);
    FillBytes(rng, PickFill(rng, trial), pred.bytes.data(), pred.bytes.size());
    // Dividing by 3 moves the residual fill more slowly than the prediction fill, so the two do
    // not advance in step. Trial 10 pairs byte fill 10 % 7 = 3, kZeroOrMax, with word fill 10 / 3
    // = 3, kExtremes, a case where the sum has to be clamped at both ends.
    WordBlock residual = MakeWordBlock(rng, PickWordFill(rng, trial / 3));
    const Target target = MakeTarget(rng, 8, 8, rng.Range(8, 96));
    const uint8_t* p = pred.at();
    const int16_t* r = residual.at();
    std::string diff = CompareOnTarget(
        target, [&](uint8_t* d, int ds) { ref.add_block(d, p, r, ds, pred_stride); },
        [&](uint8_t* d, int ds) { form.add_block(d, p, r, ds, pred_stride); });
    if (!diff.empty()) return Describe("add_block", seed, trial, diff);
  }
  return "";
}

std::string CheckPutBlock(const DspTable& ref, const DspTable& form, uint64_t seed, int trials) {
  Rng rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    // Distance between source rows in words, not bytes. Half the trials use a packed 8 x 8 block;
    // a distance of 12 makes a source of 8 * 12 = 96 words, of which each row uses the first 8.
    const int per_row = rng.Range(0, 1) ? 8 : rng.Range(8, 24);
    WordBlock values = MakeWordBlock(rng, PickWordFill(rng, trial), 8 * per_row);
    const Target target = MakeTarget(rng, 8, 8, rng.Range(8, 96));
    const int16_t* v = values.at();
    std::string diff = CompareOnTarget(
        target, [&](uint8_t* d, int ds) { ref.put_block(d, v, ds, per_row); },
        [&](uint8_t* d, int ds) { form.put_block(d, v, ds, per_row); });
    if (!diff.empty()) return Describe("put_block", seed, trial, diff);
  }
  return "";
}

struct FilterParameters {
  int beta;
  int tc;
};

FilterParameters PickFilterParameters(Rng& rng) {
  // Zero, negative and larger than byte parameters: a form that narrows them to 8 or 16 bits, or
  // compares them unsigned, can differ from the plain form here.
  static constexpr FilterParameters kOdd[] = {{0, 0},  {-1, -1},   {256, 300}, {1000, 2},
                                              {5, -3}, {255, 255}, {1, 0}};
  // One draw in six takes an odd pair and one in six any byte values; the other four stay in the
  // usual range, where the filter is more likely to change pixels.
  switch (rng.Range(0, 5)) {
    case 0:
      return kOdd[rng.Range(0, 6)];
    case 1:
      return {rng.Range(0, 255), rng.Range(0, 255)};
    default:
      return {rng.Range(5, 20), rng.Range(2, 26)};  // the post-filter's own range
  }
}

int PickPlaneWidth(Rng& rng) {
  // Multiples of 8 as the post-filter uses them; sometimes other widths for the tails.
  return rng.Range(0, 5) == 0 ? rng.Range(1, 90) : 8 * rng.Range(1, 48);
}

std::string CheckHorizontalEdge(const DspTable& ref, const DspTable& form, uint64_t seed,
                                int trials) {
  Rng rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    const int width = PickPlaneWidth(rng);
    const FilterParameters fp = PickFilterParameters(rng);
    ByteArea src = MakeArea(rng, 6u * width);
    FillBytes(rng, PickFill(rng, trial), src.bytes.data(), src.bytes.size());
    const Target target = MakeTarget(rng, 6, width, width);
    // The edge lies between the third and fourth of six rows, and both pointers address the
    // fourth, so the kernel has three rows on each side to work with. Source and destination share
    // one stride, equal to the width, so there is no gap between rows.
    const uint8_t* s = src.at() + 3 * width;
    std::string diff = CompareOnTarget(
        target,
        [&](uint8_t* d, int stride) {
          ref.filter_horizontal_edge(d + 3 * stride, s, stride, fp.beta, fp.tc);
        },
        [&](uint8_t* d, int stride) {
          form.filter_horizontal_edge(d + 3 * stride, s, stride, fp.beta, fp.tc);
        });
    if (!diff.empty()) {
      return Describe("filter_horizontal_edge", seed, trial,
                      "width " + std::to_string(width) + " beta " + std::to_string(fp.beta) +
                          " tc " + std::to_string(fp.tc) + ": " + diff);
    }
    // The column range form on the same rows, any range inside them.
    const int begin = rng.Range(0, width);
    const int end = rng.Range(begin, width);
    diff = CompareOnTarget(
        target,
        [&](uint8_t* d, int stride) {
          ref.filter_horizontal_edge_columns(d + 3 * stride, s, stride, begin, end, fp.beta,
                                             fp.tc);
        },
        [&](uint8_t* d, int stride) {
          form.filter_horizontal_edge_columns(d + 3 * stride, s, stride, begin, end, fp.beta,
                                              fp.tc);
        });
    if (!diff.empty()) {
      return Describe("filter_horizontal_edge_columns", seed, trial,
                      "width " + std::to_string(width) + " columns " + std::to_string(begin) +
                          ".." + std::to_string(end) + ": " + diff);
    }
  }
  return "";
}

std::string CheckVerticalEdge(const DspTable& ref, const DspTable& form, uint64_t seed,
                              int trials) {
  Rng rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    const int width = PickPlaneWidth(rng);
    // Most trials use the full 8 rows. The rest use 1 to 8, so that a form that handles eight rows
    // at a time must still leave the rows below the last one alone.
    const int rows = rng.Range(0, 3) == 0 ? rng.Range(1, 8) : 8;
    const FilterParameters fp = PickFilterParameters(rng);
    Target target = MakeTarget(rng, rows, width, width);
    // This filter has no separate source: it reads and writes the same pixels. The chosen pattern
    // therefore goes into the target itself, after MakeTarget has filled it, and the guards remain
    // random.
    FillBytes(rng, PickFill(rng, trial), target.area.at(), static_cast<size_t>(rows) * width);
    std::string diff = CompareOnTarget(
        target,
        [&](uint8_t* d, int stride) { ref.filter_vertical_edge(d, stride, fp.beta, fp.tc, rows); },
        [&](uint8_t* d, int stride) {
          form.filter_vertical_edge(d, stride, fp.beta, fp.tc, rows);
        });
    if (!diff.empty()) {
      return Describe("filter_vertical_edge", seed, trial,
                      "width " + std::to_string(width) + " rows " + std::to_string(rows) +
                          " beta " + std::to_string(fp.beta) + " tc " + std::to_string(fp.tc) +
                          ": " + diff);
    }
    // The column range form: edges from a multiple of 8 up to any bound inside the rows.
    const int first_edge = 8 * rng.Range(1, width / 8 + 1);
    const int bound = rng.Range(0, width);
    diff = CompareOnTarget(
        target,
        [&](uint8_t* d, int stride) {
          ref.filter_vertical_edge_columns(d, stride, first_edge, bound, fp.beta, fp.tc, rows);
        },
        [&](uint8_t* d, int stride) {
          form.filter_vertical_edge_columns(d, stride, first_edge, bound, fp.beta, fp.tc, rows);
        });
    if (!diff.empty()) {
      return Describe("filter_vertical_edge_columns", seed, trial,
                      "width " + std::to_string(width) + " rows " + std::to_string(rows) +
                          " edges " + std::to_string(first_edge) + ".." + std::to_string(bound) +
                          ": " + diff);
    }
  }
  return "";
}

}  // namespace

namespace {

// Inverse transform inputs beside the word fills.
enum class IdctCase {
  kWords,
  kFlat,
  kLargestRows,
  kPeak,
  kPeakNearColumnLimit,
  kDcAndFirstAc,
  kRowNearInt16Limit,
  kRowSumWraps,
  kScaledRandom,
  kCount
};

// Clamps where a plain cast would wrap and flip the sign. FillPeak needs this for amplitude
// -32768: times a sign of -1 it is 32768, which becomes 32767.
int16_t Saturate(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// The transform's coefficient for output k of input v (every pass uses the same 8-point
// matrix, whose entries are never 0).
int Coefficient(int k, int v) {
  // Fixed point with 65536 standing for 1. Input 0 has weight 1, without the factor sqrt(2) that
  // the formula would give it; k = 0, v = 1 yields 90901, about 1.387.
  return v == 0 ? 65536
                : static_cast<int>(
                      std::lround(65536 * M_SQRT2 * std::cos((2 * k + 1) * v * M_PI / 16)));
}
// Two signs are enough because no coefficient is 0.
int CoefficientSign(int k, int v) { return Coefficient(k, v) < 0 ? -1 : 1; }

// Signs that drive output (k, l) to the largest magnitude the amplitude allows: every
// row result of column l and every term of the column sum has the same sign.
void FillPeak(int k, int l, int amplitude, int16_t* block) {
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      // v is the row and u the column of the input. The factor for l makes all eight terms of a
      // row result positive or all negative, and the factor for k does the same for the column
      // sum. The absolute coefficients of any output add up to about 7.47, so the whole gain is
      // 7.47 * 7.47 / 8, about 6.98.
      block[8 * v + u] = Saturate(amplitude * CoefficientSign(k, v) * CoefficientSign(l, u));
    }
  }
}

}  // namespace

// Overwrites all 64 words with one kind of input. The first 18 trials go through the nine kinds
// twice, then the kind is random. The position (k, l) and the sign are drawn before the switch,
// for kinds that ignore them too.
void FillIdctCase(Rng& rng, int trial, int16_t* block) {
  static constexpr int kPeakAmplitudes[] = {2048,  -2048, 2047,  1024,  -1024, 4095,
                                            -4096, 4096,  -4097, 32767, -32768};
  const int k = rng.Range(0, 7), l = rng.Range(0, 7);
  const int sign = (rng.Next() & 1) ? 1 : -1;
  const int count = static_cast<int>(IdctCase::kCount);
  const IdctCase kind =
      static_cast<IdctCase>(trial < 2 * count ? trial % count : rng.Range(0, count - 1));
  switch (kind) {
    case IdctCase::kWords:
      // Trials 0 and 9 both land here; the division turns them into 0 and 1, so the word fills
      // advance one by one instead of skipping ahead by nine.
      FillWords(rng, PickWordFill(rng, trial / count), block, 64);
      break;
    case IdctCase::kFlat:
      std::fill_n(block, 64, static_cast<int16_t>(rng.Next() & 1 ? 2048 : -2048));
      break;
    case IdctCase::kLargestRows:  // signs that drive every row result to its largest magnitude
      for (int i = 0; i < 64; ++i) block[i] = ((i * 5 + i / 8) & 2) ? 2048 : -2048;
      break;
    case IdctCase::kPeak:
      // Amplitudes run from ordinary coefficients up to the int16 limits, where the exact result
      // is far beyond 32 bits and the forms must still agree on the outcome.
      FillPeak(k, l, kPeakAmplitudes[rng.Next() % std::size(kPeakAmplitudes)], block);
      break;
    case IdctCase::kPeakNearColumnLimit:
      // Amplitude 73 puts output (k, l) at about 510, 74 at about 517: the column sum
      // crosses 2^31 within this range, and the noise moves it in finer steps.
      FillPeak(k, l, sign * rng.Range(64, 84), block);
      for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(block[i] + rng.Range(-12, 12));
      break;
    case IdctCase::kDcAndFirstAc: {
      // As an intra block of a bright picture: a large DC and the first horizontal and
      // vertical coefficients, giving outputs around 512 in a corner.
      std::fill_n(block, 64, int16_t{0});
      // All three share one sign so that they add up in a corner. Output (0, 0) is (DC + 1.387 *
      // (a + b)) / 8, from about 361 to 637 before the extra coefficients, which lies on both
      // sides of 512.
      block[0] = static_cast<int16_t>(sign * rng.Range(1500, 2047));
      block[1] = static_cast<int16_t>(sign * rng.Range(500, 1100));
      block[8] = static_cast<int16_t>(sign * rng.Range(500, 1100));
      for (int n = rng.Range(0, 4); n > 0; --n) {
        // Starting at index 2 keeps the DC and the first horizontal coefficient, though index 8,
        // the first vertical one, can still be replaced.
        block[rng.Range(2, 63)] = static_cast<int16_t>(rng.Range(-200, 200));
      }
      break;
    }
    case IdctCase::kRowNearInt16Limit: {
      // One row whose result l is about 59.8 times the amplitude: 548 still fits int16,
      // 549 does not. The other rows are small.
      FillWords(rng, WordFill::kSmall, block, 64);
      const int v = rng.Range(0, 7);
      const int amplitude = sign * rng.Range(540, 556);
      // Written after the small fill, which would otherwise overwrite the row.
      for (int u = 0; u < 8; ++u) {
        block[8 * v + u] = static_cast<int16_t>(amplitude * CoefficientSign(l, u));
      }
      // In half the trials the other rows shrink from at most 300 to at most 18, so the column
      // sums are dominated by the one large row.
      if (rng.Next() & 1) {
        for (int i = 0; i < 64; ++i) {
          if (i / 8 != v) block[i] = static_cast<int16_t>(block[i] / 16);
        }
      }
      break;
    }
    case IdctCase::kRowSumWraps: {
      // Rows m / 8 times a row of the matrix (rounded): the sum for output k is about
      // m * 2^32, which 32-bit arithmetic wraps to a small row result, and every other
      // output of the row is small as well. Only the inputs show that the row is out of
      // range.
      std::fill_n(block, 64, int16_t{0});
      for (int n = rng.Range(1, 3); n > 0; --n) {
        const int v = rng.Range(0, 7);
        const int m = sign * rng.Range(1, 2);
        for (int u = 0; u < 8; ++u) {
          // The squared coefficients for one k sum to 8 * 2^32, so dividing by 8 leaves m * 2^32,
          // while for the other outputs the terms cancel apart from rounding. With k = 0 and m = 1
          // the row starts 8192, 11363. The largest entry, for m = 2, is 22725, so nothing is
          // clipped here. Drawing the same row twice replaces it and does not add to it.
          block[8 * v + u] = Saturate(static_cast<int>(std::lround(m * Coefficient(k, u) / 8.0)));
        }
      }
      break;
    }
    case IdctCase::kScaledRandom: {
      // Random blocks on a logarithmic scale, so that their largest exact output falls
      // anywhere from well inside the 32-bit range to well outside it.
      const int scale = 1 + static_cast<int>(rng.Next() % (uint64_t{1} << rng.Range(0, 9)));
      for (int i = 0; i < 64; ++i) block[i] = Saturate(rng.Range(-64, 64) * scale);
      break;
    }
    case IdctCase::kCount:
      break;
  }
}

// Produces input for idct_top_left in four kinds, cycled twice over trials 0 to 7 and random
// afterwards. Whatever the kind, the last loop enforces the rule that only the first four rows and
// columns may be nonzero.
void FillTopLeftIdctCase(Rng& rng, int trial, int16_t* block) {
  const int kind = trial < 8 ? trial % 4 : rng.Range(0, 3);
  const int k = rng.Range(0, 7), l = rng.Range(0, 7);
  const int sign = (rng.Next() & 1) ? 1 : -1;
  switch (kind) {
    case 0:
      // Dividing the trial by 4 lets the general kinds follow their own rotation: trials 0 and 4
      // reach kinds 0 and 1 there. Whatever they put outside the corner is cleared below.
      FillIdctCase(rng, trial / 4, block);
      break;
    case 1:
      // Sixteen inputs reach about 0.42 of the gain of 64: the column test's limit lies
      // near amplitude 172 instead of 73.
      FillPeak(k, l, sign * rng.Range(120, 260), block);
      for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(block[i] + rng.Range(-12, 12));
      break;
    case 2: {
      // One row whose result l passes int16 near amplitude 840 (four inputs).
      FillWords(rng, WordFill::kSmall, block, 64);
      // Only rows 0 to 3 qualify, since a large row further down would be cleared again at the
      // end.
      const int v = rng.Range(0, 3);
      const int amplitude = sign * rng.Range(780, 900);
      for (int u = 0; u < 4; ++u) {
        block[8 * v + u] = static_cast<int16_t>(amplitude * CoefficientSign(l, u));
      }
      break;
    }
    default:
      // As decoded: a few levels anywhere in the corner, the DC among them or not.
      std::fill_n(block, 64, int16_t{0});
      // Positions can repeat, in which case the later value replaces the earlier one, so the count
      // is an upper limit for the nonzero levels.
      for (int n = rng.Range(1, 16); n > 0; --n) {
        block[8 * rng.Range(0, 3) + rng.Range(0, 3)] = static_cast<int16_t>(rng.Range(-2048, 2047));
      }
      break;
  }
  for (int i = 0; i < 64; ++i) {
    // Index 27 is row 3, column 3 and stays; index 28 is row 3, column 4 and is cleared.
    if (i / 8 >= 4 || i % 8 >= 4) block[i] = 0;
  }
}

// The order from plain to avx2 is a contract: the dispatch tests index the result by position. The
// tables are filled whether or not the processor has the instructions, so ask Offered before
// calling through one; comparing entries needs no such test.
std::vector<Form> AllForms() {
  std::vector<Form> forms = {
      {"plain", kDspMaskPlain, {}}, {"sse2", kDspMaskSse2, {}}, {"avx2", kDspMaskAvx2, {}}};
  for (Form& f : forms) DspFill(f.mask, &f.table);
  return forms;
}

bool Offered(const Form& form) {
  // The forced bit marks a request and is not a processor feature, so CpuDetect does not report
  // it. Left in, it would make every form that carries it look unavailable.
  const uint32_t needed = form.mask & ~kCpuForced;
  return (CpuDetect() & needed) == needed;
}

// Indexed by the numeric value of the slot, so the names must follow the order of the enum. A slot
// added without a name would leave a null pointer at the end of the array.
const char* SlotName(Slot slot) {
  static constexpr const char* kNames[kSlotCount] = {"idct",
                                                     "idct_top_left",
                                                     "interpolate_h8",
                                                     "interpolate_v8",
                                                     "interpolate_hv8",
                                                     "interpolate_h16",
                                                     "interpolate_v16",
                                                     "interpolate_hv16",
                                                     "add_block",
                                                     "dequant_intra",
                                                     "dequant_inter",
                                                     "put_block",
                                                     "copy8",
                                                     "copy16",
                                                     "filter_horizontal_edge",
                                                     "filter_vertical_edge",
                                                     "end_simd"};
  return kNames[static_cast<int>(slot)];
}

// Turns a slot into an address that can be compared across tables; it is for identity only and not
// for calling. The two column range filters have no slot of their own and are checked along with
// their full width forms. A value outside the enum gives null.
const void* SlotEntry(const DspTable& t, Slot slot) {
  switch (slot) {
    case Slot::kIdct:
      return reinterpret_cast<const void*>(t.idct);
    case Slot::kIdctTopLeft:
      return reinterpret_cast<const void*>(t.idct_top_left);
    case Slot::kInterpolateH8:
      return reinterpret_cast<const void*>(t.interpolate_h8);
    case Slot::kInterpolateV8:
      return reinterpret_cast<const void*>(t.interpolate_v8);
    case Slot::kInterpolateHv8:
      return reinterpret_cast<const void*>(t.interpolate_hv8);
    case Slot::kInterpolateH16:
      return reinterpret_cast<const void*>(t.interpolate_h16);
    case Slot::kInterpolateV16:
      return reinterpret_cast<const void*>(t.interpolate_v16);
    case Slot::kInterpolateHv16:
      return reinterpret_cast<const void*>(t.interpolate_hv16);
    case Slot::kAddBlock:
      return reinterpret_cast<const void*>(t.add_block);
    case Slot::kDequantIntra:
      return reinterpret_cast<const void*>(t.dequant_intra);
    case Slot::kDequantInter:
      return reinterpret_cast<const void*>(t.dequant_inter);
    case Slot::kPutBlock:
      return reinterpret_cast<const void*>(t.put_block);
    case Slot::kCopy8:
      return reinterpret_cast<const void*>(t.copy8);
    case Slot::kCopy16:
      return reinterpret_cast<const void*>(t.copy16);
    case Slot::kFilterHorizontalEdge:
      return reinterpret_cast<const void*>(t.filter_horizontal_edge);
    case Slot::kFilterVerticalEdge:
      return reinterpret_cast<const void*>(t.filter_vertical_edge);
    case Slot::kEndSimd:
      return reinterpret_cast<const void*>(t.end_simd);
  }
  return nullptr;
}

// The reference must be a table the processor can run, just like the form. With zero trials the
// loops do not run and the result is empty, the same as for a pass, so callers must pass a
// positive count.
std::string CheckSlot(Slot slot, const DspTable& ref, const DspTable& form, uint64_t seed,
                      int trials) {
  switch (slot) {
    case Slot::kIdct:
      return CheckIdct(ref, form, seed, trials);
    case Slot::kIdctTopLeft:
      return CheckIdctTopLeft(ref, form, seed, trials);
    case Slot::kInterpolateH8:
      // The 1 allows for the extra source column or row that interpolation between neighbouring
      // pixels needs; the same allowance serves the horizontal, vertical and combined kernels.
      return CheckPixelKernel("interpolate_h8", 8, 1, ref.interpolate_h8, form.interpolate_h8, seed,
                              trials);
    case Slot::kInterpolateV8:
      return CheckPixelKernel("interpolate_v8", 8, 1, ref.interpolate_v8, form.interpolate_v8, seed,
                              trials);
    case Slot::kInterpolateHv8:
      return CheckPixelKernel("interpolate_hv8", 8, 1, ref.interpolate_hv8, form.interpolate_hv8,
                              seed, trials);
    case Slot::kInterpolateH16:
      return CheckPixelKernel("interpolate_h16", 16, 1, ref.interpolate_h16, form.interpolate_h16,
                              seed, trials);
    case Slot::kInterpolateV16:
      return CheckPixelKernel("interpolate_v16", 16, 1, ref.interpolate_v16, form.interpolate_v16,
                              seed, trials);
    case Slot::kInterpolateHv16:
      return CheckPixelKernel("interpolate_hv16", 16, 1, ref.interpolate_hv16,
                              form.interpolate_hv16, seed, trials);
    case Slot::kAddBlock:
      return CheckAddBlock(ref, form, seed, trials);
    case Slot::kDequantIntra:
      return CheckDequant(true, ref, form, seed, trials);
    case Slot::kDequantInter:
      return CheckDequant(false, ref, form, seed, trials);
    case Slot::kPutBlock:
      return CheckPutBlock(ref, form, seed, trials);
    case Slot::kCopy8:
      // A copy reads only the block itself, hence 0 extra rows and columns, and the source stride
      // may be as small as 8.
      return CheckPixelKernel("copy8", 8, 0, ref.copy8, form.copy8, seed, trials);
    case Slot::kCopy16:
      return CheckPixelKernel("copy16", 16, 0, ref.copy16, form.copy16, seed, trials);
    case Slot::kFilterHorizontalEdge:
      return CheckHorizontalEdge(ref, form, seed, trials);
    case Slot::kFilterVerticalEdge:
      return CheckVerticalEdge(ref, form, seed, trials);
    case Slot::kEndSimd:
      // This entry works on no block, so there is nothing to compare. It falls through to a
      // non-empty message, which reads as a failure, so callers looping over the slots have to
      // leave it out.
      break;
  }
  return std::string("no check for slot ") + SlotName(slot);
}

}  // namespace strova::decoder::kernel_check
