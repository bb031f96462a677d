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
// Largest level per run (LMAX) and largest run per level (RMAX), rows: inter last 0,
// inter last 1, intra last 0, intra last 1.
extern uint8_t g_max_level[4][64];
extern uint8_t g_max_run[4][64];

void BuildCoefficientLookup();

}  // namespace strova::decoder
