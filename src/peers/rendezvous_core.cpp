/*
 * Registers DVR names, answers lookups of them, and brings a client and the DVR it found to probe
 * each other at an agreed moment. Registrations and lookups go to the registry, which answers at
 * once or later under a token; both ways end in the same Finish method. A punch request starts an
 * attempt that moves from port queries, through the answers, to schedules, and ends on PunchDone,
 * a disconnect or its deadline. For a target at another server, both servers hold a copy of the
 * attempt and keep them in step by messages. Tick has to run regularly, as it sets the time used
 * by late answers, polls the registry and expires attempts.
 */
#include "peers/rendezvous_core.h"

#include <algorithm>
#include <cstring>

#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "peers/memory_registry.h"
#include "peers/name_for_log.h"
#include "peers/peer_messages.h"

namespace strova::peers {
namespace {

// Works across the wrap of the 32-bit millisecond clock by looking at the sign of the difference:
// with t = 0xFFFFFFFB and now = 5 the difference is 10, so t has passed. It holds while the two
// times are less than 2^31 ms (about 24.8 days) apart.
bool HasPassed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) >= 0; }

// Takes the text up to the first zero byte. The length is bounded by the field, so a name that
// fills it without a terminator is read whole and nothing after it is touched; a field starting
// with zero gives an empty string.
std::string FieldText(const dvr::TextField& field) {
  const auto* begin = reinterpret_cast<const char*>(field.data());
  return std::string(begin, strnlen(begin, field.size()));
}

// Copies the characters into a string of its own, so callers can join and keep the text after
// AddressForLog's return value is gone.
std::string Text(const WireAddress& address) { return AddressForLog(address).data(); }

// An unused address entry of a lookup reply.
constexpr WireAddress kEmptyEntry{0xFFFFFFFFu, 0};

// How often addresses without recent failed lookups are forgotten.
constexpr uint32_t kBackoffSweepMs = 60000;

// Filters what another server puts into a kPunchEnd before it reaches a client. A notice of 0,
// which HandlePunchDone leaves in its message, fails here, so an attempt that ended well is
// removed without a notice.
bool IsPunchNotice(uint8_t notice) {
  return notice == 67 || notice == 68 || notice == 69 || notice == 70;
}

}  // namespace

// Without a registry the core makes and owns a MemoryRegistry; one passed in stays the caller's
// and must outlive the core, as must the output, which is used without a null check. registry_ is
// set from own_registry_, so the class must declare own_registry_ before it.
RendezvousCore::RendezvousCore(const RendezvousConfig& config, PeerOutput* output,
                               Registry* registry)
    : config_(config),
      output_(output),
      own_registry_(registry == nullptr ? std::make_unique<MemoryRegistry>(config.max_registrations)
                                        : nullptr),
      registry_(registry == nullptr ? own_registry_.get() : registry),
      lookup_failures_(config.lookup_backoff) {}

void RendezvousCore::Log(const std::string& line) { output_->Log(line); }

// Everything the clients get goes through here, reliable and in order. SendSchedules counts on
// that order: its relay offer must arrive ahead of the schedule.
void RendezvousCore::Reply(const WireAddress& to, std::span<const uint8_t> bytes) {
  output_->Send(to, bytes, Reliability::kReliableOrdered);
}

// The pointer leads into clients_ and ends when OnDisconnected erases the entry, so work that
// waits for the registry keeps address and GUID instead of a Client pointer.
RendezvousCore::Client* RendezvousCore::FindClient(const WireAddress& address) {
  const auto it = clients_.find(address);
  return it == clients_.end() ? nullptr : &it->second;
}

// Several connections may carry the same GUID. The one with the lowest order, the first to
// connect, wins, so the choice doesn't depend on how the multimap arranges equal keys. Null when
// no connection has the GUID.
RendezvousCore::Client* RendezvousCore::FindClientByGuid(const WireGuid& guid) {
  Client* first = nullptr;
  const auto [begin, end] = clients_by_guid_.equal_range(guid);
  for (auto it = begin; it != end; ++it) {
    Client* c = FindClient(it->second);
    if (c != nullptr && (first == nullptr || c->order < first->order)) first = c;
  }
  return first;
}

// Removes just the entry that pairs this GUID with this address; other connections with the same
// GUID stay findable. It searches by the GUID in client.info, so it must run before info is
// overwritten or the client erased.
void RendezvousCore::ForgetGuidOf(const Client& client) {
  const auto [begin, end] = clients_by_guid_.equal_range(client.info.guid);
  for (auto it = begin; it != end; ++it) {
    if (it->second == client.info.address) {
      clients_by_guid_.erase(it);
      return;
    }
  }
}

// An address takes part in at most one attempt, since new ones are refused while this finds
// something, so the first match is the only one. Sides at another server are skipped: their
// address is not a connection here. The pointer leads into the attempts_ vector and is void after
// any push_back or erase.
RendezvousCore::Attempt* RendezvousCore::FindAttemptOf(const WireAddress& address) {
  for (Attempt& a : attempts_) {
    if ((!a.requester.remote && a.requester.address == address) ||
        (!a.target.remote && a.target.address == address)) {
      return &a;
    }
  }
  return nullptr;
}

