#pragma once
// A listener that observes and may intercept the transport's traffic. Every operation has a
// default that does nothing (OnReceive: pass the packet on).
#include <cstdint>

#include "transport/net_packet.h"
#include "transport/peer_address.h"
#include "transport/peer_guid.h"

namespace strova::transport {

class NetTransport;
struct InternalMessage;

// Results of OnReceive.
enum SinkVerdict : uint32_t {
  kSinkDrop = 0,      // release the packet
  kSinkContinue = 1,  // hand it to the next sink, finally to the caller
  kSinkKeep = 2,      // the sink has taken the packet
};

enum ConnectionClosedReason : uint32_t {
  kClosedByCaller = 0,
  kClosedByNotice = 1,
  kClosedLost = 2,
};

class NetEventSink {
 public:
  virtual ~NetEventSink() = default;
  virtual void OnAttach() {}
  virtual void OnDetach() {}
  virtual void OnUpdate() {}
  virtual uint32_t OnReceive(NetPacket* /*packet*/) { return kSinkContinue; }
  virtual void OnStart() {}
  virtual void OnStop() {}
  virtual void OnConnectionClosed(const PeerAddress& /*address*/, const PeerGuid& /*guid*/,
                                  uint32_t /*reason*/) {}
  virtual void OnConnected(const PeerAddress& /*address*/, const PeerGuid& /*guid*/,
                           uint32_t /*incoming*/) {}
  virtual void OnConnectFailed(const PeerAddress& /*address*/, uint32_t /*reason*/) {}
  virtual void OnDirectSend(const uint8_t* /*data*/, uint32_t /*bits*/,
                            const PeerAddress& /*address*/) {}
  virtual void OnDirectReceive(const uint8_t* /*data*/, uint32_t /*bits*/,
                               const PeerAddress& /*address*/) {}
  virtual void OnMessageSent(const InternalMessage* /*message*/, uint32_t /*datagramNumber*/,
                             const PeerAddress& /*address*/, uint32_t /*timeMs*/,
                             uint32_t /*one*/) {}
  virtual void OnAcknowledged(uint32_t /*messageNumber*/, const PeerAddress& /*address*/,
                              uint32_t /*timeMs*/) {}
  virtual void OnInjectPacket(const uint8_t* /*data*/, uint32_t /*bits*/,
                              const PeerAddress& /*address*/) {}

  NetTransport* transport() const { return transport_; }
  void set_transport(NetTransport* transport) { transport_ = transport; }

 private:
  NetTransport* transport_ = nullptr;
};

}  // namespace strova::transport
