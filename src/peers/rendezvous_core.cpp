#include "peers/rendezvous_core.h"

#include <algorithm>
#include <cstring>

#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "peers/name_for_log.h"
#include "peers/peer_messages.h"

namespace strova::peers {
namespace {

bool HasPassed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) >= 0; }

std::string FieldText(const dvr::TextField& field) {
  const auto* begin = reinterpret_cast<const char*>(field.data());
  return std::string(begin, strnlen(begin, field.size()));
}

// Compares every byte, so the time taken does not tell how much of a password matched.
bool SamePassword(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string Text(const WireAddress& address) { return AddressForLog(address).data(); }

// An unused address entry of a lookup reply.
constexpr WireAddress kEmptyEntry{0xFFFFFFFFu, 0};

// How often addresses without recent failed lookups are forgotten.
constexpr uint32_t kBackoffSweepMs = 60000;

}  // namespace

RendezvousCore::RendezvousCore(const RendezvousConfig& config, PeerOutput* output)
    : config_(config), output_(output), lookup_failures_(config.lookup_backoff) {}

size_t RendezvousCore::OnlineDvrCount() const {
  return static_cast<size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                           [](const auto& entry) { return entry.second.online; }));
}

void RendezvousCore::Log(const std::string& line) { output_->Log(line); }

void RendezvousCore::Reply(const WireAddress& to, std::span<const uint8_t> bytes) {
  output_->Send(to, bytes, Reliability::kReliableOrdered);
}

RendezvousCore::Client* RendezvousCore::FindClient(const WireAddress& address) {
  for (Client& c : clients_) {
    if (c.info.address == address) return &c;
  }
  return nullptr;
}

RendezvousCore::Client* RendezvousCore::FindClientByGuid(const WireGuid& guid) {
  for (Client& c : clients_) {
    if (c.info.guid == guid) return &c;
  }
  return nullptr;
}

RendezvousCore::Registration* RendezvousCore::FindRegistration(const std::string& name) {
  const auto it = registrations_.find(name);
  return it == registrations_.end() ? nullptr : &it->second;
}

RendezvousCore::Attempt* RendezvousCore::FindAttemptOf(const WireAddress& address) {
  for (Attempt& a : attempts_) {
    if (a.requester.address == address || a.target.address == address) return &a;
  }
  return nullptr;
}

void RendezvousCore::RemoveAttempt(const Attempt* attempt) {
  attempts_.erase(attempts_.begin() + (attempt - attempts_.data()));
}

void RendezvousCore::SetOffline(Registration& registration) {
  registration.online = false;
  registration.offline_order = ++offline_count_;
  offline_names_.emplace(registration.offline_order, registration.name);
}

void RendezvousCore::SetOfflineNamesOf(const Client& client, const std::string* keep) {
  for (const std::string& name : client.names) {
    if (keep != nullptr && name == *keep) continue;
    Registration* r = FindRegistration(name);
    if (r != nullptr && r->online && r->address == client.info.address) {
      SetOffline(*r);
      Log("DVR " + NameForLog(r->name) + " offline");
    }
  }
}

bool RendezvousCore::MakeRoomForName() {
  if (registrations_.size() < config_.max_registrations) return true;
  if (offline_names_.empty()) return false;
  const auto oldest = offline_names_.begin();
  Log("DVR " + NameForLog(oldest->second) + " forgotten to make room");
  registrations_.erase(oldest->second);
  offline_names_.erase(oldest);
  return true;
}

void RendezvousCore::OnConnected(const ConnectionInfo& connection, uint32_t /*now*/) {
  if (Client* existing = FindClient(connection.address)) {
    // Its names stay with it: they go offline when this address disconnects.
    existing->info = connection;
    existing->reported_port = 0;
  } else {
    clients_.push_back(Client{connection, 0, {}});
  }
  Log("connected: " + Text(connection.address));
}

void RendezvousCore::OnDisconnected(const WireAddress& address, uint32_t /*now*/) {
  Client* client = FindClient(address);
  if (client == nullptr) return;
  const WireGuid lost = client->info.guid;
  // The other side of a running attempt learns that its peer is gone (notice 69).
  while (Attempt* attempt = FindAttemptOf(address)) {
    const Side& other =
        attempt->requester.address == address ? attempt->target : attempt->requester;
    if (FindClient(other.address) != nullptr) {
      SendNotice(other.address, 69, lost, attempt->number);
    }
    Log("punch attempt " + std::to_string(attempt->number) + " ended: " + Text(address) + " left");
    RemoveAttempt(attempt);
  }
  SetOfflineNamesOf(*client, nullptr);
  clients_.erase(clients_.begin() + (client - clients_.data()));
  Log("disconnected: " + Text(address));
}