// The requester's server picks the number, so number and server together are not enough: this
// server and another may each have started an attempt 5 toward the other. The side tells them
// apart, as a message from the requester's side belongs to an attempt whose requester is not here.
RendezvousCore::Attempt* RendezvousCore::FindSharedAttempt(const ServerMessage& message) {
  for (Attempt& a : attempts_) {
    if (a.number == message.attempt && a.remote_server == message.from_server &&
        a.requester_here != message.from_requester_side) {
      return &a;
    }
  }
  return nullptr;
}

// Turns the pointer into an index, so it must point into attempts_. The erase moves later attempts
// down and voids pointers and references to them, including Side references; callers send and log
// what they need first.
void RendezvousCore::RemoveAttempt(const Attempt* attempt) {
  attempts_.erase(attempts_.begin() + (attempt - attempts_.data()));
}

// A null `keep` takes all of the connection's names offline, as on disconnect; FinishRegistration
// passes the name just claimed to spare it. The log line appears only for names the registry
// reports as changed.
void RendezvousCore::SetOfflineNamesOf(const Client& client, const std::string* keep) {
  for (const std::string& name : client.names) {
    if (keep != nullptr && name == *keep) continue;
    if (registry_->SetOffline(name, client.info.address)) {
      Log("DVR " + NameForLog(name) + " offline");
    }
  }
}

// Builds the entry from the live connection and marks it online, so it is meant for connected
// clients only. The server field is not filled in; FinishLookup reads an empty one as a DVR of
// this server.
RegistryEntry RendezvousCore::EntryOf(const Client& client, const std::string& name) const {
  RegistryEntry entry;
  entry.name = name;
  entry.address = client.info.address;
  entry.guid = client.info.guid;
  entry.private_addresses = client.info.private_addresses;
  entry.reported_port = client.reported_port;
  entry.online = true;
  return entry;
}

void RendezvousCore::UpdateNamesOf(const Client& client) {
  for (const std::string& name : client.names) registry_->Update(EntryOf(client, name));
}

// An address that connects again without a disconnect in between reuses its Client, keeping its
// names and its place in the order FindClientByGuid goes by.
void RendezvousCore::OnConnected(const ConnectionInfo& connection, uint32_t /*now*/) {
  if (Client* existing = FindClient(connection.address)) {
    // Its names stay with it: they go offline when this address disconnects.
    ForgetGuidOf(*existing);
    // Only after ForgetGuidOf, which needs the old GUID. The port report belonged to the earlier
    // connection, so PublicPort falls back to the connection's own port until a new report comes.
    existing->info = connection;
    existing->reported_port = 0;
    clients_by_guid_.emplace(connection.guid, connection.address);
    UpdateNamesOf(*existing);
  } else {
    // The growing order number records who connected first, which decides between connections that
    // share a GUID.
    clients_.emplace(connection.address, Client{connection, 0, {}, next_client_order_++});
    clients_by_guid_.emplace(connection.guid, connection.address);
  }
  Log("connected: " + Text(connection.address));
}

// Ends the attempts first, while both clients can still be found, then takes the names offline and
// drops the GUID entry, and erases the client last because the steps before read from it.
void RendezvousCore::OnDisconnected(const WireAddress& address, uint32_t /*now*/) {
  Client* client = FindClient(address);
  if (client == nullptr) return;
  const WireGuid lost = client->info.guid;
  // The other side of a running attempt learns that its peer is gone (notice 69).
  while (Attempt* attempt = FindAttemptOf(address)) {
    // The address must match a side that is connected here; if that is not the requester, it is
    // the target, since FindAttemptOf matched one of the two.
    const Side& other =
        !attempt->requester.remote && attempt->requester.address == address ? attempt->target
                                                                            : attempt->requester;
    // A peer at another server has no connection here, so its own server is told to end the
    // attempt and passes notice 69 on to it.
    if (other.remote) {
      ServerMessage end;
      end.kind = ServerMessage::Kind::kPunchEnd;
      end.notice = 69;
      SendToOtherServer(*attempt, end);
    } else if (FindClient(other.address) != nullptr) {
      SendNotice(other.address, 69, lost, attempt->number);
    }
    Log("punch attempt " + std::to_string(attempt->number) + " ended: " + Text(address) + " left");
    // Comes last in the pass because `other` refers into the attempt. Removing it is also what
    // lets the loop end.
    RemoveAttempt(attempt);
  }
  SetOfflineNamesOf(*client, nullptr);
  ForgetGuidOf(*client);
  clients_.erase(address);
  Log("disconnected: " + Text(address));
}

// Dispatches on the first byte, which the check for an empty message makes readable. Messages from
// addresses without a connection and unknown types are dropped without a reply, and so is what a
// handler cannot parse.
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

