#pragma once
// Transform-coefficient codes: one 4096-entry table per block kind, indexed by the next 12
// bits, plus the escape limits derived from the same code lists.
#include <cstdint>

namespace strova::decoder {

struct CoefficientEntry {
  uint16_t length;  // code bits without the sign bit; 0 for no code
  uint8_t last;
  uint8_t run;
  int16_t level;  // 0: matches no code
};

enum CoefficientTable : int { kInterTable = 0, kIntraTable = 1 };

// The two tables; filled by BuildCoefficientLookup.
extern CoefficientEntry g_coefficient_lookup[2][4096];

// The same tables packed into one word per entry, for the block decoder's inner loop: a
// quarter of the size, and every field one shift or mask away.
inline constexpr uint32_t kCodeBitsMask = 0x1F;  // code bits with the sign bit; 0: no code
inline constexpr uint32_t kCodeLastBit = 0x20;
inline constexpr int kCodeRunShift = 8;  // 6 bits
inline constexpr int kCodeLevelShift = 16;
inline uint32_t PackCoefficientEntry(const CoefficientEntry& e) {
  if (e.level == 0) return 0;
  return (uint32_t{e.length} + 1) | (e.last != 0 ? kCodeLastBit : 0) |
         (uint32_t{e.run} << kCodeRunShift) | (static_cast<uint32_t>(e.level) << kCodeLevelShift);
}
extern uint32_t g_coefficient_codes[2][4096];

// The block decoder's fast path: each entry holds every event whose code and sign lie
// inside the 12 index bits, and, where that event is not the last, the next one too when
// its code and sign fit in the bits left. Levels are signed. An entry of one event repeats
// it as its second, so the decoder stores a second event without asking whether there is
// one (the same value lands in the same place). 0: none (escape, 12-bit code or no code),
// and the packed table decides.
inline constexpr uint32_t kEventBitsMask = 0x1F;   // code and sign bits of the entry's events
inline constexpr uint32_t kEventLastBit = 0x20;    // the entry's last event ends the block
inline constexpr int kEventRunShift = 6;           // run of the first event, 6 bits
inline constexpr int kEventSecondShift = 12;       // run of the second event + 1, 6 bits; 0: none
inline constexpr int kEventFirstLevelShift = 18;   // 7-bit two's complement
inline constexpr int kEventSecondLevelShift = 25;  // 7-bit two's complement, the top bits
inline int EventFirstLevel(uint32_t entry) { return static_cast<int32_t>(entry << 7) >> 25; }
inline int EventSecondLevel(uint32_t entry) { return static_cast<int32_t>(entry) >> 25; }
extern uint32_t g_coefficient_events[2][4096];
// Largest level per run (LMAX) and largest run per level (RMAX), rows: inter last 0,
// inter last 1, intra last 0, intra last 1.
extern uint8_t g_max_level[4][64];
extern uint8_t g_max_run[4][64];

void BuildCoefficientLookup();

}  // namespace strova::decoder