void RendezvousCore::OnMessage(const WireAddress& from, std::span<const uint8_t> message,
                               uint32_t now) {
  Client* client = FindClient(from);
  if (client == nullptr || message.empty()) return;
  switch (message[0]) {
    case kTypeDvrRegistration:
      HandleRegistration(*client, message);
      break;
    case dvr::kTypePeerLookupRequest:
      HandleLookup(*client, message, now);
      break;
    case dvr::kTypePortMappingReport:
      HandlePortMappingReport(*client, message);
      break;
    case dvr::kTypePunchRequest:
      HandlePunchRequest(*client, message, now);
      break;
    case dvr::kTypePortQuery:
      HandlePortQueryAnswer(*client, message, now);
      break;
    case dvr::kTypePunchDone:
      HandlePunchDone(*client);
      break;
    default:
      break;
  }
}

void RendezvousCore::HandleRegistration(Client& client, std::span<const uint8_t> message) {
  const auto request = ParseDvrRegistration(message);
  if (!request) return;
  const std::string name = FieldText(request->name);
  uint32_t result = kResultOk;
  Registration* known = FindRegistration(name);
  const bool new_for_connection =
      std::find(client.names.begin(), client.names.end(), name) == client.names.end();
  if (name.empty()) {
    result = kResultBadName;
  } else if (known != nullptr && known->online && !(known->address == client.info.address)) {
    result = kResultNameTaken;
  } else if (new_for_connection && client.names.size() >= config_.max_names_per_connection) {
    result = kResultTooManyNames;
  } else if (known == nullptr && !MakeRoomForName()) {
    result = kResultTooManyNames;
  } else {
    // A connection registers one name: an earlier one of its own goes offline.
    SetOfflineNamesOf(client, &name);
    if (known == nullptr) {
      known = &registrations_.emplace(name, Registration{name, {}, {}, false, 0}).first->second;
    } else if (!known->online && known->offline_order != 0) {
      offline_names_.erase(known->offline_order);
    }
    known->password = FieldText(request->password);
    known->address = client.info.address;
    known->online = true;
    if (new_for_connection) client.names.push_back(name);
  }
  Log("registration of DVR " + NameForLog(name) + " from " + Text(client.info.address) +
      ": result " + std::to_string(result));
  Reply(client.info.address, BuildDvrRegistrationReply(result));
}

void RendezvousCore::HandleLookup(Client& client, std::span<const uint8_t> message, uint32_t now) {
  const auto request = dvr::ParsePeerLookupRequest(message);
  if (!request) return;
  const std::string name = FieldText(request->name);
  dvr::PeerLookupReply reply;
  reply.slot = request->slot;
  reply.addresses.fill(kEmptyEntry);
  const Registration* registration = FindRegistration(name);
  const Client* dvr =
      registration != nullptr && registration->online ? FindClient(registration->address) : nullptr;
  const uint32_t ip = client.info.address.ip;
  bool waiting = false;
  uint32_t wait = 0;
  if (registration == nullptr) {
    reply.result_code = kResultLookupUnknown;
  } else if (dvr == nullptr) {
    reply.result_code = kResultLookupOffline;
  } else if ((waiting = lookup_failures_.WaitLeft(ip, now) > 0)) {
    // While the address waits after wrong passwords, the password is not even looked at.
    reply.result_code = kResultLookupWrongPassword;
  } else if (!SamePassword(registration->password, FieldText(request->password))) {
    reply.result_code = kResultLookupWrongPassword;
    wait = lookup_failures_.RecordFailure(ip, now);
  } else {
    reply.online = 1;
    reply.dvr_guid = dvr->info.guid;
    reply.public_ip = dvr->info.address.ip;
    for (int i = 0; i < dvr::kLookupAddressEntries - 1; ++i) {
      const WireAddress& a = dvr->info.private_addresses[i];
      if (a.ip != 0xFFFFFFFFu) reply.addresses[i] = a;
    }
    reply.addresses[dvr::kLookupAddressEntries - 1] =
        WireAddress{dvr->info.address.ip, PublicPort(*dvr, 0)};
  }
  // Refusals while waiting go unlogged: a guesser would fill the log.
  if (!waiting) {
    Log("lookup of DVR " + NameForLog(name) + " from " + Text(client.info.address) + ": " +
        (reply.online ? "online at " + Text(dvr->info.address)
                      : "result " + std::to_string(reply.result_code)));
  }
  if (wait > 0) {
    Log(std::to_string(lookup_failures_.FailureCount(ip)) + " wrong lookup passwords from " +
        IpForLog(ip).data() + ": lookups from there are refused for " + std::to_string(wait) +
        " ms");
  }
  auto bytes = dvr::BuildPeerLookupReply(reply);
  // The library does not read bytes 2 to 33; they carry the name that was looked up.
  std::memcpy(bytes.data() + 2, request->name.data(), request->name.size());
  Reply(client.info.address, bytes);
}