// An empty name is refused at once without asking the registry. Otherwise the claim is either
// answered on the spot or parked under its token until OnClaimed brings the outcome.
void RendezvousCore::HandleRegistration(Client& client, std::span<const uint8_t> message) {
  const auto request = ParseDvrRegistration(message);
  if (!request) return;
  const std::string name = FieldText(request->name);
  if (name.empty()) {
    Log("registration of DVR " + NameForLog(name) + " from " + Text(client.info.address) +
        ": result " + std::to_string(kResultBadName));
    Reply(client.info.address, BuildDvrRegistrationReply(kResultBadName));
    return;
  }
  const bool new_for_connection =
      std::find(client.names.begin(), client.names.end(), name) == client.names.end();
  // A name the connection already holds may be claimed again even at the limit. With a limit of 2
  // and names a and b, b passes and c does not; the registry gets the verdict along with the
  // claim.
  const bool may_add =
      !new_for_connection || client.names.size() < config_.max_names_per_connection;
  // Claims and lookups draw from the same counter, and a token is used up even when the answer
  // comes at once.
  const uint64_t token = next_token_++;
  const auto outcome =
      registry_->Claim(token, EntryOf(client, name), FieldText(request->password), may_add);
  if (outcome) {
    FinishRegistration(client.info.address, client.info.guid, name, *outcome);
  } else {
    // Address and GUID are kept rather than the Client, which may be gone, or replaced by another
    // connection at the same address, before the answer arrives.
    pending_claims_.emplace(token, PendingClaim{client.info.address, client.info.guid, name});
  }
}

// Reached directly from HandleRegistration or later from OnClaimed, so the connection is checked
// again by address and GUID. If it is gone, a successful claim is taken back offline; no
// disconnect is left to do that, and the name would stay online without a DVR behind it.
void RendezvousCore::FinishRegistration(const WireAddress& address, const WireGuid& guid,
                                        const std::string& name, const ClaimOutcome& outcome) {
  if (!outcome.forgotten.empty()) {
    Log("DVR " + NameForLog(outcome.forgotten) + " forgotten to make room");
  }
  Client* client = FindClient(address);
  if (client == nullptr || !(client->info.guid == guid)) {
    // The connection ended while the registry answered.
    if (outcome.result == ClaimResult::kClaimed) registry_->SetOffline(name, address);
    return;
  }
  uint32_t result = kResultOk;
  if (outcome.result == ClaimResult::kTaken) {
    result = kResultNameTaken;
  } else if (outcome.result == ClaimResult::kTooManyNames) {
    result = kResultTooManyNames;
  } else {
    // A connection registers one name: an earlier one of its own goes offline.
    SetOfflineNamesOf(*client, &name);
    // Registering the same name again must not list it twice: the list's size counts toward
    // max_names_per_connection, and UpdateNamesOf sends one update for each element.
    if (std::find(client->names.begin(), client->names.end(), name) == client->names.end()) {
      client->names.push_back(name);
    }
  }
  Log("registration of DVR " + NameForLog(name) + " from " + Text(address) + ": result " +
      std::to_string(result));
  Reply(address, BuildDvrRegistrationReply(result));
}

// Follows the pattern of HandleRegistration: an immediate outcome goes to FinishLookup, otherwise
// the lookup waits for OnLookedUp. The raw name field is kept beside its text because the reply
// repeats those bytes.
void RendezvousCore::HandleLookup(Client& client, std::span<const uint8_t> message, uint32_t now) {
  const auto request = dvr::ParsePeerLookupRequest(message);
  if (!request) return;
  PendingLookup lookup{client.info.address, client.info.guid, request->slot,
                       FieldText(request->name), request->name};
  // While the address waits after wrong passwords, the password is not even looked at.
  const bool check_password = lookup_failures_.WaitLeft(client.info.address.ip, now) == 0;
  const uint64_t token = next_token_++;
  const auto outcome =
      registry_->Lookup(token, lookup.name, FieldText(request->password), check_password);
  if (outcome) {
    FinishLookup(lookup, *outcome, now);
  } else {
    pending_lookups_.emplace(token, std::move(lookup));
  }
}

