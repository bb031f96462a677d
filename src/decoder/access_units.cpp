#include "decoder/access_units.h"

namespace strova::decoder {

std::vector<AccessUnit> SplitAccessUnits(const uint8_t* data, size_t size) {
  std::vector<AccessUnit> units;
  size_t unit_start = 0;
  bool unit_has_vop = false;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    // Any start code after a VOP opens the next unit (headers belong to the VOP after them).
    if (unit_has_vop) {
      units.push_back(AccessUnit{unit_start, i - unit_start});
      unit_start = i;
      unit_has_vop = false;
    }
    if (data[i + 3] == 0xB6) unit_has_vop = true;
    i += 2;
  }
  if (size > unit_start) units.push_back(AccessUnit{unit_start, size - unit_start});
  return units;
}

}  // namespace strova::decoder
