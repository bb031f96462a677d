/*
 * Carries out one hole-punching attempt at a time, driven by two entry points. ReceiveStep takes
 * the server's instructions and the peer's probes, and TimerStep sends the probes that are due,
 * one step per call. A nonzero nextActionTime_ means that an attempt is running; phase_, index_
 * and count_ say how far it has come. An attempt ends in HandleProbe on success, in EndOfAttempt
 * when its probes run out, or in HandleNotice when the server calls it off. A first failure may be
 * held back in retryList_ for a second attempt.
 */
#include "dvr/punch_client.h"

#include <algorithm>

#include "dvr/punch_messages.h"

namespace strova::dvr {
namespace {

// "now has passed t" on a wrapping millisecond clock.
bool HasPassed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) > 0; }

constexpr size_t kScheduleTypeOffset = 5;

}  // namespace

PunchSettings LibraryPunchSettings() {
  // The values follow the field order of PunchSettings. With them, 5 private addresses get 2
  // probes each, 30 ms apart, so the first public probe is due 9 * 30 + 60 = 330 ms after the
  // start. Three ports with 8 probes each, 200 ms apart, follow, and the attempt is given up at
  // 5130 ms.
  return PunchSettings{30, 200, 2, 8, 60, 3, 200, 200, 5, 1};
}

// Reset may still send through transport_, so the transport must outlive the client unless Detach
// was called first.
PunchClient::~PunchClient() {
  Reset();
  ClearRetryList();
}

void PunchClient::Attach(PunchTransport* transport) {
  transport_ = transport;
  Reset();
  ClearRetryList();
}

void PunchClient::Detach() {
  Reset();
  ClearRetryList();
  // Cleared last, because Reset needs the transport to tell the server.
  transport_ = nullptr;
}

void PunchClient::Stop() {
  Reset();
  ClearRetryList();
}

// Clears just the action time: target_, targetAddress_ and initiator_ keep their values, which
// EndOfAttempt relies on after calling this. The server is told even when no attempt was running,
// provided that a port query has made it known.
void PunchClient::Reset() {
  if (transport_ == nullptr) return;
  nextActionTime_ = 0;
  if (!punchServer_.IsUnset()) {
    const auto done = BuildPunchDone();
    transport_->SendStream(done.data(), done.size(), punchServer_);
  }
}

void PunchClient::ClearRetryList() {
  retryList_.clear();
  retryList_.shrink_to_fit();
}

bool PunchClient::InRetryList(const WireGuid& guid) {
  return std::any_of(retryList_.begin(), retryList_.end(),
                     [&](const RetryEntry& e) { return e.guid == guid; });
}

bool PunchClient::RemoveFromRetryList(const WireGuid& guid) {
  for (size_t i = 0; i < retryList_.size(); ++i) {
    if (retryList_[i].guid == guid) {
      retryList_[i] = retryList_.back();  // the last entry takes its place
      retryList_.pop_back();
      return true;
    }
  }
  return false;
}

// True means that the request was sent, not that probing has begun: that waits for the server's
// schedule, taken in HandleSchedule.
bool PunchClient::StartPunching(const WireGuid& target, const WireAddress& server) {
  if (transport_ == nullptr || !transport_->IsConnected(server)) return false;
  const WireAddress known = transport_->AddressOfGuid(target);
  if (!known.IsUnset() && transport_->IsConnected(known)) return false;
  const auto request = BuildPunchRequest(target);
  transport_->SendStream(request.data(), request.size(), server);
  return true;
}

void PunchClient::SendProbe(const WireAddress& address, uint16_t port, uint8_t kind) {
  // Address entries that name no single host, and port 0, are skipped silently; TimerStep still
  // spends their time slot.
  if (address.IsUnset() || address.ip == 0xFFFFFFFFu || address.ip == 0 || port == 0) return;
  // The probe carries the port it is sent to. A kind 1 probe thereby tells the receiver its own
  // external port, which HandleProbe records.
  const auto probe = BuildPunchProbe(PunchProbe{kind, attemptNumber_, port});
  if (!probe) return;
  WireAddress to = address;
  to.port = port;
  const auto data = probe->OfflineData();
  transport_->SendOffline(to, kTypePunchProbe, data.data(), data.size());
}

void PunchClient::PushResult(uint8_t type) {
  const uint8_t message[2] = {type, initiator_};
  transport_->InjectAtHead(message, targetAddress_, target_);
}