// Sends the one reply to a lookup, unless the asking connection has ended or been replaced
// meanwhile. For a DVR of this server the live connection supplies addresses, GUID and port; for
// one at another server the registry entry does.
void RendezvousCore::FinishLookup(const PendingLookup& lookup, const LookupOutcome& outcome,
                                  uint32_t now) {
  const Client* client = FindClient(lookup.address);
  if (client == nullptr || !(client->info.guid == lookup.guid)) return;
  dvr::PeerLookupReply reply;
  reply.slot = lookup.slot;
  reply.addresses.fill(kEmptyEntry);
  LookupFound found = outcome.found;
  // An empty server name marks an entry of this server; only then can its address be looked for
  // among the connections here.
  const bool here = outcome.entry.server.empty();
  // A name of ours is online only while its connection is.
  const Client* dvr = nullptr;
  if (here && found != LookupFound::kUnknown && found != LookupFound::kOffline) {
    dvr = FindClient(outcome.entry.address);
    if (dvr == nullptr) found = LookupFound::kOffline;
  }
  const uint32_t ip = client->info.address.ip;
  uint32_t wait = 0;
  switch (found) {
    case LookupFound::kUnknown:
      reply.result_code = kResultLookupUnknown;
      break;
    case LookupFound::kOffline:
      reply.result_code = kResultLookupOffline;
      break;
    // Gives the same code as a wrong password, so the client cannot tell that its password was not
    // checked. No failure is recorded, so asking during the wait does not lengthen it.
    case LookupFound::kUnchecked:
      reply.result_code = kResultLookupWrongPassword;
      break;
    case LookupFound::kWrongPassword:
      reply.result_code = kResultLookupWrongPassword;
      // Counted by IP without the port, so a new connection from the same IP does not start
      // afresh. A result above 0 is the wait in milliseconds that is logged below.
      wait = lookup_failures_.RecordFailure(ip, now);
      break;
    case LookupFound::kOnline: {
      const WireAddress& address = dvr != nullptr ? dvr->info.address : outcome.entry.address;
      const auto& privates =
          dvr != nullptr ? dvr->info.private_addresses : outcome.entry.private_addresses;
      reply.online = 1;
      reply.dvr_guid = dvr != nullptr ? dvr->info.guid : outcome.entry.guid;
      reply.public_ip = address.ip;
      // Private addresses fill all entries but the last, which is kept for the public one. Unused
      // ones, with an IP of all ones, are left as kEmptyEntry.
      for (int i = 0; i < dvr::kLookupAddressEntries - 1; ++i) {
        const WireAddress& a = privates[i];
        if (a.ip != 0xFFFFFFFFu) reply.addresses[i] = a;
      }
      // No port query has been answered at this point, hence the 0. For a DVR elsewhere the same
      // order applies to its entry: the reported port if there is one, else the port of its
      // connection.
      const uint16_t port =
          dvr != nullptr ? PublicPort(*dvr, 0)
                         : (outcome.entry.reported_port != 0 ? outcome.entry.reported_port
                                                             : address.port);
      reply.addresses[dvr::kLookupAddressEntries - 1] = WireAddress{address.ip, port};
      // A punch request names its target by GUID alone. Remembering the entry lets
      // HandlePunchRequest find the server and addresses of a DVR that is not connected here.
      if (!here) {
        // Bounded: an old entry only costs a punch request its notice 67.
        if (remote_dvrs_.size() >= config_.max_registrations) remote_dvrs_.clear();
        remote_dvrs_[outcome.entry.guid] = outcome.entry;
      }
      break;
    }
  }
  // Refusals while waiting go unlogged: a guesser would fill the log.
  if (found != LookupFound::kUnchecked) {
    Log("lookup of DVR " + NameForLog(lookup.name) + " from " + Text(lookup.address) + ": " +
        (reply.online ? "online at " + Text(dvr != nullptr ? dvr->info.address
                                                           : outcome.entry.address) +
                            (here ? "" : " (another server)")
                      : "result " + std::to_string(reply.result_code)));
  }
  if (wait > 0) {
    Log(std::to_string(lookup_failures_.FailureCount(ip)) + " wrong lookup passwords from " +
        IpForLog(ip).data() + ": lookups from there are refused for " + std::to_string(wait) +
        " ms");
  }
  auto bytes = dvr::BuildPeerLookupReply(reply);
  // The library does not read bytes 2 to 33; they carry the name that was looked up.
  std::memcpy(bytes.data() + 2, lookup.name_field.data(), lookup.name_field.size());
  Reply(lookup.address, bytes);
}

// A port above 0xFFFF counts as none instead of being cut down: 70000 would otherwise become 4464.
// The names are then updated so that the registry's entries carry the new port too.
void RendezvousCore::HandlePortMappingReport(Client& client, std::span<const uint8_t> message) {
  const auto report = dvr::ParsePortMappingReport(message);
  if (!report) return;
  client.reported_port =
      report->external_port <= 0xFFFF ? static_cast<uint16_t>(report->external_port) : 0;
  UpdateNamesOf(client);
  Log("port mapping report from " + Text(client.info.address) + ": external port " +
      std::to_string(report->external_port) + (report->mapping_added ? ", mapped" : ""));
}

// Prefers the port just answered to a query, then the one from a port mapping report, then the one
// the connection comes from; 0 means not known in the first two. With answered 0, reported 5000
// and a connection from port 6000 the result is 5000.
uint16_t RendezvousCore::PublicPort(const Client& client, uint16_t answered_port) const {
  if (answered_port != 0) return answered_port;
  if (client.reported_port != 0) return client.reported_port;
  return client.info.address.port;
}

// The buffer has room for the longer form with an attempt number; the length returned by the
// builder decides how much is sent. Callers pass attempt 0 with notices 67 and 70, which refuse a
// request instead of ending a running attempt.
void RendezvousCore::SendNotice(const WireAddress& to, uint8_t type, const WireGuid& peer,
                                uint32_t attempt) {
  std::array<uint8_t, dvr::kPunchNoticeWithAttemptBytes> bytes{};
  const size_t length = dvr::BuildPunchNotice(dvr::PunchNotice{type, peer, attempt}, bytes);
  Reply(to, std::span<const uint8_t>(bytes.data(), length));
}

