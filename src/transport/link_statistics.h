#pragma once
// Counters of one connection's reliability layer.
#include <cstdint>

namespace strova::transport {

struct LinkStatistics {
  uint64_t messagesQueued = 0;
  uint64_t bitsQueued = 0;
  uint64_t messagesSent = 0;
  uint64_t messagesResent = 0;
  uint64_t bitsSent = 0;
  uint64_t bitsResent = 0;
  uint64_t datagramsSent = 0;
  uint64_t acknowledgementsReceived = 0;
  uint64_t duplicateAcknowledgements = 0;
  uint64_t messagesReceived = 0;
  uint64_t bitsReceived = 0;
  uint64_t duplicatesReceived = 0;
  uint64_t outOfOrderReceived = 0;
  uint64_t droppedByLimits = 0;  // chunks or messages over the reassembly or ordering limits

  LinkStatistics& operator+=(const LinkStatistics& other);
};

}  // namespace strova::transport
