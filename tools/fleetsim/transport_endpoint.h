#pragma once
// One simulated machine's end of the transport: the transport's own connection core with a
// table of one entry, fed the datagrams of the machine's socket and the time, and sending
// through a DatagramSender. What the core delivers waits here until the owner drains it.
// Single-threaded: the owner calls everything from one thread.
#include <cstdint>
#include <span>
#include <vector>

#include "core/settings.h"
#include "datagram_sender.h"
#include "peers/peer_output.h"
#include "transport/net_packet.h"
#include "transport/transport_core.h"

namespace strova::fleetsim {

class TransportEndpoint final : public transport::CoreOutput {
 public:
  // `local` is the machine's bound address (its port as bound).
  TransportEndpoint(const transport::PeerGuid& guid, DatagramSender* sender, int socket,
                    const transport::PeerAddress& local, uint64_t nowUs);
  ~TransportEndpoint();
  TransportEndpoint(const TransportEndpoint&) = delete;
  TransportEndpoint& operator=(const TransportEndpoint&) = delete;

  // Asks for a connection as a DVR asks its rendezvous server: ten requests a second apart.
  bool Connect(const peers::WireAddress& to, const core::Password& password, uint64_t nowUs);
  void Send(const peers::WireAddress& to, std::span<const uint8_t> bytes,
            peers::Reliability reliability, uint64_t nowUs);
  void SendOffline(const peers::WireAddress& to, uint8_t innerCode, std::span<const uint8_t> data);
  // Closes with a notice; the entry goes once the notice is acknowledged.
  void Close(const peers::WireAddress& to, uint64_t nowUs);

  void HandleDatagram(const uint8_t* data, uint32_t length, const transport::PeerAddress& from,
                      uint64_t nowUs);
  // The core's cycle: connection requests, acknowledgements, resends, keep-alive.
  void Step(uint64_t nowUs);
  uint64_t NextDueTime(uint64_t nowUs);

  // Hands each delivered packet, its time stamp moved into our clock, to `take`, then frees
  // it. `take` may send through this endpoint.
  template <typename Take>
  void DrainPackets(Take&& take) {
    // Packets delivered while `take` runs wait for the next drain.
    taking_.swap(delivered_);
    for (transport::NetPacket* packet : taking_) {
      AdjustTimeStamp(*packet);
      take(*packet);
      transport::FreePacket(packet);
    }
    taking_.clear();
  }

  bool HasDelivered() const { return !delivered_.empty(); }
  bool IsConnected(const peers::WireAddress& address);
  // Our address as `peer` reported it; unset when not connected.
  peers::WireAddress OwnAddressSeenBy(const peers::WireAddress& peer);
  peers::WireGuid GuidOf(const peers::WireAddress& peer);
  const transport::PeerGuid& guid() const { return core_.ownGuid(); }
  const transport::PeerAddress& local() const { return local_; }
  int socket() const { return socket_; }

  // transport::CoreOutput
  void SendDatagram(uint32_t socketIndex, const uint8_t* data, uint32_t bytes,
                    const transport::PeerAddress& to) override;
  void DeliverPacket(transport::NetPacket* packet) override;

 private:
  void AdjustTimeStamp(transport::NetPacket& packet);

  DatagramSender* sender_;
  int socket_;
  transport::PeerAddress local_;
  transport::TransportCore core_;
  uint64_t lastStepUs_ = 0;
  std::vector<transport::NetPacket*> delivered_;
  std::vector<transport::NetPacket*> taking_;
};

}  // namespace strova::fleetsim
