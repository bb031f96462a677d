#include "decoder/block_coefficients.h"

#include "decoder/coefficient_lookup.h"
#include "decoder/result_codes.h"

namespace strova::decoder {

namespace {

// Sign bit of a code whose `bits` include it: the last of them in the window.
inline int SignedLevel(uint32_t window, uint32_t bits, int level) {
  const int32_t sign = static_cast<int32_t>(window << (bits - 1)) >> 31;
  return (level ^ sign) - sign;
}

// The block being read: where its events go and what ends it.
struct BlockTarget {
  int16_t* block;
  const uint8_t* scan;
  const uint32_t* events;
  const uint32_t* codes;
  int table;
  int invalid;
};

// A step outside the events table: a 12-bit code (its sign is the 13th bit), an escape or
// an invalid code. Needs 30 bits in the reader (an escape 3 takes them all) and refills
// it afterwards. Returns 0 to go on, or the block's result.
__attribute__((always_inline)) inline int SlowStep(BitReader& reader, const BlockTarget& t,
                                                   uint32_t w, int& i) {
  int last;
  int run;
  int level;
  const uint32_t entry = t.codes[w >> 20];
  const uint32_t entry_bits = entry & kCodeBitsMask;
  if (entry_bits != 0) {
    reader.Consume(static_cast<int>(entry_bits));
    last = (entry & kCodeLastBit) != 0;
    run = static_cast<int>((entry >> kCodeRunShift) & 63);
    level = SignedLevel(w, entry_bits, static_cast<int>(entry >> kCodeLevelShift));
  } else if ((w >> 25) != 3) {
    // The escape's entries are empty too; any other empty entry is an invalid code.
    return t.invalid;
  } else if (((w >> 24) & 1) == 0) {
    // Escape 1: the inner event's level is raised past the largest one the table holds.
    const uint32_t e = t.codes[(w >> 12) & 0xFFF];
    const uint32_t bits = e & kCodeBitsMask;
    if (bits == 0) return t.invalid;
    reader.Consume(static_cast<int>(8 + bits));
    last = (e & kCodeLastBit) != 0;
    run = static_cast<int>((e >> kCodeRunShift) & 63);
    level = static_cast<int>(e >> kCodeLevelShift) + g_max_level[2 * t.table + last][run];
    level = SignedLevel(w << 8, bits, level);
  } else if (((w >> 23) & 1) == 0) {
    // Escape 2: the inner event's run is lengthened past the longest one for its level.
    const uint32_t e = t.codes[(w >> 11) & 0xFFF];
    const uint32_t bits = e & kCodeBitsMask;
    if (bits == 0) return t.invalid;
    reader.Consume(static_cast<int>(9 + bits));
    last = (e & kCodeLastBit) != 0;
    level = static_cast<int>(e >> kCodeLevelShift);
    run = static_cast<int>((e >> kCodeRunShift) & 63) + g_max_run[2 * t.table + last][level] + 1;
    level = SignedLevel(w << 9, bits, level);
  } else {
    // Escape 3: last, run and a 12-bit two's-complement level, written out.
    reader.Consume(30);
    last = (w >> 22) & 1;
    run = (w >> 16) & 63;
    const int raw = (w >> 3) & 0xFFF;
    level = raw >= 2048 ? raw - 4096 : raw;
  }
  reader.Refill();
  i += run;
  if (i > 63) return t.invalid;
  t.block[t.scan[i]] = static_cast<int16_t>(level);
  ++i;
  return last != 0 ? i : 0;
}

// One step: one or two events from the events table, or a slow step. The reader holds at
// least 32 bits on entry; with kRefill the step refills it while the entry loads (at
// least 56 bits after that). Returns 0 to go on, or the block's result.
template <bool kRefill>
__attribute__((always_inline)) inline int Step(BitReader& reader, const BlockTarget& t, int& i) {
  const uint32_t w = static_cast<uint32_t>(reader.cache() >> 32);
  const uint32_t pair = t.events[w >> 20];
  if (kRefill) reader.Refill();
  const uint32_t pair_bits = pair & kEventBitsMask;
  if (pair_bits == 0) [[unlikely]] {
    return SlowStep(reader, t, w, i);
  }
  const int position = i + static_cast<int>((pair >> kEventRunShift) & 63);
  if (position > 63) {
    // Only the first code is used up, as when the events are read one by one.
    reader.Consume(static_cast<int>(t.codes[w >> 20] & kCodeBitsMask));
    return t.invalid;
  }
  reader.Consume(static_cast<int>(pair_bits));
  t.block[t.scan[position]] = static_cast<int16_t>(EventFirstLevel(pair));
  // The second event (or the first again): a run past the block is refused after the
  // first is stored, as when the two are read one by one.
  i = position + 1 + static_cast<int>((pair >> kEventSecondShift) & 63);
  if (i > 64) return t.invalid;
  t.block[t.scan[i - 1]] = static_cast<int16_t>(EventSecondLevel(pair));
  return (pair & kEventLastBit) != 0 ? i : 0;
}

// The reader must hold at least 32 bits on entry (its invariant). A refilling step leaves
// 56 bits or more and takes at most 12 (a slow step refills after itself), so the step
// after it needs no refill: one refill, without a branch on the fill, serves two steps.
int DecodeEvents(BitReader& reader, int16_t* block, const uint8_t* scan, int table, int first) {
  const BlockTarget t{block,
                      scan,
                      g_coefficient_events[table],
                      g_coefficient_codes[table],
                      table,
                      table == kIntraTable ? kIntraCoefficientInvalid : kInterCoefficientInvalid};
  int i = first;
  while (true) {
    int result = Step<true>(reader, t, i);
    if (result != 0) return result;
    result = Step<false>(reader, t, i);
    if (result != 0) return result;
  }
}

}  // namespace

int DecodeBlockCoefficients(BitReader& reader, int16_t* block, const uint8_t* scan, int table,
                            int first) {
  // A local copy lets the reader's state stay in registers across the block's stores.
  BitReader local = reader;
  const int result = DecodeEvents(local, block, scan, table, first);
  reader = local;
  return result;
}

}  // namespace strova::decoder
