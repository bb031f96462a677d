#pragma once
// What the rendezvous and DVR cores hand to the shell that owns the transport: messages to
// send, connections to close and lines for the operator. The cores do no I/O of their own;
// they are fed connection events, messages and the time, and answer through this.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "dvr/message_types.h"
#include "dvr/wire_types.h"

namespace strova::peers {

using dvr::WireAddress;
using dvr::WireGuid;

// The transport's reliability classes.
enum class Reliability : uint8_t {
  kUnreliable = 0,
  kUnreliableSequenced = 1,
  kReliable = 2,
  kReliableOrdered = 3,
  kReliableSequenced = 4,
};

class PeerOutput {
 public:
  virtual ~PeerOutput() = default;
  // One message over the connection to `to` (priority 1, ordering channel 0).
  virtual void Send(const WireAddress& to, std::span<const uint8_t> bytes,
                    Reliability reliability) = 0;
  // An out-of-band datagram carrying `innerCode` and `data`.
  virtual void SendOffline(const WireAddress& to, uint8_t innerCode,
                           std::span<const uint8_t> data) = 0;
  // Closes the connection to `to` with a notice.
  virtual void Close(const WireAddress& to) = 0;
  // One line for the operator. Passwords never reach it.
  virtual void Log(std::string_view line) = 0;
  // The round trip to a connected `to` as the transport measures it, in ms; -1 unknown.
  virtual int RoundTripMs(const WireAddress& /*to*/) { return -1; }
};

// A connection as the transport reports it when it is made.
struct ConnectionInfo {
  WireAddress address;  // the remote end as we see it
  WireGuid guid;        // the remote transport's identifier
  // The remote's own local addresses from its handshake; unused entries unset.
  std::array<WireAddress, dvr::kPrivateAddressCount> private_addresses{};
  // Our address as the remote end reported it (unset when unknown).
  WireAddress own_address_seen;
  bool incoming = false;  // the remote connected to us
};

// "a.b.c.d:port" for log lines.
std::array<char, 24> AddressForLog(const WireAddress& address);
// "a.b.c.d" for log lines.
std::array<char, 16> IpForLog(uint32_t ip);

}  // namespace strova::peers
