// Reaching the rendezvous server and a DVR. The waits keep the time-outs and the order of
// checks of the protocol but end as soon as their outcome is known.
#include <cstring>
#include <string>

#include "core/api_gate.h"
#include "core/dvr_requests.h"
#include "core/library_state.h"
#include "core/monotonic_clock.h"
#include "core/punch_sink.h"
#include "core/settings.h"
#include "dvr/message_types.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "platform/socket_api.h"
#include "strova.h"
#include "transport/address_text.h"
#include "transport/net_transport.h"
#include "upnp/dotted_quad.h"

namespace {

using namespace strova;
using core::Library;
using core::WaitFor;

constexpr uint32_t kConnectAttempts = 10;
constexpr uint32_t kServerConnectIntervalMs = 1000;
constexpr uint32_t kDirectConnectIntervalMs = 1000;
constexpr uint32_t kEntryConnectIntervalMs = 500;
constexpr uint32_t kReplyWaitMs = 10'000;
constexpr size_t kLookupSlotOffset = 1;
// After a lookup across routers: the DVR's public address gets 300 + 5,000 ms, then the
// peer status 1,000 + 10,000 ms more.
constexpr uint32_t kPublicEntryWaitMs = 300 + 5000;
constexpr uint32_t kAfterLookupWaitMs = kPublicEntryWaitMs + 1000 + 10'000;
// A punch that has no schedule this long after the lookup is taken as not coming.
constexpr uint32_t kScheduleWaitMs = 4000;

dvr::ConnectionState& Connection() { return Library().connection; }

bool ConnectedToServer() { return core::IsConnectedTo(Connection().serverAddress.Load()); }

// Status of a connect wait: keep waiting, or finished with a result.
enum class Verdict { kWait, kSucceeded, kFailed };

Verdict ServerVerdict() {
  switch (Connection().serverStatus.load()) {
    case 2:
    case 4:
      return Verdict::kSucceeded;
    case 12:
    case 13:
    case 14:
    case 16:
      return Verdict::kFailed;
    default:
      return Verdict::kWait;
  }
}

// A refusal that also means "no free incoming slot" succeeds only with a real connection.
Verdict PeerVerdict(const dvr::WireAddress& target, uint32_t changesAtStart) {
  dvr::ConnectionState& c = Connection();
  // The worker took a peer during this call and the transport holds it: success, even if a
  // later notice overwrote the status before this wait looked.
  if (c.peerAddressChanges.load() != changesAtStart && core::IsConnectedTo(c.peerAddress.Load())) {
    return Verdict::kSucceeded;
  }
  // Connected, and the worker has taken the DVR as the peer: logins go there from now on.
  if (!target.IsUnset() && c.peerAddress.Load() == target && core::IsConnectedTo(target)) {
    return Verdict::kSucceeded;
  }
  switch (c.peerStatus.load()) {
    case 102:
      return Verdict::kSucceeded;
    case 104:
      return core::IsConnectedTo(c.peerAddress.Load()) ? Verdict::kSucceeded : Verdict::kWait;
    case 107:
    case 108:
    case 112:
    case 113:
    case 114:
      return Verdict::kFailed;
    default:
      return Verdict::kWait;
  }
}

// Waits up to `ms` on the peer table; kWait when the time ran out.
Verdict WaitOnPeer(uint32_t ms, const dvr::WireAddress& target, uint32_t changesAtStart) {
  Verdict verdict = Verdict::kWait;
  WaitFor(ms, [&] {
    verdict = PeerVerdict(target, changesAtStart);
    return verdict != Verdict::kWait;
  });
  return verdict;
}

// What the punch that a lookup started (through the worker) has come to.
enum class PunchTurn { kRunning, kPunched, kOver };

dvr::PunchClient::Progress PunchProgress() {
  core::PunchSink* sink = Library().punchSink.get();
  return sink != nullptr ? sink->client().progress() : dvr::PunchClient::Progress{};
}

PunchTurn TurnOfPunch(const dvr::PunchClient::Progress& before, uint32_t sinceLookupMs) {
  const dvr::PunchClient::Progress now = PunchProgress();
  const int32_t status = Connection().peerStatus.load();
  if (now.punched != before.punched || status == 103) return PunchTurn::kPunched;
  if (now.over != before.over || status == 106) return PunchTurn::kOver;
  if (now.scheduled == before.scheduled && sinceLookupMs >= kScheduleWaitMs) {
    return PunchTurn::kOver;
  }
  return PunchTurn::kRunning;
}

bool ConnectTo(const dvr::WireAddress& address, const core::Password& password,
               uint32_t intervalMs) {
  transport::NetTransport* t = Library().transport;
  return t != nullptr &&
         t->Connect(transport::AddressTextOf(core::ToPeerAddress(address)), address.port,
                    password.data(), core::kPasswordBytes, 0, kConnectAttempts, intervalMs);
}

// Across routers: the DVR's public address only once the punch has had its turn. A connection
// request reaching the DVR's router before the DVR's first probe has left is taken there as a
// flow of its own, and the probe then leaves from another port. A punched DVR is connected to
// by the worker; a failed or silent punch leaves the address as the fallback, started early
// enough to keep its whole wait, all within the wait the address always had.
Verdict ConnectAfterThePunch(const dvr::WireAddress& entry, const core::Password& password,
                             const dvr::PunchClient::Progress& punchBefore,
                             uint32_t changesAtStart) {
  const uint32_t lookupDone = core::LibraryClockMilliseconds();
  const auto left = [&] {
    const uint32_t spent = core::LibraryClockMilliseconds() - lookupDone;
    return spent < kAfterLookupWaitMs ? kAfterLookupWaitMs - spent : 0;
  };
  Verdict verdict = Verdict::kWait;
  PunchTurn turn = PunchTurn::kRunning;
  WaitFor(kAfterLookupWaitMs - kPublicEntryWaitMs, [&] {
    verdict = PeerVerdict(entry, changesAtStart);
    turn = TurnOfPunch(punchBefore, core::LibraryClockMilliseconds() - lookupDone);
    return verdict != Verdict::kWait || turn == PunchTurn::kOver;
  });
  if (verdict != Verdict::kWait) return verdict;
  if (turn != PunchTurn::kPunched && ConnectTo(entry, password, kEntryConnectIntervalMs)) {
    return WaitOnPeer(left(), entry, changesAtStart);
  }
  return WaitOnPeer(left(), dvr::WireAddress{}, changesAtStart);
}

}  // namespace

