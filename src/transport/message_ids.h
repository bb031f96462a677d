#pragma once
// The first byte of every transport message and of every delivered packet.
#include <cstdint>

namespace strova::transport {

enum MessageId : uint8_t {
  MSG_CONNECTED_PING = 0,
  MSG_UNCONNECTED_PING = 1,
  MSG_UNCONNECTED_PING_OPEN = 2,
  MSG_CONNECTED_PONG = 3,
  MSG_CONNECTION_REQUEST = 4,
  MSG_OPEN_CONNECTION_REQUEST = 9,
  MSG_OPEN_CONNECTION_REPLY = 10,
  MSG_OFFLINE_MESSAGE = 13,
  MSG_CONNECTION_ACCEPTED = 14,
  MSG_CONNECTION_ATTEMPT_FAILED = 15,
  MSG_CONNECTION_REFUSED = 16,
  MSG_NEW_INCOMING_CONNECTION = 17,
  MSG_NO_FREE_INCOMING = 18,
  MSG_DISCONNECTION_NOTICE = 19,
  MSG_CONNECTION_LOST = 20,
  MSG_REJECTED = 21,
  MSG_BANNED = 22,
  MSG_INVALID_PASSWORD = 23,
  MSG_MODIFIED_DATAGRAM = 24,
  MSG_TIMESTAMP = 25,
  MSG_UNCONNECTED_PONG = 26,
  MSG_OFFLINE_NOTICE = 27,
  MSG_SPLIT_PROGRESS = 31,
  MSG_INCOMPATIBLE_VERSION = 95,
};

// Identifiers below this one are the transport's own; higher ones belong to the caller.
inline constexpr uint8_t kFirstCallerMessageId = 11;

inline constexpr uint8_t kProtocolVersion = 4;

}  // namespace strova::transport
