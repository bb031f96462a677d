#pragma once
// The library's UDP transport: offline datagrams, connections with a password handshake,
// messages with a choice of reliability and ordering, keep-alive, and a polling receive with
// attachable sinks. The operations are listed in the order of their virtual slots.
#include <cstdint>
#include <vector>

#include "transport/bit_packer.h"
#include "transport/link_statistics.h"
#include "transport/net_event_sink.h"
#include "transport/net_packet.h"
#include "transport/peer_address.h"
#include "transport/peer_guid.h"
#include "transport/send_policy.h"
#include "transport/socket_spec.h"

namespace strova::transport {

class NetTransport {
 public:
  virtual ~NetTransport() = default;
  virtual bool Start(uint32_t maxPeers, int32_t sleepMs, const SocketSpec* specs,
                     uint32_t count) = 0;
  virtual void SetIncomingLimit(uint32_t limit) = 0;
  virtual uint32_t GetIncomingLimit() = 0;
  virtual int CountPeerEntries() = 0;
  virtual void SetAcceptPassword(const uint8_t* data, int32_t length) = 0;
  virtual void GetAcceptPassword(uint8_t* buffer, int32_t* length) = 0;
  virtual bool Connect(const char* host, uint16_t port, const uint8_t* password,
                       int32_t passwordLength, uint32_t socketIndex, uint32_t attempts,
                       uint32_t intervalMs) = 0;
  virtual void Stop(uint32_t blockMs, uint8_t orderingChannel) = 0;
  virtual bool IsActive() = 0;
  virtual bool GetConnectedPeers(PeerAddress* addresses, uint32_t* count) = 0;
  virtual bool SendStream(const BitPacker& stream, uint32_t priority, uint32_t reliability,
                          uint8_t channel, const PeerAddress& address, uint8_t broadcast) = 0;
  virtual bool Send(const uint8_t* data, int32_t length, uint32_t priority, uint32_t reliability,
                    uint8_t channel, const PeerAddress& address, uint8_t broadcast) = 0;
  // Takes over `data` (from AllocateMessageData) when it returns true.
  virtual bool SendTakingBuffer(uint8_t* data, int32_t length, uint32_t priority,
                                uint32_t reliability, uint8_t channel,
                                const PeerAddress& address, uint8_t broadcast) = 0;
  virtual void SendToSelf(const uint8_t* data, int32_t length) = 0;
  virtual bool SendGathered(const uint8_t* const* pieces, const int32_t* lengths, int32_t count,
                            uint32_t priority, uint32_t reliability, uint8_t channel,
                            const PeerAddress& address, uint8_t broadcast) = 0;
  virtual NetPacket* Receive() = 0;
  // As Receive, but waits up to `timeoutMs` for a packet when none is queued; the wait ends
  // as soon as a packet arrives, and with none when WakeReceiver is called.
  virtual NetPacket* Receive(uint32_t timeoutMs) = 0;
  // Ends the current wait of Receive(timeoutMs), or the next one when none waits now.
  // Any thread; costs no system call while nobody waits.
  virtual void WakeReceiver() = 0;
  virtual void ReleasePacket(NetPacket* packet) = 0;
  virtual uint32_t GetMaxPeers() = 0;
  virtual void CloseConnection(const PeerAddress& address, uint8_t sendNotice,
                               uint8_t orderingChannel) = 0;
  virtual void CancelConnect(const PeerAddress& address) = 0;
  virtual bool IsConnected(const PeerAddress& address, uint8_t includeConnecting,
                           uint8_t includeDisconnecting) = 0;
  virtual int GetPeerIndex(const PeerAddress& address) = 0;
  virtual PeerAddress GetPeerAddress(int index) = 0;
  virtual PeerGuid GetPeerGuidByIndex(int index) = 0;
  virtual void GetPeerList(std::vector<PeerAddress>* addresses, std::vector<PeerGuid>* guids) = 0;
  virtual void BanAddress(const char* ip, uint32_t ms) = 0;
  virtual void UnbanAddress(const char* ip) = 0;
  virtual void ClearBans() = 0;
  virtual bool IsAddressBanned(const char* ip) = 0;
  virtual bool PingUnconnected(const char* host, uint16_t port, uint8_t onlyIfAccepting,
                               uint32_t socketIndex) = 0;
  virtual void Ping(const PeerAddress& address) = 0;
  virtual int GetAveragePing(const PeerAddress& address) = 0;
  virtual int GetLastPing(const PeerAddress& address) = 0;
  virtual int GetLowestPing(const PeerAddress& address) = 0;
  virtual void SetPeriodicPing(uint8_t enable) = 0;
  virtual void SetPongData(const uint8_t* data, uint32_t length) = 0;
  virtual void GetPongData(const uint8_t** data, uint32_t* length) = 0;
  virtual PeerAddress GetInternalAddress(const PeerAddress& address, int index) = 0;
  virtual PeerAddress GetExternalAddress(const PeerAddress& address) = 0;
  virtual PeerGuid GetGuidFromAddress(const PeerAddress& address) = 0;
  virtual PeerAddress GetAddressFromGuid(const PeerGuid& guid) = 0;
  virtual void SetTimeout(uint32_t ms, const PeerAddress& address) = 0;
  virtual bool SetMtu(int32_t size, const PeerAddress& address) = 0;
  virtual int GetMtu(const PeerAddress& address) = 0;
  virtual int GetLocalAddressCount() = 0;
  // In a buffer shared by all callers.
  virtual const char* GetLocalAddressText(int index) = 0;
  virtual bool IsLocalAddressText(const char* text) = 0;
  virtual void SetAcceptLateAcceptance(uint8_t enable) = 0;
  virtual bool SendOfflineNotice(const char* host, uint16_t port, const uint8_t* data,
                                 uint32_t length, uint32_t socketIndex) = 0;
  virtual void SetSplitProgressInterval(uint32_t n) = 0;
  virtual uint32_t GetSplitProgressInterval() = 0;
  virtual void SetUnreliableLifetime(uint32_t ms) = 0;
  virtual void AttachSink(NetEventSink* sink) = 0;
  virtual void DetachSink(NetEventSink* sink) = 0;
  virtual void InjectPacket(NetPacket* packet, uint8_t atHead) = 0;
  virtual NetPacket* MakePacket(uint32_t length) = 0;
  virtual void SetBandwidthLimit(uint32_t bitsPerSecond) = 0;
  // The sending rules of connections made from now on (the wire format is the same).
  virtual void SetSendMode(SendMode mode) = 0;
  virtual void ReplaceSocket(int socketHandle, uint8_t owned, uint32_t socketIndex) = 0;
  virtual void AddSocket(uint32_t socketIndex, const SocketSpec* spec) = 0;
  // Null when no entry has the address or the transport is not active; the unset address
  // sums all entries in use; a null record uses one shared record, which is returned.
  virtual LinkStatistics* GetStatistics(const PeerAddress& address, LinkStatistics* record) = 0;
  virtual int GetUnackedCount(const PeerAddress& address) = 0;
  virtual bool SendOfflineMessage(const char* host, uint16_t port, uint8_t innerCode,
                                  const uint8_t* data, uint32_t length, uint32_t socketIndex) = 0;
};

// The one transport object, or null when memory runs out. Making it takes about 24 ms
// (the identifier mixes in the jitter of short sleeps).
NetTransport* CreateNetTransport();

}  // namespace strova::transport