// A target connected here is preferred; a GUID known only from an earlier lookup leads to an
// attempt shared with its server. Refusals send the requester 67 (target not connected, or the
// requester itself) or 70 (an attempt is running) and store nothing.
void RendezvousCore::HandlePunchRequest(Client& client, std::span<const uint8_t> message,
                                        uint32_t now) {
  const auto target_guid = dvr::ParsePunchRequest(message);
  if (!target_guid) return;
  const WireAddress from = client.info.address;
  Client* target = FindClientByGuid(*target_guid);
  if (target == nullptr && !(*target_guid == client.info.guid)) {
    if (const auto remote = remote_dvrs_.find(*target_guid); remote != remote_dvrs_.end()) {
      StartSharedAttempt(client, remote->second, now);
      return;
    }
  }
  if (target == nullptr || target == &client) {
    Log("punch request from " + Text(from) + ": target not connected");
    SendNotice(from, 67, *target_guid, 0);
    return;
  }
  // Either side being busy refuses the request. This keeps each address in at most one attempt,
  // which FindAttemptOf relies on when it assigns an answer to an attempt.
  if (FindAttemptOf(from) != nullptr || FindAttemptOf(target->info.address) != nullptr) {
    Log("punch request from " + Text(from) + ": an attempt is already running");
    SendNotice(from, 70, *target_guid, 0);
    return;
  }
  Attempt attempt;
  attempt.number = next_attempt_++;
  // Skips 0 when the counter wraps, since notices use 0 for no attempt.
  if (next_attempt_ == 0) next_attempt_ = 1;
  // Each side gets a query number of its own, so that a late answer to an earlier query can be
  // told from the one awaited.
  attempt.requester = Side{from, client.info.guid, next_query_++, false, 0};
  attempt.target = Side{target->info.address, target->info.guid, next_query_++, false, 0};
  // One deadline for both answers: if either is missing by then, Tick ends the attempt with notice
  // 68.
  attempt.deadline = now + config_.port_query_timeout_ms;
  attempts_.push_back(attempt);
  Log("punch attempt " + std::to_string(attempt.number) + ": " + Text(from) + " toward " +
      Text(target->info.address));
  Reply(attempt.requester.address, dvr::BuildPortQuery(attempt.requester.query_number));
  Reply(attempt.target.address, dvr::BuildPortQuery(attempt.target.query_number));
}

// Starts an attempt whose target is at another server. Only the requester can be checked for a
// running attempt here; the target's server checks its own side in HandlePunchAsk and answers with
// an accept or an end.
void RendezvousCore::StartSharedAttempt(Client& client, const RegistryEntry& target,
                                        uint32_t now) {
  const WireAddress from = client.info.address;
  if (FindAttemptOf(from) != nullptr) {
    Log("punch request from " + Text(from) + ": an attempt is already running");
    SendNotice(from, 70, target.guid, 0);
    return;
  }
  Attempt attempt;
  attempt.number = next_attempt_++;
  if (next_attempt_ == 0) next_attempt_ = 1;
  attempt.requester = Side{from, client.info.guid, next_query_++, false, 0};
  // Query number 0, because the target's own server sends it a query with a number of its own. The
  // addresses from the lookup serve until the accept brings newer ones.
  attempt.target = Side{target.address, target.guid, 0, false, 0};
  attempt.target.remote = true;
  attempt.target.private_addresses = target.private_addresses;
  attempt.target.reported_port = target.reported_port;
  attempt.remote_server = target.server;
  attempt.requester_here = true;
  // The requester's port query waits for the target's server to take the attempt on, so a
  // target that is gone or busy there ends it with the notice it would end with here.
  attempt.accepted = false;
  // Covers the whole exchange with the other server, the ask and the accept as well as both port
  // answers.
  attempt.deadline = now + config_.port_query_timeout_ms;
  ServerMessage ask;
  ask.kind = ServerMessage::Kind::kPunchAsk;
  ask.address = from;
  ask.private_addresses = client.info.private_addresses;
  ask.port = client.reported_port;
  // Sent before the attempt is stored, so a failure needs no cleanup and leaves the requester free
  // to ask again.
  if (!SendToOtherServer(attempt, ask)) {
    Log("punch request from " + Text(from) + ": the target's server cannot be reached");
    SendNotice(from, 67, target.guid, 0);
    return;
  }
  attempts_.push_back(attempt);
  Log("punch attempt " + std::to_string(attempt.number) + ": " + Text(from) + " toward " +
      Text(target.address) + " at another server");
}

