#pragma once
// The state of a remote system in the peer table. The order matters: 7 is connected, 4..6
// connecting, 1..3 disconnecting.
#include <cstdint>

namespace strova::transport {

enum PeerState : uint32_t {
  kNoState = 0,
  kDisconnectAfterSending = 1,       // we sent MSG_DISCONNECTION_NOTICE
  kDisconnectAfterRefusal = 2,       // we refused with MSG_INVALID_PASSWORD
  kDisconnectAfterAcknowledging = 3, // the remote announced its disconnection
  kRequestedConnection = 4,          // we sent MSG_CONNECTION_REQUEST
  kAcceptedRequest = 5,              // waiting for MSG_NEW_INCOMING_CONNECTION
  kUnverifiedConnection = 6,         // waiting for the remote's MSG_CONNECTION_REQUEST
  kConnected = 7,
};

inline bool IsConnecting(uint32_t state) { return state >= 4 && state <= 6; }
inline bool IsDisconnecting(uint32_t state) { return state >= 1 && state <= 3; }

}  // namespace strova::transport