extern "C" {

STROVA_API strova_u32 STROVA_CALL C_ConnectNATServer(void) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (Library().transport == nullptr || !Library().running) return 0;
    const core::Settings settings = core::CurrentSettings();
    dvr::ConnectionState& c = Connection();
    for (int attempt = 0; attempt < 2; ++attempt) {
      c.serverStatus.store(0);
      const std::string& entry = settings.serverAddresses[Library().connectAttempts.load() % 2];
      transport::PeerAddress server;
      transport::ParseAddressText(entry.c_str(), &server);
      server.port = settings.serverPort;
      c.serverAddress.Store(core::ToWireAddress(server));
      if (Library().transport->Connect(entry.c_str(), settings.serverPort,
                                       settings.serverPassword.data(), core::kPasswordBytes, 0,
                                       kConnectAttempts, kServerConnectIntervalMs)) {
        // 1 s, then 10 s on the status table, then 1 s more: all ending on success at once.
        Verdict verdict = Verdict::kWait;
        WaitFor(1000 + 10'000 + 1000, [&] {
          if (ConnectedToServer()) {
            verdict = Verdict::kSucceeded;
          } else {
            verdict = ServerVerdict();
          }
          return verdict != Verdict::kWait;
        });
        if (verdict != Verdict::kWait) {
          c.serverStatus.store(0);
          if (verdict == Verdict::kSucceeded) return 1;
          return 0;
        }
      } else {
        Library().lastError.store(-13);
      }
      Library().connectAttempts.fetch_add(1);
    }
    c.serverStatus.store(0);
    return ConnectedToServer() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_u32 STROVA_CALL C_IsConnectedNATServer(void) {
  core::ApiCall call;
  if (!call.entered()) return 0;
  if (Library().transport == nullptr || !Library().running) return 0;
  return ConnectedToServer() ? 1 : 0;
}

STROVA_API strova_u32 STROVA_CALL C_IsDVRConnectionRelayed(void) {
  core::ApiCall call;
  if (!call.entered()) return 0;
  if (Library().transport == nullptr || !Library().running) return 0;
  const dvr::ConnectionState& c = Connection();
  const dvr::WireAddress peer = c.peerAddress.Load();
  return !peer.IsUnset() && peer == c.relayAddress.Load() && core::IsConnectedTo(peer) ? 1 : 0;
}

STROVA_API strova_u32 STROVA_CALL C_DisconnectNATServer(void) {
  core::ApiCall call;
  if (!call.entered()) return 1;  // nothing to disconnect, as before Init
  transport::NetTransport* t = Library().transport;
  if (t == nullptr || !Library().running || !ConnectedToServer()) return 1;
  t->CloseConnection(core::ToPeerAddress(Connection().serverAddress.Load()), 1, 0);
  return 1;
}

