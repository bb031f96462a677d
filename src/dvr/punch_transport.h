#pragma once
// What the hole-punching client needs of the transport. The library's adapter forwards to
// the one NetTransport; tests use a recording fake.
#include <cstddef>
#include <cstdint>

#include "dvr/wire_types.h"

namespace strova::dvr {

class PunchTransport {
 public:
  virtual ~PunchTransport() = default;
  virtual bool IsConnected(const WireAddress& address) = 0;
  // The peer with that identifier, or the unset address.
  virtual WireAddress AddressOfGuid(const WireGuid& guid) = 0;
  // Our own address as `peer` reported it, or the unset address.
  virtual WireAddress ExternalAddressSeenBy(const WireAddress& peer) = 0;
  // A reliable ordered message on channel 0, priority 1.
  virtual void SendStream(const uint8_t* data, size_t length, const WireAddress& to) = 0;
  // An out-of-band datagram carrying `innerCode` and `data`.
  virtual void SendOffline(const WireAddress& to, uint8_t innerCode, const uint8_t* data,
                           size_t length) = 0;
  // Puts a two-byte message (type, initiator flag) at the head of the receive queue, as if
  // `sender` with identifier `guid` had sent it.
  virtual void InjectAtHead(const uint8_t message[2], const WireAddress& sender,
                            const WireGuid& guid) = 0;
  // Whether `address` is the rendezvous server: only it may schedule or query.
  virtual bool IsServer(const WireAddress& address) = 0;
  // Milliseconds of the library clock (low 32 bits).
  virtual uint32_t NowMs() = 0;
};

}  // namespace strova::dvr
