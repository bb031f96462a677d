/*
 * Answers the punch client's questions about connections from the machine's endpoint and carries
 * its messages out through it. Stream messages go over a connection with the time last given to
 * SetNow, while probes go offline and need no connection. The server address is read through a
 * pointer at each call, so a move to another server takes effect here at once.
 */
#include "punch_bridge.h"

#include "dvr/message_types.h"
#include "fleet_layout.h"

namespace strova::fleetsim {

bool PunchBridge::IsConnected(const dvr::WireAddress& address) {
  return address == *server_ && endpoint_->IsConnected(*server_);
}

dvr::WireAddress PunchBridge::AddressOfGuid(const dvr::WireGuid& guid) {
  // The connection is checked first, so the guid is compared only while the server is connected.
  if (endpoint_->IsConnected(*server_) && endpoint_->GuidOf(*server_) == guid) return *server_;
  return dvr::WireAddress{};
}

dvr::WireAddress PunchBridge::ExternalAddressSeenBy(const dvr::WireAddress& peer) {
  return endpoint_->OwnAddressSeenBy(peer);
}

void PunchBridge::SendStream(const uint8_t* data, size_t length, const dvr::WireAddress& to) {
  if (to.IsUnset()) return;
  endpoint_->Send(to, std::span<const uint8_t>(data, length), peers::Reliability::kReliableOrdered,
                  nowUs_);
}

void PunchBridge::SendOffline(const dvr::WireAddress& to, uint8_t innerCode, const uint8_t* data,
                              size_t length) {
  // A schedule names whatever addresses the other side reported: only loopback ones are
  // probed.
  if (to.IsUnset() || !IsLoopbackIp(to.ip)) return;
  endpoint_->SendOffline(to, innerCode, std::span<const uint8_t>(data, length));
}

void PunchBridge::InjectAtHead(const uint8_t message[2], const dvr::WireAddress& /*sender*/,
                               const dvr::WireGuid& /*guid*/) {
  // Any type other than success counts as a failure, whatever its reason.
  if (message[0] == dvr::kTypePunchSucceeded) {
    ++succeeded_;
  } else {
    ++failed_;
  }
}

bool PunchBridge::IsServer(const dvr::WireAddress& address) {
  return address == *server_ && endpoint_->IsConnected(*server_);
}

}  // namespace strova::fleetsim