void RendezvousCore::HandlePortMappingReport(Client& client, std::span<const uint8_t> message) {
  const auto report = dvr::ParsePortMappingReport(message);
  if (!report) return;
  client.reported_port =
      report->external_port <= 0xFFFF ? static_cast<uint16_t>(report->external_port) : 0;
  Log("port mapping report from " + Text(client.info.address) + ": external port " +
      std::to_string(report->external_port) + (report->mapping_added ? ", mapped" : ""));
}

uint16_t RendezvousCore::PublicPort(const Client& client, uint16_t answered_port) const {
  if (answered_port != 0) return answered_port;
  if (client.reported_port != 0) return client.reported_port;
  return client.info.address.port;
}

void RendezvousCore::SendNotice(const WireAddress& to, uint8_t type, const WireGuid& peer,
                                uint32_t attempt) {
  std::array<uint8_t, dvr::kPunchNoticeWithAttemptBytes> bytes{};
  const size_t length = dvr::BuildPunchNotice(dvr::PunchNotice{type, peer, attempt}, bytes);
  Reply(to, std::span<const uint8_t>(bytes.data(), length));
}

void RendezvousCore::HandlePunchRequest(Client& client, std::span<const uint8_t> message,
                                        uint32_t now) {
  const auto target_guid = dvr::ParsePunchRequest(message);
  if (!target_guid) return;
  const WireAddress from = client.info.address;
  Client* target = FindClientByGuid(*target_guid);
  if (target == nullptr || target == &client) {
    Log("punch request from " + Text(from) + ": target not connected");
    SendNotice(from, 67, *target_guid, 0);
    return;
  }
  if (FindAttemptOf(from) != nullptr || FindAttemptOf(target->info.address) != nullptr) {
    Log("punch request from " + Text(from) + ": an attempt is already running");
    SendNotice(from, 70, *target_guid, 0);
    return;
  }
  Attempt attempt;
  attempt.number = next_attempt_++;
  if (next_attempt_ == 0) next_attempt_ = 1;
  attempt.requester = Side{from, client.info.guid, next_query_++, false, 0};
  attempt.target = Side{target->info.address, target->info.guid, next_query_++, false, 0};
  attempt.deadline = now + config_.port_query_timeout_ms;
  attempts_.push_back(attempt);
  Log("punch attempt " + std::to_string(attempt.number) + ": " + Text(from) + " toward " +
      Text(target->info.address));
  Reply(attempt.requester.address, dvr::BuildPortQuery(attempt.requester.query_number));
  Reply(attempt.target.address, dvr::BuildPortQuery(attempt.target.query_number));
}

void RendezvousCore::HandlePortQueryAnswer(Client& client, std::span<const uint8_t> message,
                                           uint32_t now) {
  const auto answer = dvr::ParsePortQueryAnswer(message);
  if (!answer) return;
  Attempt* attempt = FindAttemptOf(client.info.address);
  if (attempt == nullptr || attempt->scheduled) return;
  Side& side =
      attempt->requester.address == client.info.address ? attempt->requester : attempt->target;
  if (side.query_number != answer->query_number) return;  // an answer to an older query
  side.answered = true;
  side.answered_port = answer->external_port;
  if (attempt->requester.answered && attempt->target.answered) SendSchedules(*attempt, now);
}