// Takes the message by value and stamps on it what both servers need to match their copies:
// number, side and both GUIDs. Callers fill in only the kind and its data. The result tells
// whether the registry could send it.
bool RendezvousCore::SendToOtherServer(const Attempt& attempt, ServerMessage message) {
  message.attempt = attempt.number;
  message.from_requester_side = attempt.requester_here;
  message.requester = attempt.requester.guid;
  message.target = attempt.target.guid;
  return registry_->Send(attempt.remote_server, message);
}

// The target's half of StartSharedAttempt. The attempt keeps the number the asking server gave it,
// which may equal one in use here; FindSharedAttempt tells them apart. The requester's addresses
// and port come from the message, as it has no connection here.
void RendezvousCore::HandlePunchAsk(const ServerMessage& ask, uint32_t now) {
  Attempt attempt;
  attempt.number = ask.attempt;
  attempt.remote_server = ask.from_server;
  attempt.requester_here = false;
  attempt.requester = Side{ask.address, ask.requester, 0, false, 0};
  attempt.requester.remote = true;
  attempt.requester.private_addresses = ask.private_addresses;
  attempt.requester.reported_port = ask.port;
  // Set before the target is looked up, so that a refusal also carries the GUID asked for.
  attempt.target.guid = ask.target;
  attempt.target.remote = false;
  ServerMessage reply;
  const Client* target = FindClientByGuid(ask.target);
  if (target == nullptr) {
    reply.kind = ServerMessage::Kind::kPunchEnd;
    reply.notice = 67;
  } else if (FindAttemptOf(target->info.address) != nullptr) {
    reply.kind = ServerMessage::Kind::kPunchEnd;
    reply.notice = 70;
  }
  // A refused attempt is never stored here; the asking server passes the notice on and removes its
  // copy.
  if (reply.notice != 0) {
    Log("punch request from another server toward " +
        (target == nullptr ? std::string("a DVR not connected here") : Text(target->info.address)) +
        ": notice " + std::to_string(reply.notice));
    SendToOtherServer(attempt, reply);
    return;
  }
  attempt.target = Side{target->info.address, target->info.guid, next_query_++, false, 0};
  attempt.deadline = now + config_.port_query_timeout_ms;
  reply.kind = ServerMessage::Kind::kPunchAccept;
  reply.address = target->info.address;
  reply.private_addresses = target->info.private_addresses;
  reply.port = target->reported_port;
  // If the accept cannot be sent, nothing is stored and the target is not queried; the asking
  // server's copy runs into its deadline.
  if (!SendToOtherServer(attempt, reply)) return;
  attempts_.push_back(attempt);
  Log("punch attempt " + std::to_string(attempt.number) + " of another server: " +
      Text(attempt.requester.address) + " toward " + Text(attempt.target.address));
  Reply(attempt.target.address, dvr::BuildPortQuery(attempt.target.query_number));
}

// Applies a message from another server to the attempt both hold. An ask has no attempt here yet
// and is handled first; other messages for an attempt not found, such as one already ended, are
// dropped.
void RendezvousCore::HandleSharedMessage(const ServerMessage& message, uint32_t now) {
  if (message.kind == ServerMessage::Kind::kPunchAsk) {
    if (!message.from_requester_side) return;
    HandlePunchAsk(message, now);
    return;
  }
  Attempt* attempt = FindSharedAttempt(message);
  if (attempt == nullptr) return;
  // In a shared attempt exactly one side is remote, so checking the requester settles both
  // references.
  Side& remote = attempt->requester.remote ? attempt->requester : attempt->target;
  Side& local = attempt->requester.remote ? attempt->target : attempt->requester;
  switch (message.kind) {
    case ServerMessage::Kind::kPunchAccept:
      // Counts once, and only on the requester's server. A second accept would send the requester
      // another port query.
      if (attempt->accepted || !attempt->requester_here) return;
      attempt->accepted = true;
      // Fresher than what the lookup found.
      remote.address = message.address;
      remote.private_addresses = message.private_addresses;
      remote.reported_port = message.port;
      Reply(local.address, dvr::BuildPortQuery(local.query_number));
      break;
    case ServerMessage::Kind::kPortAnswer:
      // The schedule already sent was built from the first answers, so a later one changes
      // nothing.
      if (attempt->scheduled) return;
      remote.answered = true;
      remote.answered_port = message.port;
      if (local.answered) SendSchedules(*attempt, now);
      break;
    case ServerMessage::Kind::kPunchEnd: {
      const uint8_t notice = message.notice;
      if (IsPunchNotice(notice) && FindClient(local.address) != nullptr) {
        // Notices 67 and 70 go out with number 0, just as when the target is refused on this
        // server; the others name the attempt. The peer named is the side at the other server.
        SendNotice(local.address, notice, remote.guid,
                   notice == 67 || notice == 70 ? 0 : attempt->number);
      }
      Log("punch attempt " + std::to_string(attempt->number) + " ended by the other server" +
          (notice != 0 ? ": notice " + std::to_string(notice) : std::string()));
      // After the notice and the log line, since `local` and `remote` refer into the attempt. No
      // kPunchEnd is sent back, so the two servers don't answer each other's ends in turn.
      RemoveAttempt(attempt);
      break;
    }
    default:
      break;
  }
}

