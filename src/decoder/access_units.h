#pragma once
// Cuts a raw MPEG-4 Part 2 elementary stream into access units the way a recorder delivers
// them: one VOP each, with the headers that come before it attached.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace strova::decoder {

struct AccessUnit {
  size_t offset;
  size_t size;
};

std::vector<AccessUnit> SplitAccessUnits(const uint8_t* data, size_t size);

}  // namespace strova::decoder
