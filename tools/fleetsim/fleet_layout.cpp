#include "fleet_layout.h"

#include <arpa/inet.h>

#include <cstdio>

namespace strova::fleetsim {
namespace {

// Host bytes 1 to 254 of each /24: 254 usable addresses per 256.
constexpr uint32_t kUsablePerBlock = 254;
constexpr uint32_t kLoopbackBase = 127u << 24;
// Usable positions from 127.0.0.0 up to 127.255.255.254.
constexpr uint32_t kUsableInLoopback = (1u << 16) * kUsablePerBlock;

// Position of a usable host-order address among the usable ones of 127.0.0.0/8.
uint32_t UsablePosition(uint32_t host_order) {
  const uint32_t offset = host_order - kLoopbackBase;
  return (offset >> 8) * kUsablePerBlock + ((offset & 0xFF) - 1);
}

}  // namespace

bool IsLoopbackIp(uint32_t ip) { return (ntohl(ip) >> 24) == 127; }

FleetLayout::FleetLayout(const FleetShape& shape) : shape_(shape) {
  first_usable_ = UsablePosition(ntohl(shape.first_ip));
  // Rounds up, so a partly filled address counts: 5 recorders at 2 per address need 3. Make has
  // refused a zero divisor by now.
  recorder_addresses_ =
      (shape.recorders + shape.recorders_per_address - 1) / shape.recorders_per_address;
}

std::optional<FleetLayout> FleetLayout::Make(const FleetShape& shape, std::string* error) {
  const uint32_t host = ntohl(shape.first_ip);
  if (!IsLoopbackIp(shape.first_ip) || host == 0x7F000001u) {
    *error = "the first address must lie in 127.0.0.0/8 and not be 127.0.0.1";
    return std::nullopt;
  }
  if ((host & 0xFF) == 0 || (host & 0xFF) == 255) {
    *error = "the first address must not end in .0 or .255";
    return std::nullopt;
  }
  if (shape.recorders_per_address == 0) {
    *error = "at least one recorder per address";
    return std::nullopt;
  }
  FleetLayout layout(shape);
  // Summed in 64 bits, so that large counts cannot wrap and pass the check.
  const uint64_t needed = uint64_t{layout.recorder_addresses_} + shape.viewers;
  const uint64_t room = kUsableInLoopback - layout.first_usable_;
  if (needed > room) {
    *error = "the fleet needs " + std::to_string(needed) + " addresses, but only " +
             std::to_string(room) + " follow the first address in 127.0.0.0/8";
    return std::nullopt;
  }
  return layout;
}

uint32_t FleetLayout::NthAddress(uint32_t n) const {
  const uint32_t position = first_usable_ + n;
  return kLoopbackBase + ((position / kUsablePerBlock) << 8) + position % kUsablePerBlock + 1;
}

std::optional<uint32_t> FleetLayout::AddressNumber(uint32_t ip) const {
  const uint32_t host = ntohl(ip);
  if (!IsLoopbackIp(ip) || (host & 0xFF) == 0 || (host & 0xFF) == 255) return std::nullopt;
  const uint32_t position = UsablePosition(host);
  // The first test guards the subtraction, which would wrap for an address below the first one.
  if (position < first_usable_ || position - first_usable_ >= AddressCount()) return std::nullopt;
  return position - first_usable_;
}

uint32_t FleetLayout::RecorderIp(uint32_t recorder) const {
  return htonl(NthAddress(recorder / shape_.recorders_per_address));
}

uint32_t FleetLayout::ViewerIp(uint32_t viewer) const {
  return htonl(NthAddress(recorder_addresses_ + viewer));
}

std::string RecorderName(uint32_t recorder) {
  char text[24];
  std::snprintf(text, sizeof text, "fleet-%06u", recorder);
  return text;
}

}  // namespace strova::fleetsim
