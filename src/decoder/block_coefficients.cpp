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

// The reader must hold at least 32 bits on entry (its invariant); each step refills it
// without a branch on the fill, so a code never waits for a refill decision. Most steps
// take one or two events from the events table; the rest go to the packed table.
int DecodeEvents(BitReader& reader, int16_t* block, const uint8_t* scan, int table, int first) {
  const uint32_t* events = g_coefficient_events[table];
  const uint32_t* codes = g_coefficient_codes[table];
  const int invalid = table == kIntraTable ? kIntraCoefficientInvalid : kInterCoefficientInvalid;
  int i = first;
  while (true) {
    const uint32_t w = static_cast<uint32_t>(reader.cache() >> 32);
    int last;
    int run;
    int level;
    const uint32_t pair = events[w >> 20];
    // 56 bits or more after the refill; a step takes at most 13, so 32 stay.
    reader.Refill();
    const uint32_t pair_bits = pair & kEventBitsMask;
    if (pair_bits != 0) {
      const int position = i + static_cast<int>((pair >> kEventRunShift) & 63);
      if (position > 63) {
        // Only the first code is used up, as when the events are read one by one.
        reader.Consume(static_cast<int>(codes[w >> 20] & kCodeBitsMask));
        return invalid;
      }
      reader.Consume(static_cast<int>(pair_bits));
      block[scan[position]] = static_cast<int16_t>(EventFirstLevel(pair));
      // The second event (or the first again): a run past the block is refused after the
      // first is stored, as when the two are read one by one.
      i = position + 1 + static_cast<int>((pair >> kEventSecondShift) & 63);
      if (i > 64) return invalid;
      block[scan[i - 1]] = static_cast<int16_t>(EventSecondLevel(pair));
      if ((pair & kEventLastBit) != 0) return i;
      continue;
    }
    // 12-bit codes: their sign bit is the 13th.
    const uint32_t entry = codes[w >> 20];
    const uint32_t entry_bits = entry & kCodeBitsMask;
    if (entry_bits != 0) {
      reader.Consume(static_cast<int>(entry_bits));
      run = static_cast<int>((entry >> kCodeRunShift) & 63);
      i += run;
      if (i > 63) return invalid;
      level = SignedLevel(w, entry_bits, static_cast<int>(entry >> kCodeLevelShift));
      block[scan[i]] = static_cast<int16_t>(level);
      ++i;
      if ((entry & kCodeLastBit) != 0) return i;
      continue;
    }
    // The escape's entries are empty, so one test on the entry serves the common case;
    // any other empty entry is an invalid code.
    if ((w >> 25) != 3) return invalid;
    if (((w >> 24) & 1) == 0) {
      // Escape 1: the inner event's level is raised past the largest one the table holds.
      const uint32_t e = codes[(w >> 12) & 0xFFF];
      const uint32_t bits = e & kCodeBitsMask;
      if (bits == 0) return invalid;
      reader.Consume(static_cast<int>(8 + bits));
      last = (e & kCodeLastBit) != 0;
      run = static_cast<int>((e >> kCodeRunShift) & 63);
      level = static_cast<int>(e >> kCodeLevelShift) + g_max_level[2 * table + last][run];
      level = SignedLevel(w << 8, bits, level);
    } else if (((w >> 23) & 1) == 0) {
      // Escape 2: the inner event's run is lengthened past the longest one for its level.
      const uint32_t e = codes[(w >> 11) & 0xFFF];
      const uint32_t bits = e & kCodeBitsMask;
      if (bits == 0) return invalid;
      reader.Consume(static_cast<int>(9 + bits));
      last = (e & kCodeLastBit) != 0;
      level = static_cast<int>(e >> kCodeLevelShift);
      run = static_cast<int>((e >> kCodeRunShift) & 63) + g_max_run[2 * table + last][level] + 1;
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
    if (i + run > 63) return invalid;
    block[scan[i + run]] = static_cast<int16_t>(level);
    i += run + 1;
    if (last != 0) return i;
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
