#pragma once
// Made-up MPEG-4 streams whose access units have chosen sizes: a VOL header in front of the
// first VOP, then one VOP start code per unit, filled with bytes that hold no start code.
#include <cstdint>
#include <memory>
#include <vector>

#include "peers/recording_catalog.h"

namespace strova::peers::testing {

inline std::shared_ptr<const std::vector<uint8_t>> MakeStream(const std::vector<size_t>& sizes) {
  auto stream = std::make_shared<std::vector<uint8_t>>();
  for (size_t u = 0; u < sizes.size(); ++u) {
    const size_t start = stream->size();
    if (u == 0) stream->insert(stream->end(), {0, 0, 1, 0x20, 0x88, 0x99});
    stream->insert(stream->end(), {0, 0, 1, 0xB6});
    while (stream->size() - start < sizes[u]) {
      stream->push_back(static_cast<uint8_t>(0x80 | ((stream->size() * 7 + u) & 0x7F)));
    }
  }
  return stream;
}

inline Recording MakeTestRecording(const char* name, double rate, uint32_t width, uint32_t height,
                                   std::shared_ptr<const std::vector<uint8_t>> stream) {
  std::string error;
  auto r =
      MakeRecording(IndexLine{name, rate, width, height, "test.m4v"}, std::move(stream), error);
  if (!r) std::abort();
  return std::move(*r);
}

}  // namespace strova::peers::testing
