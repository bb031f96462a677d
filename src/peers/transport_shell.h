#pragma once
// The thin shell between a NetTransport and a core: sends what the core asks for, and turns
// every received packet into a connection event or a message for the core.
#include <cstdint>
#include <string>

#include "peers/peer_output.h"
#include "transport/net_transport.h"

namespace strova::peers {

// What a core offers the shell (the rendezvous and DVR cores, through small adapters).
class PeerEvents {
 public:
  virtual ~PeerEvents() = default;
  virtual void OnConnected(const ConnectionInfo& connection, uint32_t now) = 0;
  virtual void OnDisconnected(const WireAddress& address, uint32_t now) = 0;
  // An attempt of ours to connect ended without a connection; `code` is the transport's.
  virtual void OnConnectFailed(const WireAddress& /*address*/, uint8_t /*code*/, uint32_t /*now*/) {
  }
  virtual void OnMessage(const WireAddress& from, const WireGuid& guid,
                         std::span<const uint8_t> message, bool out_of_band, uint32_t now) = 0;
  virtual void Tick(uint32_t now) = 0;
};

class TransportOutput : public PeerOutput {
 public:
  // Log lines go to stderr behind `program`.
  TransportOutput(transport::NetTransport* transport, std::string program)
      : transport_(transport), program_(std::move(program)) {}
  void Send(const WireAddress& to, std::span<const uint8_t> bytes,
            Reliability reliability) override;
  void SendOffline(const WireAddress& to, uint8_t innerCode,
                   std::span<const uint8_t> data) override;
  void Close(const WireAddress& to) override;
  void Log(std::string_view line) override;
  int RoundTripMs(const WireAddress& to) override;

 private:
  transport::NetTransport* transport_;
  std::string program_;
};

// What a received packet is to a core.
enum class PacketEvent : uint8_t {
  kNone,           // nothing for the core
  kConnected,      // a connection was made with the sender
  kDisconnected,   // the connection with the sender ended
  kConnectFailed,  // an attempt of ours to connect to the sender ended without one
  kMessage,        // a message of the caller's range, over a connection or out of band
};

// Only the transport's own reports are connection events. An out-of-band datagram may carry
// any first byte from anyone, so one that looks like a report is a message (which the cores
// take for out of band) and never makes, ends or fails a connection.
PacketEvent EventOf(const transport::NetPacket& packet);

// Hands every waiting packet to `events`, then runs its Tick. Returns how many packets came.
int PumpTransport(transport::NetTransport* transport, PeerEvents& events, uint32_t now);

inline WireAddress ToWire(const transport::PeerAddress& a) { return WireAddress{a.ip, a.port}; }
inline transport::PeerAddress FromWire(const WireAddress& a) {
  return transport::PeerAddress{a.ip, a.port};
}
WireGuid ToWire(const transport::PeerGuid& guid);

// Writes "program: text" to stderr (command-line errors and start-up lines).
void PrintLine(const std::string& program, const std::string& text);

// The --host of a program as the dotted quad to bind: a name is resolved here, since the
// socket layer takes only dotted quads (a name there binds 255.255.255.255, which receives
// nothing). Empty stays empty (all addresses). False with `error` when it does not resolve
// or is the broadcast address.
bool ResolveBindHost(const std::string& host, std::string& dotted, std::string& error);

}  // namespace strova::peers

namespace strova::peers {

// SIGINT and SIGTERM set a flag instead of ending the process, so the main loop can close
// its connections and stop the transport.
void InstallStopSignals();
bool StopRequested();

// Pumps the transport, sleeping 1 ms whenever nothing came, until a stop signal arrives;
// `now` comes from the library clock.
void RunUntilStopped(transport::NetTransport* transport, PeerEvents& events);

}  // namespace strova::peers
