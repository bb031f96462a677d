/*
 * Connects a NetTransport to a core in both directions and runs the main loop of a program.
 * PumpTransport takes each waiting packet, lets EventOf sort it, calls the matching PeerEvents
 * method and releases the packet, then ticks the core once. TransportOutput carries the core's
 * sends, closes and log lines the other way. RunUntilStopped repeats the pump until the signal
 * handler has set the stop flag, so InstallStopSignals has to be called before it.
 */
#include "peers/transport_shell.h"

#include <csignal>
#include <cstdio>
#include <ctime>

#include "core/monotonic_clock.h"
#include "platform/tick_clock.h"
#include "transport/address_text.h"
#include "transport/message_ids.h"

namespace strova::peers {

using transport::NetPacket;
using transport::PeerAddress;

WireGuid ToWire(const transport::PeerGuid& guid) {
  WireGuid out;
  for (int i = 0; i < 4; ++i) out.words[i] = guid.words[i];
  return out;
}

void PrintLine(const std::string& program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
}

bool ResolveBindHost(const std::string& host, std::string& dotted, std::string& error) {
  dotted.clear();
  // Success with `dotted` left empty; nothing is resolved.
  if (host.empty()) return true;
  uint32_t ip = 0;
  if (!transport::ResolveHostIp(host.c_str(), &ip)) {
    error = "cannot resolve --host " + host + " to an IPv4 address";
    return false;
  }
  if (ip == 0xFFFFFFFFu) {
    error = "--host " + host + " is the broadcast address, not a local one";
    return false;
  }
  dotted = transport::AddressTextOf(PeerAddress{ip, 0});
  return true;
}

void TransportOutput::Send(const WireAddress& to, std::span<const uint8_t> bytes,
                           Reliability reliability) {
  // The reliability goes over as its bare number, so the values of Reliability must match those
  // the transport expects.
  transport_->Send(bytes.data(), static_cast<int32_t>(bytes.size()), 1,
                   static_cast<uint32_t>(reliability), 0, FromWire(to), 0);
}

void TransportOutput::SendOffline(const WireAddress& to, uint8_t innerCode,
                                  std::span<const uint8_t> data) {
  transport_->SendOfflineMessage(transport::AddressTextOf(FromWire(to)), to.port, innerCode,
                                 data.data(), static_cast<uint32_t>(data.size()), 0);
}

void TransportOutput::Close(const WireAddress& to) {
  transport_->CloseConnection(FromWire(to), 1, 0);
}

int TransportOutput::RoundTripMs(const WireAddress& to) {
  return transport_->GetAveragePing(FromWire(to));
}

void TransportOutput::Log(std::string_view line) {
  // Stamps are in UTC and carry no date.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  // A string_view need not end in a null byte, so the length is given explicitly.
  std::fprintf(stderr, "%s %s: %.*s\n", stamp, program_.c_str(), static_cast<int>(line.size()),
               line.data());
}

PacketEvent EventOf(const NetPacket& packet) {
  // Has to come first, since the code is read from the first byte.
  if (packet.length == 0) return PacketEvent::kNone;
  const uint8_t code = packet.data[0];
  if (packet.origin == transport::kFromConnection) {
    switch (code) {
      case transport::MSG_CONNECTION_ACCEPTED:
      case transport::MSG_NEW_INCOMING_CONNECTION:
        return PacketEvent::kConnected;
      case transport::MSG_DISCONNECTION_NOTICE:
      case transport::MSG_CONNECTION_LOST:
        return PacketEvent::kDisconnected;
      case transport::MSG_CONNECTION_ATTEMPT_FAILED:
      case transport::MSG_CONNECTION_REFUSED:
      case transport::MSG_NO_FREE_INCOMING:
      case transport::MSG_BANNED:
      case transport::MSG_INVALID_PASSWORD:
      case transport::MSG_INCOMPATIBLE_VERSION:
        return PacketEvent::kConnectFailed;
      default:
        break;
    }
  }
  // Out-of-band packets arrive here whatever their first byte, along with connection packets whose
  // code is not listed above. Codes below the caller's range are dropped.
  return code >= transport::kFirstCallerMessageId ? PacketEvent::kMessage : PacketEvent::kNone;
}

int PumpTransport(transport::NetTransport* t, PeerEvents& events, uint32_t now) {
  int count = 0;
  // Empties the queue before the Tick, and every packet of the round gets the same `now`.
  while (NetPacket* packet = t->Receive()) {
    ++count;
    const WireAddress from = ToWire(packet->sender);
    const WireGuid guid = ToWire(packet->senderGuid);
    switch (EventOf(*packet)) {
      case PacketEvent::kConnected: {
        ConnectionInfo c;
        c.address = from;
        c.guid = guid;
        // Both connected codes lead here; the first byte tells a connection the peer opened from
        // one this side asked for.
        c.incoming = packet->data[0] == transport::MSG_NEW_INCOMING_CONNECTION;
        for (int i = 0; i < dvr::kPrivateAddressCount; ++i) {
          c.private_addresses[i] = ToWire(t->GetInternalAddress(packet->sender, i));
        }
        c.own_address_seen = ToWire(t->GetExternalAddress(packet->sender));
        events.OnConnected(c, now);
        break;
      }
      case PacketEvent::kDisconnected:
        events.OnDisconnected(from, now);
        break;
      case PacketEvent::kConnectFailed:
        events.OnConnectFailed(from, packet->data[0], now);
        break;
      case PacketEvent::kMessage: {
        // Only a connected peer has shown the password; everything else came out of band.
        const bool out_of_band = packet->origin == transport::kFromOffline ||
                                 !t->IsConnected(packet->sender, 0, 0);
        // The span points into the packet, which is released right after the switch, so a handler
        // must copy whatever it wants to keep.
        events.OnMessage(from, guid, std::span<const uint8_t>(packet->data, packet->length),
                         out_of_band, now);
        break;
      }
      case PacketEvent::kNone:
        break;
    }
    // The breaks above leave only the switch, so packets that meant nothing to the core are
    // released here too.
    t->ReleasePacket(packet);
  }
  // Runs even when no packet came, so the core's time-outs go on while the line is quiet.
  events.Tick(now);
  return count;
}

}  // namespace strova::peers

namespace strova::peers {
namespace {

// The type a signal handler may portably write. Nothing resets it: once a stop is requested, a
// later RunUntilStopped returns at once.
volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

}  // namespace

void InstallStopSignals() {
  // The empty braces zero sa_flags, so SA_RESTART is off and a signal can cut a blocking call
  // short with EINTR.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop != 0; }

void RunUntilStopped(transport::NetTransport* transport, PeerEvents& events) {
  while (!StopRequested()) {
    // Sleeps only after an empty round; while packets keep coming it pumps again at once. The flag
    // is tested between rounds, so a stop waits for the current packets and their Tick.
    if (PumpTransport(transport, events, core::LibraryClockMilliseconds()) == 0) {
      platform::Sleep(1);
    }
  }
}

}  // namespace strova::peers