STROVA_API strova_u32 STROVA_CALL C_ConnectUser1(char* lookupName, char* lookupPassword) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (lookupName == nullptr || lookupPassword == nullptr) return 0;
    if (Library().transport == nullptr || !Library().running) return 0;
    dvr::ConnectionState& c = Connection();
    c.peerStatus.store(0);
    c.relayAddress.Store(dvr::WireAddress{});
    const uint32_t changesAtStart = c.peerAddressChanges.load();
    // Before the lookup: the worker starts the punch the moment the reply comes in.
    const dvr::PunchClient::Progress punchBefore = PunchProgress();
    dvr::PeerLookupRequest lookup;
    dvr::PrepareTextField(lookupName, lookup.name);
    dvr::PrepareTextField(lookupPassword, lookup.password);
    auto request = dvr::BuildPeerLookupRequest(lookup);
    dvr::ReceivedReply reply;
    const core::ExchangeResult result = core::ExchangeWithReply(
        request.data(), request.size(), kLookupSlotOffset, dvr::kTypePeerLookupReply,
        dvr::kAnySubCode, c.serverAddress.Load(), kReplyWaitMs, &reply);
    if (result == core::ExchangeResult::kNoSlot || result == core::ExchangeResult::kNoTransport) {
      return 0;
    }
    if (result == core::ExchangeResult::kTimedOut) {
      Library().lastError.store(-9);
      c.peerStatus.store(0);
      return 0;
    }
    const auto parsed = dvr::ParsePeerLookupReply({reply.bytes, reply.length});
    if (!parsed) {
      Library().lastError.store(-8);
      c.peerStatus.store(0);
      return 0;
    }
    if (parsed->online == 0) {
      // An offline answer without a code still must not read as success.
      Library().lastError.store(parsed->result_code != 0
                                    ? static_cast<int32_t>(parsed->result_code)
                                    : -8);
      c.peerStatus.store(0);
      return 0;
    }
    const core::Settings settings = core::CurrentSettings();
    const dvr::WireAddress external = core::ToWireAddress(
        Library().transport->GetExternalAddress(transport::kUnsetAddress));
    auto tryEntry = [&](const dvr::WireAddress& entry, uint32_t waitMs) -> Verdict {
      if (!ConnectTo(entry, settings.peerPassword, kEntryConnectIntervalMs)) return Verdict::kWait;
      return WaitOnPeer(300 + waitMs, entry, changesAtStart);
    };
    Verdict verdict = Verdict::kWait;
    if (external.ip == parsed->public_ip) {
      // Behind the same router: the DVR's own addresses, in order.
      for (const dvr::WireAddress& entry : parsed->addresses) {
        if (entry.ip == 0xFFFFFFFFu) continue;
        verdict = tryEntry(entry, 2000);
        if (verdict != Verdict::kWait) break;
      }
      if (verdict == Verdict::kWait) {
        verdict = WaitOnPeer(1000 + 10'000, dvr::WireAddress{}, changesAtStart);
      }
    } else if (parsed->addresses[9].ip != 0xFFFFFFFFu && parsed->addresses[9].ip != 0) {
      verdict = ConnectAfterThePunch(parsed->addresses[9], settings.peerPassword, punchBefore,
                                     changesAtStart);
    } else {
      verdict = WaitOnPeer(1000 + 10'000, dvr::WireAddress{}, changesAtStart);
    }
    c.peerStatus.store(0);
    if (verdict == Verdict::kSucceeded) return 1;
    if (verdict == Verdict::kWait) Library().lastError.store(-8);
    return 0;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_u32 STROVA_CALL C_ConnectUser2(const char* host, strova_u32 port) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (host == nullptr) return 0;
    if (Library().transport == nullptr || !Library().running) return 0;
    // A copy: the caller's text is never written.
    std::string text(host);
    if (upnp::IsDottedQuad(text.c_str())) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      addrinfo* found = nullptr;
      if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
      char dotted[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, dotted,
                sizeof dotted);
      freeaddrinfo(found);
      text = dotted;
    }
    transport::PeerAddress address;
    transport::ParseAddressText(text.c_str(), &address);
    address.port = static_cast<uint16_t>(port & 0xFFFF);
    const dvr::WireAddress target = core::ToWireAddress(address);
    dvr::ConnectionState& c = Connection();
    c.peerStatus.store(0);
    c.relayAddress.Store(dvr::WireAddress{});
    const uint32_t changesAtStart = c.peerAddressChanges.load();
    const core::Settings settings = core::CurrentSettings();
    auto recorded = [&] { return c.peerAddress.Load() == target && core::IsConnectedTo(target); };
    if (!Library().transport->Connect(text.c_str(), address.port, settings.peerPassword.data(),
                                      core::kPasswordBytes, 0, kConnectAttempts,
                                      kDirectConnectIntervalMs)) {
      return WaitFor(1000, recorded) ? 1 : 0;
    }
    const Verdict verdict = WaitOnPeer(1000 + 10'000, target, changesAtStart);
    if (verdict == Verdict::kSucceeded) {
      c.peerStatus.store(0);
      return 1;
    }
    if (verdict == Verdict::kFailed) {
      const int32_t status = c.peerStatus.load();
      if (status != 107 && status != 108) c.peerStatus.store(0);
      return 0;
    }
    return recorded() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_u32 STROVA_CALL C_GetNetLastError(void) {
  core::ApiCall call;
  if (!call.entered()) return 0;
  transport::NetTransport* t = Library().transport;
  if (t == nullptr || !Library().running) return 0;
  return t->GetInternalAddress(transport::kUnsetAddress, 0).port;
}

STROVA_API strova_i32 STROVA_CALL C_GetNetLocalPort(void) { return Library().lastError.load(); }

}  // extern "C"
