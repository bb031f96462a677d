/*
 * Runs each viewer as a small state machine: StartLookup moves it from idle to looking, an online
 * reply in OnServerMessage moves it on to punching, and a result, a deadline or the loss of the
 * server returns it to idle. While a punch runs, ObserveServerMessage only takes notes; OnTimer
 * settles the outcome by comparing the punch client's progress with the copy taken before the
 * start. Both stages share one deadline, which is UINT64_MAX when idle, so OwnDueTime then asks
 * for no wake-up.
 */
#include "simulated_viewer.h"

#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"

namespace strova::fleetsim {

SimulatedViewer::SimulatedViewer(const ServerSettings* server, uint32_t first_server,
                                 const std::string* lookup_password, const ViewerTimeouts* timeouts,
                                 ViewerStats* stats, const transport::PeerGuid& guid,
                                 DatagramSender* sender, int socket,
                                 const transport::PeerAddress& local, uint64_t nowUs)
    : SimulatedMachine(server, first_server, guid, sender, socket, local, nowUs),
      lookup_password_(lookup_password),
      timeouts_(timeouts),
      stats_(stats) {}

bool SimulatedViewer::StartLookup(uint32_t target, const std::string& name, uint64_t nowUs) {
  if (!idle()) return false;
  // A fresh slot per lookup lets OnServerMessage tell this reply from a late one to an earlier
  // lookup. It wraps from 255 to 0.
  ++slot_;
  const auto request = dvr::BuildPeerLookupRequest(dvr::PeerLookupRequest{
      slot_, dvr::MakeTextField(name), dvr::MakeTextField(*lookup_password_)});
  SendToServer(request, nowUs);
  ++stats_->lookups_sent;
  stage_ = Stage::kLooking;
  target_ = target;
  started_us_ = nowUs;
  // Milliseconds to microseconds, widened first: 5000 ms becomes 5,000,000 us without a 32-bit
  // product.
  deadline_us_ = nowUs + uint64_t{timeouts_->lookup_ms} * 1000;
  return true;
}

void SimulatedViewer::OnServerConnected(uint64_t /*nowUs*/) {}

void SimulatedViewer::OnServerLost(uint64_t /*nowUs*/) {
  if (stage_ == Stage::kLooking) ++stats_->lookups_unanswered;
  if (stage_ == Stage::kPunching) ++stats_->punches_unfinished;
  stage_ = Stage::kIdle;
  deadline_us_ = UINT64_MAX;
}

void SimulatedViewer::ObserveServerMessage(std::span<const uint8_t> message, uint64_t nowUs) {
  if (stage_ != Stage::kPunching || message.empty()) return;
  // Only the first schedule of a punch is counted. Its time runs from the start of the lookup, so
  // it includes the wait for the reply.
  if (!scheduled_ && dvr::IsPunchSchedule(message)) {
    scheduled_ = true;
    ++stats_->schedules;
    stats_->lookup_to_schedule.Add(nowUs - started_us_);
  } else if (message[0] == dvr::kTypePunchNoticeFirst || message[0] == dvr::kTypePunchNoticeLast) {
    // 67: the target is not connected; 70: an attempt of either side is running.
    refused_ = true;
  }
}

void SimulatedViewer::OnServerMessage(std::span<const uint8_t> message, uint64_t nowUs) {
  if (stage_ != Stage::kLooking) return;
  const auto reply = dvr::ParsePeerLookupReply(message);
  if (!reply || reply->slot != slot_) return;
  stats_->lookup_to_reply.Add(nowUs - started_us_);
  if (reply->online == 0) {
    ++stats_->lookups_not_online;
    stage_ = Stage::kIdle;
    deadline_us_ = UINT64_MAX;
    return;
  }
  ++stats_->lookups_online;
  // Must be copied before StartPunching: OnTimer recognises this attempt's end by what differs
  // from it.
  before_ = punch_client().progress();
  scheduled_ = false;
  refused_ = false;
  ++stats_->punches_requested;
  if (!punch().StartPunching(reply->dvr_guid, server_address())) {
    ++stats_->punches_failed;
    stage_ = Stage::kIdle;
    deadline_us_ = UINT64_MAX;
    return;
  }
  stage_ = Stage::kPunching;
  deadline_us_ = nowUs + uint64_t{timeouts_->punch_ms} * 1000;
}

void SimulatedViewer::EndPunch(uint64_t* counter) {
  ++*counter;
  stage_ = Stage::kIdle;
  deadline_us_ = UINT64_MAX;
}

void SimulatedViewer::OnTimer(uint64_t nowUs) {
  if (stage_ == Stage::kPunching) {
    const dvr::PunchClient::Progress now = punch_client().progress();
    // The order decides the counter. Success wins over a noted refusal or a passed deadline, and a
    // refusal is tested before `over`, or a 67 would count as a failure.
    if (now.punched != before_.punched) {
      EndPunch(&stats_->punches_succeeded);
    } else if (refused_) {
      // After 67 the punch client ends its attempt too; 70 it leaves to its host.
      EndPunch(&stats_->punches_refused);
    } else if (now.over != before_.over) {
      EndPunch(&stats_->punches_failed);
    } else if (nowUs >= deadline_us_) {
      // Here the client's attempt has not ended by itself, so it is stopped before the viewer
      // turns idle and may start another.
      punch().Reset();
      EndPunch(&stats_->punches_unfinished);
    }
    return;
  }
  if (stage_ == Stage::kLooking && nowUs >= deadline_us_) {
    ++stats_->lookups_unanswered;
    stage_ = Stage::kIdle;
    deadline_us_ = UINT64_MAX;
  }
}

uint64_t SimulatedViewer::OwnDueTime() const { return deadline_us_; }

}  // namespace strova::fleetsim