// Records one side's port. Whichever answer comes second triggers the schedules, here or in
// HandleSharedMessage when it comes from the other server.
void RendezvousCore::HandlePortQueryAnswer(Client& client, std::span<const uint8_t> message,
                                           uint32_t now) {
  const auto answer = dvr::ParsePortQueryAnswer(message);
  if (!answer) return;
  Attempt* attempt = FindAttemptOf(client.info.address);
  if (attempt == nullptr || attempt->scheduled) return;
  Side& side = !attempt->requester.remote && attempt->requester.address == client.info.address
                   ? attempt->requester
                   : attempt->target;
  if (side.query_number != answer->query_number) return;  // an answer to an older query
  // A flag apart from the port, because an answer with port 0 still counts: PublicPort then falls
  // back to the reported or the connection's port.
  side.answered = true;
  side.answered_port = answer->external_port;
  // The other server needs this port for its own client's schedule, and sends that schedule once
  // it has both answers.
  if (attempt->requester.remote || attempt->target.remote) {
    ServerMessage tell;
    tell.kind = ServerMessage::Kind::kPortAnswer;
    tell.port = answer->external_port;
    SendToOtherServer(*attempt, tell);
  }
  if (attempt->requester.answered && attempt->target.answered) SendSchedules(*attempt, now);
}

// Runs once per attempt, when both answers are in. Setting `scheduled` makes later port answers
// ignored and gives the deadline a new meaning: from now on it limits the wait for PunchDone.
void RendezvousCore::SendSchedules(Attempt& attempt, uint32_t now) {
  attempt.scheduled = true;
  attempt.deadline = now + config_.attempt_lifetime_ms;
  // With a side at another server each server sends its own side's schedule when it knows
  // both answers: both start the lead after that moment in their own clock, and no server
  // reads another's; they differ by the time one message takes between the two.
  const uint32_t start = now + ScheduleLead(attempt);
  if (attempt.requester.remote || attempt.target.remote) {
    const Side& local = attempt.requester.remote ? attempt.target : attempt.requester;
    const Side& remote = attempt.requester.remote ? attempt.requester : attempt.target;
    // The local side is the initiator when it is the requester. No relay pair is opened for an
    // attempt across two servers.
    SendSchedule(local, remote, attempt.number, !attempt.requester.remote, start, nullptr);
    Log("punch attempt " + std::to_string(attempt.number) + ": schedule sent to " +
        Text(local.address));
    return;
  }
  // Left unset when no pair is opened, so they are read only when `relayed` is true.
  WireAddress requester_side, target_side;
  const bool relayed = OpenRelayPair(attempt, start, &requester_side, &target_side);
  if (relayed) {
    // Ahead of the schedule on the same ordered channel: the requester knows the address
    // for a relay before any probe can reach it there.
    Reply(attempt.requester.address,
          dvr::BuildRelayOffer(dvr::RelayOffer{attempt.number, requester_side}));
  }
  // Each side gets its own address at the relay, the requester as initiator; both schedules carry
  // the same start.
  SendSchedule(attempt.requester, attempt.target, attempt.number, true, start,
               relayed ? &requester_side : nullptr);
  SendSchedule(attempt.target, attempt.requester, attempt.number, false, start,
               relayed ? &target_side : nullptr);
  Log("punch attempt " + std::to_string(attempt.number) + ": schedules sent" +
      (relayed ? std::string(", relay offered at ") + AddressForLog(requester_side).data() +
                     " and " + AddressForLog(target_side).data()
               : std::string()));
}

uint32_t RendezvousCore::ScheduleLead(const Attempt& attempt) {
  // Across two servers each computes the lead alone: only the fixed one is the same on both.
  if (!config_.lead_follows_round_trip || attempt.requester.remote || attempt.target.remote) {
    return config_.schedule_lead_ms;
  }
  // A schedule takes half a round trip to arrive; the margin covers the transport's own
  // delay and the two sides' clocks, which the time-stamp brings together to about that.
  constexpr int kMarginMs = 25;
  // A negative value means the round trip is not known; without both, the fixed lead is used.
  const int requester = output_->RoundTripMs(attempt.requester.address);
  const int target = output_->RoundTripMs(attempt.target.address);
  if (requester < 0 || target < 0) return config_.schedule_lead_ms;
  // With round trips of 40 and 90 ms the lead is 90 + 25 = 115 ms, if that lies between the floor
  // and the fixed lead. The slower side decides, as its schedule arrives last.
  const uint32_t lead = static_cast<uint32_t>(std::max(requester, target) + kMarginMs);
  // std::clamp needs its lower bound no higher than the upper one. With a floor of 200 and a fixed
  // lead of 150, std::min makes both bounds 150.
  return std::clamp(lead, std::min(config_.schedule_lead_floor_ms, config_.schedule_lead_ms),
                    config_.schedule_lead_ms);
}

// Asks the relay for a pair, naming the sides by IP and GUID without a port. False, whether from a
// missing relay, a client that left or a refusal, only means the schedules go out without a relay
// address.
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

