#pragma once
// One message inside a ReliableLink: queued, in flight, or waiting for acknowledgement.
#include <cstdint>

namespace strova::transport {

enum Reliability : uint32_t {
  kUnreliable = 0,
  kUnreliableSequenced = 1,
  kReliable = 2,
  kReliableOrdered = 3,
  kReliableSequenced = 4,
};

inline bool IsReliableClass(uint32_t reliability) {
  return reliability == kReliable || reliability == kReliableOrdered ||
         reliability == kReliableSequenced;
}
// Classes that carry an ordering channel and index.
inline bool IsOrderedClass(uint32_t reliability) {
  return reliability == kUnreliableSequenced || reliability == kReliableOrdered ||
         reliability == kReliableSequenced;
}
inline bool IsSequencedClass(uint32_t reliability) {
  return reliability == kUnreliableSequenced || reliability == kReliableSequenced;
}

struct InternalMessage {
  uint32_t messageNumber = 0xFFFFFFFFu;
  uint32_t queueOrder = 0;
  uint8_t sent = 0;
  uint32_t datagramNumber = 0;
  uint32_t priority = 0;
  uint32_t reliability = 0;
  uint8_t orderingChannel = 0;
  uint32_t orderingIndex = 0;
  uint16_t splitId = 0;
  uint32_t splitIndex = 0;
  uint32_t splitCount = 0;
  uint64_t creationTime = 0;
  uint64_t nextActionTime = 0;
  uint32_t bitLength = 0;
  uint8_t* data = nullptr;
  uint8_t sendCount = 0;
  bool acknowledged = false;
  // What the sending policy noted at the last send (local only, never on the wire).
  bool inFlight = false;
  bool appLimited = false;
  uint64_t sentTime = 0;
  uint64_t deliveredAtSend = 0;
  uint64_t deliveredTimeAtSend = 0;
};

}  // namespace strova::transport