void RendezvousCore::SendSchedules(Attempt& attempt, uint32_t now) {
  attempt.scheduled = true;
  attempt.deadline = now + config_.attempt_lifetime_ms;
  const uint32_t start = now + config_.schedule_lead_ms;
  WireAddress requester_side, target_side;
  const bool relayed = OpenRelayPair(attempt, start, &requester_side, &target_side);
  if (relayed) {
    // Ahead of the schedule on the same ordered channel: the requester knows the address
    // for a relay before any probe can reach it there.
    Reply(attempt.requester.address,
          dvr::BuildRelayOffer(dvr::RelayOffer{attempt.number, requester_side}));
  }
  SendSchedule(attempt.requester, attempt.target, attempt.number, true, start,
               relayed ? &requester_side : nullptr);
  SendSchedule(attempt.target, attempt.requester, attempt.number, false, start,
               relayed ? &target_side : nullptr);
  Log("punch attempt " + std::to_string(attempt.number) + ": schedules sent" +
      (relayed ? std::string(", relay offered at ") + AddressForLog(requester_side).data() +
                     " and " + AddressForLog(target_side).data()
               : std::string()));
}

bool RendezvousCore::OpenRelayPair(const Attempt& attempt, uint32_t start,
                                   WireAddress* requester_side, WireAddress* target_side) {
  if (relay_ == nullptr) return false;
  const Client* requester = FindClient(attempt.requester.address);
  const Client* target = FindClient(attempt.target.address);
  if (requester == nullptr || target == nullptr) return false;
  RelayPairRequest request;
  request.attempt_number = attempt.number;
  request.requester = RelaySide{requester->info.address.ip, requester->info.guid};
  request.target = RelaySide{target->info.address.ip, target->info.guid};
  request.start_ms = start;
  const RelayOpenResult result = relay_->OpenPair(request, requester_side, target_side);
  if (result == RelayOpenResult::kOpened) return true;
  Log("punch attempt " + std::to_string(attempt.number) + ": no relay (" +
      (result == RelayOpenResult::kRequesterFull ? "the requester holds its most pairs"
       : result == RelayOpenResult::kPairsFull   ? "every pair is taken"
                                                 : "no free relay ports") +
      ")");
  return false;
}

void RendezvousCore::SendSchedule(const Side& to, const Side& other, uint32_t number,
                                  bool initiator, uint32_t start, const WireAddress* relay) {
  const Client* peer = FindClient(other.address);
  if (peer == nullptr) return;
  dvr::PunchSchedule schedule;
  // In our clock; the receiving transport moves it into its own.
  schedule.start_time_ms = start;
  schedule.attempt_number = number;
  schedule.public_address =
      WireAddress{peer->info.address.ip, PublicPort(*peer, other.answered_port)};
  schedule.private_addresses = peer->info.private_addresses;
  if (relay != nullptr) {
    // First of the private addresses, which both sides probe before anything else: each side's
    // first probes leave through its own router toward the relay, whatever its port rules.
    std::copy_backward(schedule.private_addresses.begin(), schedule.private_addresses.end() - 1,
                       schedule.private_addresses.end());
    schedule.private_addresses[0] = *relay;
  }
  schedule.target = other.guid;
  schedule.has_initiator_flag = true;
  schedule.initiator = initiator;
  std::array<uint8_t, dvr::kPunchScheduleBytes> bytes{};
  const size_t length = dvr::BuildPunchSchedule(schedule, bytes);
  Reply(to.address, std::span<const uint8_t>(bytes.data(), length));
}

void RendezvousCore::HandlePunchDone(Client& client) {
  Attempt* attempt = FindAttemptOf(client.info.address);
  // Before the schedules a PunchDone belongs to an earlier attempt of that side.
  if (attempt == nullptr || !attempt->scheduled) return;
  Log("punch attempt " + std::to_string(attempt->number) + ": done (" + Text(client.info.address) +
      ")");
  RemoveAttempt(attempt);
}

void RendezvousCore::Tick(uint32_t now) {
  if (now - last_sweep_ >= kBackoffSweepMs) {
    last_sweep_ = now;
    lookup_failures_.Sweep(now);
  }
  for (size_t i = 0; i < attempts_.size();) {
    Attempt& attempt = attempts_[i];
    if (!HasPassed(now, attempt.deadline)) {
      ++i;
      continue;
    }
    if (!attempt.scheduled) {
      // Notice 68 to every side still here, naming the other side.
      Log("punch attempt " + std::to_string(attempt.number) + ": no port answer in time");
      if (FindClient(attempt.requester.address) != nullptr) {
        SendNotice(attempt.requester.address, 68, attempt.target.guid, attempt.number);
      }
      if (FindClient(attempt.target.address) != nullptr) {
        SendNotice(attempt.target.address, 68, attempt.requester.guid, attempt.number);
      }
    } else {
      Log("punch attempt " + std::to_string(attempt.number) + ": forgotten without PunchDone");
    }
    attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace strova::peers
