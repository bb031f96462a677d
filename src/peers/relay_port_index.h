#pragma once
// Which of the relay's ports a UDP port number is: one table lookup per datagram instead of a
// search, for any set of ports (a range, or ports the system picked).
#include <cstdint>
#include <vector>

namespace strova::peers {

class RelayPortIndex {
 public:
  static constexpr int kNone = -1;

  RelayPortIndex() : slots_(65536, 0) {}
  // `index` below 65535; a port set twice keeps the first index.
  void Set(uint16_t port, uint32_t index) {
    if (slots_[port] == 0) slots_[port] = static_cast<uint16_t>(index + 1);
  }
  bool Has(uint16_t port) const { return slots_[port] != 0; }
  int Find(uint16_t port) const { return static_cast<int>(slots_[port]) - 1; }

 private:
  std::vector<uint16_t> slots_;  // index + 1; 0 for a port that is not ours
};

}  // namespace strova::peers
