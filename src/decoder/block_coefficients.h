#pragma once
// Reads the coefficient events of one 8 x 8 block into a block of levels.
#include <cstdint>

#include "decoder/bit_reader.h"

namespace strova::decoder {

// Stores each event's signed level at block[scan[i + run]] from index `first` on, until an
// event with last = 1. Returns the count of scan positions used, or the table's invalid-code
// result (-1028 intra, -1027 inter) for a code with no entry or a run past position 63.
int DecodeBlockCoefficients(BitReader& reader, int16_t* block, const uint8_t* scan, int table,
                            int first);

}  // namespace strova::decoder
