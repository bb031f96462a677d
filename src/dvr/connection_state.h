#pragma once
// The connection values that the network worker writes and the host's calls read: plain
// words polled across threads, so each is an atomic.
#include <atomic>
#include <cstdint>

#include "dvr/wire_types.h"

namespace strova::dvr {

// An address held as one 64-bit word, so a reader never sees half of an update.
class AtomicAddress {
 public:
  WireAddress Load() const {
    const uint64_t v = word_.load();
    return WireAddress{static_cast<uint32_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
  }
  void Store(const WireAddress& a) {
    word_.store((static_cast<uint64_t>(a.ip) << 16) | a.port);
  }

 private:
  std::atomic<uint64_t> word_{(0xFFFFFFFFull << 16) | 0xFFFF};
};

struct ConnectionState {
  std::atomic<int32_t> serverStatus{0};
  std::atomic<int32_t> peerStatus{0};
  std::atomic<uint32_t> loggedIn{0};
  std::atomic<uint32_t> stop{0};
  AtomicAddress serverAddress;
  AtomicAddress peerAddress;
  // The relay our server offered for the running lookup's punch; unset when none. A peer at
  // this address is reached through the relay.
  AtomicAddress relayAddress;
  std::atomic<uint32_t> mappingMade{0};
  std::atomic<uint16_t> mappedExternalPort{0};
  std::atomic<int32_t> channelCount{32};
  // Counts peer-address changes, so a connect call can tell that the worker took a peer
  // during its wait even when a later status overwrote the success.
  std::atomic<uint32_t> peerAddressChanges{0};
  // Counts the server's acceptances the worker has handled (the connection's time-out set);
  // the status it writes then is reset by the connect call that waits for it.
  std::atomic<uint32_t> serverAcceptances{0};
};

}  // namespace strova::dvr
