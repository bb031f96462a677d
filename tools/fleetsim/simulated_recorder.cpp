/*
 * Adds registration to the shared machine: each accepted server connection sends one request, and
 * the reply sets registered_ and one of the counters. Reconnecting is left to the base class,
 * which leads back to OnServerConnected.
 */
#include "simulated_recorder.h"

#include "dvr/text_field.h"
#include "peers/peer_messages.h"

namespace strova::fleetsim {

// The lookup password is kept as a pointer and read at each registration, so the string must
// outlive the recorder.
SimulatedRecorder::SimulatedRecorder(const ServerSettings* server, uint32_t first_server,
                                     const std::string* lookup_password, std::string name,
                                     const transport::PeerGuid& guid, DatagramSender* sender,
                                     int socket, const transport::PeerAddress& local,
                                     uint64_t nowUs)
    : SimulatedMachine(server, first_server, guid, sender, socket, local, nowUs),
      lookup_password_(lookup_password),
      name_(std::move(name)) {}

void SimulatedRecorder::OnServerConnected(uint64_t nowUs) {
  const auto request = peers::BuildDvrRegistration(
      peers::DvrRegistration{dvr::MakeTextField(name_), dvr::MakeTextField(*lookup_password_)});
  SendToServer(request, nowUs);
}

void SimulatedRecorder::OnServerLost(uint64_t /*nowUs*/) {
  // A connection that drops before its registration was accepted is not counted as a loss.
  if (registered_) ++lost_;
  registered_ = false;
}

void SimulatedRecorder::OnServerMessage(std::span<const uint8_t> message, uint64_t /*nowUs*/) {
  const auto result = peers::ParseDvrRegistrationReply(message);
  // Messages that do not parse as a registration reply leave the state alone.
  if (!result) return;
  registered_ = *result == peers::kResultOk;
  if (registered_) {
    ++accepted_;
  } else {
    // A refusal sends no new request; the next one goes out with the next connection.
    ++refused_;
  }
}

}  // namespace strova::fleetsim