uint32_t PunchClient::ReceiveStep(const uint8_t* data, size_t length, const WireAddress& sender,
                                  const WireGuid& senderGuid, bool outOfBand) {
  if (transport_ == nullptr || data == nullptr || length == 0) return kPunchPassOn;
  const uint8_t type = data[0];
  if (type == kTypePunchProbe) {
    if (!outOfBand) return kPunchPassOn;  // a probe never comes over a connection
    const auto probe = ParsePunchProbe({data, length});
    // A malformed probe, or one that arrives with no attempt running, ends here; one with another
    // attempt's number is passed on instead.
    if (!probe || nextActionTime_ == 0) return kPunchConsumed;
    if (probe->attempt_number != attemptNumber_) return kPunchPassOn;
    HandleProbe(data, length, sender, senderGuid);
    return kPunchConsumed;
  }
  // Instructions of the rendezvous server, over its connection only.
  const bool fromServer = !outOfBand && transport_->IsServer(sender);
  if (type == kTypeTimestamp && length > kScheduleTypeOffset &&
      data[kScheduleTypeOffset] == kTypePunchSchedule) {
    // From any other sender the schedule is swallowed without effect.
    if (fromServer) HandleSchedule(data, length);
    return kPunchConsumed;
  }
  if (type == kTypePortQuery) {
    if (fromServer) HandlePortQuery(data, length, sender);
    return kPunchConsumed;
  }
  // A notice is passed on even after it was handled, so the caller sees it too. The range stops
  // before kTypePunchNoticeLast, which goes through unread.
  if (type >= kTypePunchNoticeFirst && type <= kTypePunchNoticeLast - 1) {  // 67, 68, 69
    if (fromServer) HandleNotice(data, length);
    return kPunchPassOn;
  }
  return kPunchPassOn;
}

void PunchClient::HandleProbe(const uint8_t* data, size_t length, const WireAddress& sender,
                              const WireGuid& senderGuid) {
  // Dereferenced below without a test, because ReceiveStep has already parsed the same bytes
  // successfully.
  const auto probe = ParsePunchProbe({data, length});
  if (probe->kind == 0) {
    // The peer's probe got through: answer it from now on.
    if (phase_ != kAnswering) {
      phase_ = kAnswering;
      // Turns port and probe position into one running total. On the second public port after 3
      // probes, 3 + 1 * 8 = 11 of a limit of 3 * 8 = 24 are used up, which leaves 13 timed
      // answers.
      count_ += index_ * settings_.probesPerPublicPort;
      targetAddress_ = sender;
      answerLimit_ = settings_.publicPortRange * settings_.probesPerPublicPort;
    }
    SendProbe(targetAddress_, targetAddress_.port, 1);
    return;
  }
  if (!(senderGuid == target_)) return;  // an answer from someone else
  mostRecentExternalPort_ = probe->port;
  // Answers once more so that the peer gets a kind 1 probe as well. The address is then stored
  // before PushResult, which puts it into the result.
  SendProbe(sender, sender.port, 1);
  targetAddress_ = sender;
  punched_.fetch_add(1);
  PushResult(kTypePunchSucceeded);
  Reset();
  RemoveFromRetryList(target_);
}

// A readable schedule replaces whatever attempt was running; an unreadable one leaves it
// untouched. The start time is later compared directly with NowMs, so it must already be on that
// clock.
void PunchClient::HandleSchedule(const uint8_t* data, size_t length) {
  const auto schedule = ParsePunchSchedule({data, length});
  if (!schedule) return;
  // A start time of 0 would read as "no attempt": one millisecond later is the same moment.
  nextActionTime_ = schedule->start_time_ms != 0 ? schedule->start_time_ms : 1;
  attemptNumber_ = schedule->attempt_number;
  targetAddress_ = schedule->public_address;
  privateAddresses_ = schedule->private_addresses;
  target_ = schedule->target;
  index_ = 0;
  count_ = 0;
  phase_ = settings_.privateAddressesToTry > 0 ? kPrivate : kPublic;
  // Without the flag the value of the previous schedule stays.
  if (schedule->has_initiator_flag) initiator_ = schedule->initiator ? 1 : 0;
  scheduled_.fetch_add(1);
}

void PunchClient::HandlePortQuery(const uint8_t* data, size_t length, const WireAddress& sender) {
  const auto query = ParsePortQuery({data, length});
  if (!query) return;
  const auto answer = BuildPortQueryAnswer(PortQueryAnswer{*query, mostRecentExternalPort_});
  transport_->SendStream(answer.data(), answer.size(), sender);
  // The one place where the server's address is learned; Reset, the retry request and the clean-up
  // after a closed connection depend on it.
  punchServer_ = sender;
}

void PunchClient::HandleNotice(const uint8_t* data, size_t length) {
  const auto notice = ParsePunchNotice({data, length});
  if (!notice) return;
  // Type 67 carries no attempt number and is parsed with 0, so it must not be compared.
  if ((notice->type == 68 || notice->type == 69) && notice->attempt_number != attemptNumber_) {
    return;
  }
  RemoveFromRetryList(notice->peer);
  // Set directly rather than through Reset, so no done message goes back to the server that called
  // the attempt off.
  nextActionTime_ = 0;
  over_.fetch_add(1);
}

