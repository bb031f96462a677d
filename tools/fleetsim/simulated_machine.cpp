/*
 * Drives one machine's server connection and punch client from a caller-supplied clock. Datagrams
 * go into the endpoint; Service steps it, sorts the delivered packets through HandlePacket, and
 * runs the retry, punch and derived-class timers. NextDueTime tells the caller when Service is
 * needed again. A failed or lost connection moves to the next server and sets retry_at_, which a
 * later Service turns into a new Start.
 */
#include "simulated_machine.h"

#include <algorithm>

#include "peers/transport_shell.h"
#include "transport/message_ids.h"

namespace strova::fleetsim {
namespace {

// Steps after the first whose reports are handled within one service; what is left waits
// for the next, which comes at once.
constexpr int kMaxReportRounds = 3;

}  // namespace

// Needs at least one server address, as the index is taken modulo their count. The bridge keeps
// pointers to endpoint_ and server_address_, so both are declared before it and must stay in
// place.
SimulatedMachine::SimulatedMachine(const ServerSettings* server, uint32_t first_server,
                                   const transport::PeerGuid& guid, DatagramSender* sender,
                                   int socket, const transport::PeerAddress& local, uint64_t nowUs)
    : server_(server),
      server_index_(first_server % static_cast<uint32_t>(server->addresses.size())),
      server_address_(server->addresses[server_index_]),
      endpoint_(guid, sender, socket, local, nowUs),
      bridge_(&endpoint_, &server_address_) {
  punch_.SetSettings(dvr::LibraryPunchSettings());
  punch_.Attach(&bridge_);
}

// Detaches while the bridge and endpoint still exist, since members are destroyed only after this
// body.
SimulatedMachine::~SimulatedMachine() { punch_.Detach(); }

void SimulatedMachine::Start(uint64_t nowUs) {
  // Clears the pending retry so Service does not ask again on each pass; a connect that fails at
  // once sets a new one.
  retry_at_ = UINT64_MAX;
  if (!endpoint_.Connect(server_address_, server_->password, nowUs)) ScheduleRetry(nowUs);
}

void SimulatedMachine::Stop(uint64_t nowUs) {
  // Keeps the disconnect that follows from scheduling a reconnect.
  stopping_ = true;
  retry_at_ = UINT64_MAX;
  if (server_connected_) endpoint_.Close(server_address_, nowUs);
}

void SimulatedMachine::MoveToNextServer() {
  const auto count = static_cast<uint32_t>(server_->addresses.size());
  if (count < 2) return;
  // Wraps around: with 3 servers, index 2 is followed by 0.
  server_index_ = (server_index_ + 1) % count;
  server_address_ = server_->addresses[server_index_];
}

void SimulatedMachine::ScheduleRetry(uint64_t nowUs) {
  if (!stopping_) retry_at_ = nowUs + uint64_t{server_->retry_ms} * 1000;
}

void SimulatedMachine::HandleDatagram(const uint8_t* data, uint32_t length,
                                      const transport::PeerAddress& from, uint64_t nowUs) {
  endpoint_.HandleDatagram(data, length, from, nowUs);
}

void SimulatedMachine::SendToServer(std::span<const uint8_t> message, uint64_t nowUs) {
  endpoint_.Send(server_address_, message, peers::Reliability::kReliableOrdered, nowUs);
}

// SetNow comes first because the punch client reads its time from the bridge. Packets are handled
// before the retry check, so a failure delivered in this pass sets its wait before the check is
// made.
void SimulatedMachine::Service(uint64_t nowUs) {
  bridge_.SetNow(nowUs);
  endpoint_.Step(nowUs);
  endpoint_.DrainPackets([&](const transport::NetPacket& p) { HandlePacket(p, nowUs); });
  if (nowUs >= retry_at_) Start(nowUs);
  punch_.TimerStep();
  OnTimer(nowUs);
  // What the packets and timers made us send leaves now. A step can end a connection and
  // report it (a notice acknowledged); what it reports is handled at once, and what that
  // sends leaves with the next step.
  endpoint_.Step(nowUs);
  // The bound keeps one machine from holding the caller in a long exchange of reports and replies.
  // Anything still delivered afterwards makes NextDueTime return the current time.
  for (int round = 0; round < kMaxReportRounds && endpoint_.HasDelivered(); ++round) {
    endpoint_.DrainPackets([&](const transport::NetPacket& p) { HandlePacket(p, nowUs); });
    OnTimer(nowUs);
    endpoint_.Step(nowUs);
  }
}

uint64_t SimulatedMachine::NextDueTime(uint64_t nowUs) {
  if (endpoint_.HasDelivered()) return nowUs;
  uint64_t due = std::min({endpoint_.NextDueTime(nowUs), retry_at_, OwnDueTime()});
  const uint32_t punchMs = punch_.nextActionTime();
  if (punchMs != 0) {
    const uint32_t nowMs = static_cast<uint32_t>(nowUs / 1000);
    // The millisecond clock wraps at 32 bits, so the signed difference decides: an action at 5
    // with the clock at 4294967290 is 11 ms ahead, not long past.
    const int32_t ahead = static_cast<int32_t>(punchMs - nowMs);
    due = std::min(due, ahead <= 0 ? nowUs : nowUs + uint64_t(ahead) * 1000);
  }
  return due;
}

void SimulatedMachine::HandlePacket(const transport::NetPacket& packet, uint64_t nowUs) {
  const peers::WireAddress from = peers::ToWire(packet.sender);
  const bool from_server = from == server_address_;
  switch (peers::EventOf(packet)) {
    case peers::PacketEvent::kConnected:
      if (from_server && packet.data[0] == transport::MSG_CONNECTION_ACCEPTED) {
        server_connected_ = true;
        punch_.OnConnected(from);
        OnServerConnected(nowUs);
      }
      break;
    case peers::PacketEvent::kDisconnected:
      // Only an established connection counts as lost. OnServerLost runs before the move, so the
      // derived class still sees the address of the server it lost.
      if (from_server && server_connected_) {
        server_connected_ = false;
        punch_.OnConnectionClosed(from);
        OnServerLost(nowUs);
        MoveToNextServer();
        ScheduleRetry(nowUs);
      }
      break;
    case peers::PacketEvent::kConnectFailed:
      if (from_server) {
        MoveToNextServer();
        ScheduleRetry(nowUs);
      }
      break;
    case peers::PacketEvent::kMessage: {
      // Only a connected peer has shown the password; everything else came out of band.
      const bool out_of_band =
          packet.origin == transport::kFromOffline || !from_server || !server_connected_;
      const peers::WireGuid guid = peers::ToWire(packet.senderGuid);
      const std::span<const uint8_t> message(packet.data, packet.length);
      // Comes before ReceiveStep because a message the punch client consumes does not reach
      // OnServerMessage.
      if (!out_of_band) ObserveServerMessage(message, nowUs);
      if (punch_.ReceiveStep(packet.data, packet.length, from, guid, out_of_band) ==
          dvr::kPunchConsumed) {
        break;
      }
      if (!out_of_band) OnServerMessage(message, nowUs);
      break;
    }
    case peers::PacketEvent::kNone:
      break;
  }
}

}  // namespace strova::fleetsim
