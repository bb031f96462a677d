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

// An inter block's events from position 0 on, each stored dequantised as the kernel table's
// dequant_inter would leave it (quantiser limited to 1..31): equal to reading the levels and
// then dequantising the block. The block must be zero beforehand; same result as above.
int DecodeInterBlockDequantised(BitReader& reader, int16_t* block, const uint8_t* scan,
                                int quantiser);

}  // namespace strova::decoder
