#pragma once
// Who is who in a simulated fleet: recorder i and viewer j each get a loopback address of
// their own (several recorders may share one when asked), counted up from the first address
// and skipping host bytes 0 and 255, and recorder i registers the name "fleet-" plus its
// number in six or more digits. Only 127.0.0.0/8 is ever handed out, never 127.0.0.1.
#include <cstdint>
#include <optional>
#include <string>

namespace strova::fleetsim {

// True for an address in 127.0.0.0/8; `ip` in network order.
bool IsLoopbackIp(uint32_t ip);

struct FleetShape {
  uint32_t first_ip = 0;  // network order
  uint32_t recorders = 0;
  uint32_t recorders_per_address = 1;
  uint32_t viewers = 0;
};

class FleetLayout {
 public:
  // Empty with `error` when the fleet does not fit between the first address and
  // 127.255.255.254, or the first address is not in 127.0.0.0/8 or is 127.0.0.1.
  static std::optional<FleetLayout> Make(const FleetShape& shape, std::string* error);

  uint32_t RecorderIp(uint32_t recorder) const;  // network order
  // Viewers take the addresses after the recorders'.
  uint32_t ViewerIp(uint32_t viewer) const;
  uint32_t AddressCount() const { return recorder_addresses_ + shape_.viewers; }
  uint32_t RecorderAddressCount() const { return recorder_addresses_; }
  // n for the n-th address handed out (recorders' first, then viewers'); empty for an
  // address the fleet does not use.
  std::optional<uint32_t> AddressNumber(uint32_t ip) const;
  const FleetShape& shape() const { return shape_; }

 private:
  explicit FleetLayout(const FleetShape& shape);
  // The n-th usable address from the first, as a host-order number.
  uint32_t NthAddress(uint32_t n) const;

  FleetShape shape_;
  uint32_t first_usable_ = 0;  // position of the first address among usable ones
  uint32_t recorder_addresses_ = 0;
};

// "fleet-000123"; more digits past 999,999.
std::string RecorderName(uint32_t recorder);

}  // namespace strova::fleetsim
