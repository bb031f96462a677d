#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace strova::dvr::testing {

// "bd 00 03" → {0xbd, 0x00, 0x03}; spaces are ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  if (high >= 0) std::abort();  // odd digit count: a typo in a golden message
  return out;
}

// A zero-filled message of `length` bytes with the given pieces written at their offsets.
struct Piece {
  size_t offset;
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> Layout(size_t length, std::initializer_list<Piece> pieces) {
  std::vector<uint8_t> out(length, 0);
  for (const Piece& piece : pieces) {
    if (piece.offset + piece.bytes.size() > length) std::abort();
    for (size_t i = 0; i < piece.bytes.size(); ++i) out[piece.offset + i] = piece.bytes[i];
  }
  return out;
}

inline std::vector<uint8_t> Text(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

template <typename Container>
std::vector<uint8_t> ToVector(const Container& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace strova::dvr::testing
