/*
 * Declares the adapter between the transport's events and the hole-punching client, with the
 * conversions between their address and GUID types. One object plays both roles: an event sink
 * towards the transport, and a set of network operations towards the client. Attach, detach,
 * update and stop go straight through to the client, while the other events are converted first.
 */
#pragma once
// The library's one listener on the transport: the hole-punching client, reached through
// the transport's events, and the transport operations it needs.
#include <array>
#include <cstdint>

#include "dvr/punch_client.h"
#include "dvr/punch_transport.h"
#include "transport/net_event_sink.h"

namespace strova::core {

// The client is held by value and receives a pointer to this same object on attach, so the sink
// should stay at one address while it is attached.
class PunchSink : public transport::NetEventSink, public dvr::PunchTransport {
 public:
  PunchSink(std::array<uint32_t, 2> serverIps, uint16_t serverPort)
      : serverIps_(serverIps), serverPort_(serverPort) {}
  ~PunchSink() override = default;

  // A reference to the member itself, valid only as long as the sink lives.
  dvr::PunchClient& client() { return client_; }

  // NetEventSink
  void OnAttach() override { client_.Attach(this); }
  void OnDetach() override { client_.Detach(); }
  void OnUpdate() override { client_.TimerStep(); }
  uint32_t OnReceive(transport::NetPacket* packet) override;
  void OnStop() override { client_.Stop(); }
  void OnConnectionClosed(const transport::PeerAddress& address, const transport::PeerGuid& guid,
                          uint32_t reason) override;
  void OnConnected(const transport::PeerAddress& address, const transport::PeerGuid& guid,
                   uint32_t incoming) override;

  // PunchTransport
  bool IsConnected(const dvr::WireAddress& address) override;
  dvr::WireAddress AddressOfGuid(const dvr::WireGuid& guid) override;
  dvr::WireAddress ExternalAddressSeenBy(const dvr::WireAddress& peer) override;
  void SendStream(const uint8_t* data, size_t length, const dvr::WireAddress& to) override;
  void SendOffline(const dvr::WireAddress& to, uint8_t innerCode, const uint8_t* data,
                   size_t length) override;
  void InjectAtHead(const uint8_t message[2], const dvr::WireAddress& sender,
                    const dvr::WireGuid& guid) override;
  bool IsServer(const dvr::WireAddress& address) override;
  uint32_t NowMs() override;

 private:
  // Set by the constructor and only read afterwards. IsServer compares these directly with
  // WireAddress::ip, so they must be in the same byte order.
  std::array<uint32_t, 2> serverIps_;
  uint16_t serverPort_;
  dvr::PunchClient client_;
};

// Field-by-field conversions between the transport's and the messages' forms.
transport::PeerAddress ToPeerAddress(const dvr::WireAddress& a);
dvr::WireAddress ToWireAddress(const transport::PeerAddress& a);
transport::PeerGuid ToPeerGuid(const dvr::WireGuid& g);
dvr::WireGuid ToWireGuid(const transport::PeerGuid& g);

}  // namespace strova::core
