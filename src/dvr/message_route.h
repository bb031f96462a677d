#pragma once

#include <cstdint>
#include <span>

// What the network worker does with one received message, decided from its bytes alone.
// Checks on the sender (server address, recorded DVR peer, out-of-band origin) belong to
// the caller, which knows them; this only reads the payload and bounds it.
namespace strova::dvr {

enum class RouteKind {
  kRelease,             // nothing to do
  kStatus,              // only record the status value
  kConnectionAccepted,  // status, then the connect-time steps (server) or take the peer (peer)
  kConnectionEnded,     // peer only: status, and the login is gone
  kPunchSucceeded,      // peer only: status, then connect to the sender
  kSlotReply,           // deliver the whole message to `slot`
  kListBlock,           // the recording-list step
  kVideoFragment,       // the reassembly step
};

struct MessageRoute {
  RouteKind kind = RouteKind::kRelease;
  int32_t status = 0;  // ServerStatus or PeerStatus value; 0 when unchanged
  uint8_t slot = 0;    // for kSlotReply: always below 32
};

// For messages whose sender is the rendezvous server.
MessageRoute RouteServerMessage(std::span<const uint8_t> message);
// For messages from anyone else.
MessageRoute RoutePeerMessage(std::span<const uint8_t> message);

}  // namespace strova::dvr
