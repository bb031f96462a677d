/*
 * Joins the hole-punching client to the transport in both directions. Transport events come in
 * here, have their addresses and GUIDs turned into wire form, and go on to the client. The
 * client's own requests come back through the same object and are converted the other way before
 * they reach the transport. While there is no transport, a request does nothing or answers with
 * false or a default address.
 */
#include "core/punch_sink.h"

#include "core/monotonic_clock.h"
#include "transport/address_text.h"
#include "transport/bit_packer.h"
#include "transport/net_transport.h"

namespace strova::core {

transport::PeerAddress ToPeerAddress(const dvr::WireAddress& a) {
  return transport::PeerAddress{a.ip, a.port};
}
dvr::WireAddress ToWireAddress(const transport::PeerAddress& a) {
  return dvr::WireAddress{a.ip, a.port};
}
transport::PeerGuid ToPeerGuid(const dvr::WireGuid& g) {
  transport::PeerGuid p;
  for (int i = 0; i < 4; ++i) p.words[i] = g.words[i];
  return p;
}
dvr::WireGuid ToWireGuid(const transport::PeerGuid& g) {
  dvr::WireGuid w;
  for (int i = 0; i < 4; ++i) w.words[i] = g.words[i];
  return w;
}

uint32_t PunchSink::OnReceive(transport::NetPacket* packet) {
  if (packet == nullptr || packet->data == nullptr) return transport::kSinkContinue;
  // Comparing this count before and after ReceiveStep tells whether this very packet brought a
  // schedule.
  const uint32_t schedulesBefore = client_.progress().scheduled;
  const uint32_t verdict =
      client_.ReceiveStep(packet->data, packet->length, ToWireAddress(packet->sender),
                          ToWireGuid(packet->senderGuid), packet->origin == transport::kFromOffline);
  // A schedule sets the punch's first step: the worker, asleep in a wait it planned without
  // it, plans again, so that our first probe leaves on time (a late one finds the DVR's
  // probes already at our router, which may then give our flow another port).
  if (client_.progress().scheduled != schedulesBefore && transport() != nullptr) {
    transport()->WakeReceiver();
  }
  // Only a consumed packet is dropped; any other verdict lets the transport carry on with it.
  return verdict == dvr::kPunchConsumed ? transport::kSinkDrop : transport::kSinkContinue;
}

void PunchSink::OnConnectionClosed(const transport::PeerAddress& address,
                                   const transport::PeerGuid&, uint32_t) {
  // The client is told the address alone; the GUID and the reason go no further.
  client_.OnConnectionClosed(ToWireAddress(address));
}

void PunchSink::OnConnected(const transport::PeerAddress& address, const transport::PeerGuid&,
                            uint32_t) {
  client_.OnConnected(ToWireAddress(address));
}

bool PunchSink::IsConnected(const dvr::WireAddress& address) {
  return transport() != nullptr && transport()->IsConnected(ToPeerAddress(address), 0, 0);
}

dvr::WireAddress PunchSink::AddressOfGuid(const dvr::WireGuid& guid) {
  if (transport() == nullptr) return {};
  return ToWireAddress(transport()->GetAddressFromGuid(ToPeerGuid(guid)));
}

dvr::WireAddress PunchSink::ExternalAddressSeenBy(const dvr::WireAddress& peer) {
  if (transport() == nullptr) return {};
  return ToWireAddress(transport()->GetExternalAddress(ToPeerAddress(peer)));
}

void PunchSink::SendStream(const uint8_t* data, size_t length, const dvr::WireAddress& to) {
  // With no transport or an unset target the data is dropped, and the caller gets no sign of it.
  if (transport() == nullptr || to.IsUnset()) return;
  const transport::BitPacker stream(data, static_cast<uint32_t>(length));
  transport()->SendStream(stream, 1, 3, 0, ToPeerAddress(to), 0);
}

void PunchSink::SendOffline(const dvr::WireAddress& to, uint8_t innerCode, const uint8_t* data,
                            size_t length) {
  if (transport() == nullptr) return;
  transport()->SendOfflineMessage(transport::AddressTextOf(ToPeerAddress(to)), to.port, innerCode,
                                  data, static_cast<uint32_t>(length), 0);
}

// Feeds a two-byte message made up locally into the transport's packet flow, under the given
// sender and GUID. If no packet can be made, the message is lost without a report.
void PunchSink::InjectAtHead(const uint8_t message[2], const dvr::WireAddress& sender,
                             const dvr::WireGuid& guid) {
  if (transport() == nullptr) return;
  transport::NetPacket* packet = transport()->MakePacket(2);
  if (packet == nullptr) return;
  packet->data[0] = message[0];
  packet->data[1] = message[1];
  packet->sender = ToPeerAddress(sender);
  packet->senderGuid = ToPeerGuid(guid);
  // The packet was built here and not received from a connected peer, so it names no peer slot.
  packet->peerIndex = transport::kNoPeerIndex;
  transport()->InjectPacket(packet, 1);
}

bool PunchSink::IsServer(const dvr::WireAddress& address) {
  // Port and address must both match. The two server addresses may be equal; the second comparison
  // then just repeats the first.
  if (address.port != serverPort_) return false;
  return address.ip == serverIps_[0] || address.ip == serverIps_[1];
}

// Wraps with the low 32 bits of the library clock, so intervals need unsigned subtraction: from
// 4,294,967,290 to 4 is 10 ms. Advancing the library clock in a test moves the punch timing too.
uint32_t PunchSink::NowMs() { return LibraryClockMilliseconds(); }

}  // namespace strova::core
