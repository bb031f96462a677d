#pragma once
// The library's hole-punching client's view of a simulated machine: its one connection is
// the rendezvous server's, probes go out of band through the endpoint (only to 127.0.0.0/8),
// and the attempt's end is noted here instead of being queued for a library.
#include <cstdint>

#include "dvr/punch_transport.h"
#include "transport_endpoint.h"

namespace strova::fleetsim {

class PunchBridge final : public dvr::PunchTransport {
 public:
  // `server` is the machine's current server, which may change between calls.
  PunchBridge(TransportEndpoint* endpoint, const peers::WireAddress* server)
      : endpoint_(endpoint), server_(server) {}

  // The time the client reads, set before every call into it.
  void SetNow(uint64_t nowUs) { nowUs_ = nowUs; }
  // Ends of attempts seen: succeeded and failed, as the client reported them.
  uint32_t succeeded() const { return succeeded_; }
  uint32_t failed() const { return failed_; }

  bool IsConnected(const dvr::WireAddress& address) override;
  dvr::WireAddress AddressOfGuid(const dvr::WireGuid& guid) override;
  dvr::WireAddress ExternalAddressSeenBy(const dvr::WireAddress& peer) override;
  void SendStream(const uint8_t* data, size_t length, const dvr::WireAddress& to) override;
  void SendOffline(const dvr::WireAddress& to, uint8_t innerCode, const uint8_t* data,
                   size_t length) override;
  void InjectAtHead(const uint8_t message[2], const dvr::WireAddress& sender,
                    const dvr::WireGuid& guid) override;
  bool IsServer(const dvr::WireAddress& address) override;
  uint32_t NowMs() override { return static_cast<uint32_t>(nowUs_ / 1000); }

 private:
  TransportEndpoint* endpoint_;
  const peers::WireAddress* server_;
  uint64_t nowUs_ = 0;
  uint32_t succeeded_ = 0;
  uint32_t failed_ = 0;
};

}  // namespace strova::fleetsim