// Tells `to` when and where to probe `other`. A peer connected here is read from its live
// connection, so a port report that came during the attempt counts; if it has left, nothing is
// sent.
void RendezvousCore::SendSchedule(const Side& to, const Side& other, uint32_t number,
                                  bool initiator, uint32_t start, const WireAddress* relay) {
  dvr::PunchSchedule schedule;
  // In our clock; the receiving transport moves it into its own.
  schedule.start_time_ms = start;
  schedule.attempt_number = number;
  if (other.remote) {
    // The same order of preference as PublicPort, on the values its server sent, since there is no
    // Client here to ask.
    const uint16_t port = other.answered_port != 0   ? other.answered_port
                          : other.reported_port != 0 ? other.reported_port
                                                     : other.address.port;
    schedule.public_address = WireAddress{other.address.ip, port};
    schedule.private_addresses = other.private_addresses;
  } else {
    const Client* peer = FindClient(other.address);
    if (peer == nullptr) return;
    schedule.public_address =
        WireAddress{peer->info.address.ip, PublicPort(*peer, other.answered_port)};
    schedule.private_addresses = peer->info.private_addresses;
  }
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

// The first PunchDone after the schedules ends the attempt for both sides; one from the other side
// then finds no attempt and is ignored.
void RendezvousCore::HandlePunchDone(Client& client) {
  Attempt* attempt = FindAttemptOf(client.info.address);
  // Before the schedules a PunchDone belongs to an earlier attempt of that side.
  if (attempt == nullptr || !attempt->scheduled) return;
  Log("punch attempt " + std::to_string(attempt->number) + ": done (" + Text(client.info.address) +
      ")");
  // remote_server is filled only in attempts shared with another server. The end goes out without
  // a notice, so the other server drops its copy and its client hears nothing.
  if (!attempt->remote_server.empty()) {
    ServerMessage end;
    end.kind = ServerMessage::Kind::kPunchEnd;
    SendToOtherServer(*attempt, end);
  }
  RemoveAttempt(attempt);
}

// Brings the late answer to a claim HandleRegistration parked. The entry is moved out and erased
// before it is used, so a token answered twice, or one unknown, does nothing.
void RendezvousCore::OnClaimed(const ClaimOutcome& outcome) {
  const auto it = pending_claims_.find(outcome.token);
  if (it == pending_claims_.end()) return;
  const PendingClaim claim = std::move(it->second);
  pending_claims_.erase(it);
  FinishRegistration(claim.address, claim.guid, claim.name, outcome);
}

void RendezvousCore::OnLookedUp(const LookupOutcome& outcome) {
  const auto it = pending_lookups_.find(outcome.token);
  if (it == pending_lookups_.end()) return;
  const PendingLookup lookup = std::move(it->second);
  pending_lookups_.erase(it);
  // The callback carries no time, so it uses the one Tick stored; FinishLookup needs it to record
  // a wrong password.
  FinishLookup(lookup, outcome, now_);
}

void RendezvousCore::OnServerMessage(const ServerMessage& message) {
  HandleSharedMessage(message, now_);
}

// Only logs: the client stays connected and its list of names is not changed.
void RendezvousCore::OnNameLost(const std::string& name) {
  Log("DVR " + NameForLog(name) + " offline: it registered at another server");
}

// Sets now_ before polling, because the registry reports back through the On methods of this
// object, and two of them read it. Attempts are checked after the poll, so an answer that arrived
// in time for this pass still counts.
void RendezvousCore::Tick(uint32_t now) {
  now_ = now;
  registry_->Poll(*this);
  // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 it is 32.
  if (now - last_sweep_ >= kBackoffSweepMs) {
    last_sweep_ = now;
    lookup_failures_.Sweep(now);
  }
  // The index moves on only past attempts that stay. An erase brings the next one to the same
  // index, and advancing as well would skip it.
  for (size_t i = 0; i < attempts_.size();) {
    Attempt& attempt = attempts_[i];
    if (!HasPassed(now, attempt.deadline)) {
      ++i;
      continue;
    }
    // The deadline has two meanings: before the schedules a port answer or the other server's
    // accept is overdue and the sides are told; after them only PunchDone is missing, and the
    // attempt goes without a notice.
    if (!attempt.scheduled) {
      // Notice 68 to every side still here, naming the other side.
      // A side at another server hears it from its own server, which keeps the same time.
      Log("punch attempt " + std::to_string(attempt.number) + ": no port answer in time");
      if (!attempt.requester.remote && FindClient(attempt.requester.address) != nullptr) {
        SendNotice(attempt.requester.address, 68, attempt.target.guid, attempt.number);
      }
      if (!attempt.target.remote && FindClient(attempt.target.address) != nullptr) {
        SendNotice(attempt.target.address, 68, attempt.requester.guid, attempt.number);
      }
    } else {
      Log("punch attempt " + std::to_string(attempt.number) + ": forgotten without PunchDone");
    }
    attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace strova::peers
