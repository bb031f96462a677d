#include "decoder/block_coefficients.h"

#include "decoder/coefficient_lookup.h"
#include "decoder/result_codes.h"

namespace strova::decoder {

namespace {

int DecodeEvents(BitReader& reader, int16_t* block, const uint8_t* scan, int table, int first) {
  const CoefficientEntry* lookup = g_coefficient_lookup[table];
  const int invalid = table == kIntraTable ? kIntraCoefficientInvalid : kInterCoefficientInvalid;
  int i = first;
  while (true) {
    const uint32_t w = reader.Show(32);
    int last;
    int run;
    int level;
    bool negative = false;
    if ((w >> 25) != 3) {
      const CoefficientEntry& e = lookup[w >> 20];
      if (e.level == 0) return invalid;
      negative = ((w >> (31 - e.length)) & 1) != 0;
      reader.Skip(e.length + 1);
      last = e.last;
      run = e.run;
      level = e.level;
    } else if (((w >> 24) & 1) == 0) {
      // Escape 1: the inner event's level is raised past the largest one the table holds.
      const CoefficientEntry& e = lookup[(w >> 12) & 0xFFF];
      if (e.level == 0) return invalid;
      negative = ((w >> (31 - 8 - e.length)) & 1) != 0;
      reader.Skip(8 + e.length + 1);
      last = e.last;
      run = e.run;
      level = e.level + g_max_level[2 * table + e.last][e.run];
    } else if (((w >> 23) & 1) == 0) {
      // Escape 2: the inner event's run is lengthened past the longest one for its level.
      const CoefficientEntry& e = lookup[(w >> 11) & 0xFFF];
      if (e.level == 0) return invalid;
      negative = ((w >> (31 - 9 - e.length)) & 1) != 0;
      reader.Skip(9 + e.length + 1);
      last = e.last;
      level = e.level;
      run = e.run + g_max_run[2 * table + e.last][e.level] + 1;
    } else {
      // Escape 3: last, run and a 12-bit two's-complement level, written out.
      reader.Skip(30);
      last = (w >> 22) & 1;
      run = (w >> 16) & 63;
      const int raw = (w >> 3) & 0xFFF;
      level = raw >= 2048 ? raw - 4096 : raw;
    }
    if (i + run > 63) return invalid;
    block[scan[i + run]] = static_cast<int16_t>(negative ? -level : level);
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