void PunchClient::TimerStep() {
  if (transport_ == nullptr) return;
  CleanRetryListAfterClose();
  // Later times are counted from the due time t, not from now, so late calls do not stretch the
  // schedule; missed steps are caught up one per call.
  const uint32_t t = nextActionTime_;
  if (t == 0 || !HasPassed(transport_->NowMs(), t)) return;
  const PunchSettings& s = settings_;
  bool skipToStep4 = false;
  if (phase_ == kPrivate) {
    if (index_ < privateAddresses_.size()) {
      SendProbe(privateAddresses_[index_], privateAddresses_[index_].port, 0);
    }
    ++count_;
    if (count_ >= s.probesPerPrivateAddress) {
      ++index_;
      count_ = 0;
    }
    if (index_ < s.privateAddressesToTry) {
      nextActionTime_ = t + s.privateProbeInterval;
      skipToStep4 = true;
    } else {
      phase_ = kPrivateDone;
      // With no pause configured, the same call goes straight on to the first public probe.
      if (s.pauseAfterPrivatePhase > 0) {
        nextActionTime_ = t + s.pauseAfterPrivatePhase;
        skipToStep4 = true;
      }
    }
  }
  if (!skipToStep4 && phase_ == kPrivateDone) {
    index_ = 0;
    phase_ = kPublic;
  }
  if (phase_ == kPublic) {
    // Tries the ports following the known one: 5000, then 5001 and 5002. Past 65535 the cast wraps
    // to 0, which SendProbe drops.
    SendProbe(targetAddress_, static_cast<uint16_t>(targetAddress_.port + index_), 0);
    ++count_;
    if (count_ < s.probesPerPublicPort) {
      nextActionTime_ = t + s.publicProbeInterval;
    } else {
      ++index_;
      count_ = 0;
      nextActionTime_ = t + s.pauseBetweenPublicPorts;
    }
    // Must come after the block above, because it replaces the time set there.
    if (index_ >= s.publicPortRange) {
      phase_ = kGiveUp;
      nextActionTime_ = t + s.pauseBeforeGivingUp;
    }
  } else if (phase_ == kGiveUp) {
    EndOfAttempt();
    return;
  }
  if (phase_ == kAnswering) {
    SendProbe(targetAddress_, targetAddress_.port, 1);
    ++count_;
    if (count_ >= answerLimit_) {
      phase_ = kGiveUp;
      // The zero test keeps the remainder from dividing by zero. With 8 probes per port, the
      // longer pause follows answers 8 and 16.
      nextActionTime_ = t + s.pauseBeforeGivingUp;
    } else if (s.probesPerPublicPort != 0 && count_ % s.probesPerPublicPort == 0) {
      nextActionTime_ = t + s.pauseBetweenPublicPorts;
    } else {
      nextActionTime_ = t + s.publicProbeInterval;
    }
  }
}

// With retries on, a target's first failure goes into the retry list unreported and a second one,
// found there, is reported. If the server is gone or the list is full, the first failure is
// reported at once.
void PunchClient::EndOfAttempt() {
  over_.fetch_add(1);
  if (settings_.retryOnceOnFailure == 0) {
    PushResult(kTypePunchFailed);
    Reset();
    return;
  }
  if (InRetryList(target_)) {
    PushResult(kTypePunchFailed);
    Reset();
    RemoveFromRetryList(target_);
    return;
  }
  if (!transport_->IsConnected(punchServer_) || retryList_.size() >= kRetryListLimit) {
    PushResult(kTypePunchFailed);
    Reset();
    return;
  }
  if (retryList_.capacity() == 0) retryList_.reserve(16);
  retryList_.push_back(RetryEntry{targetAddress_, target_});
  Reset();
  // Just the initiator asks again; the other side keeps its entry and waits for a schedule. Reset
  // came first, so the done message precedes this request.
  if (initiator_ != 0) {
    const auto request = BuildPunchRequest(target_);
    transport_->SendStream(request.data(), request.size(), punchServer_);
  }
}

// Just notes the address under closedLock_. The retry list itself has no lock and is worked on in
// the next TimerStep.
void PunchClient::OnConnectionClosed(const WireAddress& address) {
  std::lock_guard lock(closedLock_);
  if (closedConnections_.size() < kRetryListLimit) closedConnections_.push_back(address);
}

void PunchClient::CleanRetryListAfterClose() {
  std::vector<WireAddress> closed;
  {
    std::lock_guard lock(closedLock_);
    closed.swap(closedConnections_);
  }
  for (const WireAddress& address : closed) {
    if (punchServer_.IsUnset() || !(address == punchServer_)) continue;
    const bool running = nextActionTime_ != 0;
    for (size_t i = 0; i < retryList_.size();) {
      // The running attempt will report its own outcome, so failing its target here would report
      // it twice.
      if (running && retryList_[i].guid == target_) {
        ++i;
        continue;
      }
      const uint8_t message[2] = {kTypePunchFailed, initiator_};
      transport_->InjectAtHead(message, retryList_[i].address, retryList_[i].guid);
      over_.fetch_add(1);
      // The index stays put, since the entry moved here has not been looked at yet.
      retryList_[i] = retryList_.back();
      retryList_.pop_back();
    }
  }
}

void PunchClient::OnConnected(const WireAddress& address) {
  if (transport_ == nullptr) return;
  const WireAddress external = transport_->ExternalAddressSeenBy(address);
  if (!external.IsUnset()) mostRecentExternalPort_ = external.port;
}

}  // namespace strova::dvr
