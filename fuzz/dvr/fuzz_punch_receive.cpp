// The hole-punching client driven by a script: messages of any bytes, or well-formed ones
// with chosen fields, from the server, the peer and a stranger, over a connection or out of
// band, between timer steps at chosen times, connection events and punch starts. A checking
// transport watches what comes out: no probe to the unset address, to 0.0.0.0,
// 255.255.255.255 or port 0; probes of the running attempt only; the retry list bounded; at
// most one result per attempt, and a result ends the attempt.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dvr/message_types.h"
#include "dvr/punch_client.h"
#include "dvr/punch_messages.h"
#include "fuzz_script.h"

namespace {

using namespace strova::dvr;

// Drives one punching client through a script and judges it from two sides. The transport checks
// what the client sends while the call is still running; the main loop compares the client's state
// before and after each step. They are joined by the transport's public members: the loop sets the
// clock and connection flags there and reads back the number of injected results. The transport
// must know the client before the first probe goes out, because it compares the attempt number in
// the probe with the client's own.
void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

// The first word is the seed itself, so different seeds give different identifiers. Seed 1 gives
// the words 1, 0x54, 8 and 0xFFFFFFFE.
WireGuid Guid(uint32_t seed) {
  WireGuid g;
  g.words = {seed, seed ^ 0x55u, seed + 7, ~seed};
  return g;
}

const WireAddress kServer{Ip(10, 0, 0, 1), 5191};
const WireAddress kPeer{Ip(198, 51, 100, 7), 40000};
const WireAddress kStranger{Ip(172, 16, 0, 9), 9000};
const WireGuid kServerGuid = Guid(1);
const WireGuid kPeerGuid = Guid(100);
const WireGuid kStrangerGuid = Guid(200);

using strova::fuzzing::Script;

class CheckingTransport : public PunchTransport {
 public:
  bool IsConnected(const WireAddress& a) override {
    return (serverConnected && a == kServer) || (peerConnected && a == kPeer);
  }
  // Just the peer's identifier resolves; the stranger's yields the unset address, so a punch aimed
  // at the stranger exercises the case of a target without a known address.
  WireAddress AddressOfGuid(const WireGuid& g) override {
    return g == kPeerGuid ? kPeer : WireAddress{};
  }
  WireAddress ExternalAddressSeenBy(const WireAddress& a) override {
    return a == kServer ? WireAddress{Ip(203, 0, 113, 5), externalPort} : WireAddress{};
  }
  void SendStream(const uint8_t* data, size_t length, const WireAddress& to) override {
    Check(data != nullptr && length > 0 && !to.IsUnset());
    Check(data[0] == kTypePunchRequest || data[0] == kTypePortQuery || data[0] == kTypePunchDone);
  }
  void SendOffline(const WireAddress& to, uint8_t innerCode, const uint8_t* data,
                   size_t length) override {
    Check(innerCode == kTypePunchProbe);
    Check(!to.IsUnset() && to.ip != 0xFFFFFFFFu && to.ip != 0 && to.port != 0);
    Check(data != nullptr);
    // The type code travels as a separate argument, so the data starts at the kind byte and is one
    // byte shorter than the full message.
    Check((length == kPunchProbeKind0Bytes - 1 && data[0] == 0) ||
          (length == kPunchProbeKind1Bytes - 1 && data[0] == 1));
    // The attempt number is stored low byte first. The top byte is widened to unsigned before the
    // shift, since 0x80 or more shifted by 24 would not fit a signed int.
    const uint32_t attempt = static_cast<uint32_t>(data[1]) | data[2] << 8 | data[3] << 16 |
                             static_cast<uint32_t>(data[4]) << 24;
    Check(client != nullptr && attempt == client->attemptNumber());
    ++probes;
  }
  // Results are counted here and not delivered back to the client. The main loop takes the
  // difference over a step to learn how many that step produced.
  void InjectAtHead(const uint8_t message[2], const WireAddress&, const WireGuid&) override {
    Check(message[0] == kTypePunchFailed || message[0] == kTypePunchSucceeded);
    Check(message[1] == 0 || message[1] == 1);
    ++injected;
  }
  bool IsServer(const WireAddress& a) override { return a == kServer; }
  // Time moves only when the script moves it, so it stands still during any one call into the
  // client.
  uint32_t NowMs() override { return now; }

  PunchClient* client = nullptr;
  bool serverConnected = true;
  bool peerConnected = false;
  uint16_t externalPort = 0;
  uint32_t now = 0;
  int injected = 0;
  long probes = 0;
};

PunchSettings SettingsFrom(Script& s) {
  // An even byte selects the library's own settings. Otherwise small values are drawn, with zero
  // possible in all of them, so counts and pauses of nothing are covered too.
  if ((s.Byte() & 1) == 0) return LibraryPunchSettings();
  PunchSettings p;
  p.privateProbeInterval = s.Byte();
  p.publicProbeInterval = s.Byte();
  p.probesPerPrivateAddress = s.Byte() % 5;
  p.probesPerPublicPort = s.Byte() % 10;
  p.pauseAfterPrivatePhase = s.Byte();
  p.publicPortRange = s.Byte() % 6;
  p.pauseBetweenPublicPorts = s.Byte();
  p.pauseBeforeGivingUp = s.Byte();
  // Reaches 11, one more than the ten private addresses that ScheduleFrom fills at most.
  p.privateAddressesToTry = s.Byte() % 12;
  p.retryOnceOnFailure = s.Byte() & 1;
  return p;
}

WireAddress AddressFrom(Script& s) {
  // Cases 1 to 4 yield the kinds of address that SendOffline refuses, so a client that probed them
  // unfiltered would abort there.
  switch (s.Byte() % 6) {
    case 0:
      return kPeer;
    case 1:
      return WireAddress{};  // unset
    case 2:
      return WireAddress{0, s.U16()};
    case 3:
      return WireAddress{0xFFFFFFFFu, s.U16()};
    case 4:
      return WireAddress{Ip(10, 1, 0, s.Byte()), 0};
    default:
      // Values in a braced list are evaluated from left to right, so the IP is drawn before the
      // port and an input replays alike on any compiler.
      return WireAddress{s.U32(), s.U16()};
  }
}

std::vector<uint8_t> ScheduleFrom(Script& s, uint32_t now) {
  PunchSchedule schedule;
  // The signed step puts the start up to 32768 ms before or 32767 ms after now. A drawn 0xFFFF
  // becomes -1, and the unsigned addition then gives now - 1, also across the clock's wrap.
  schedule.start_time_ms = now + static_cast<uint32_t>(static_cast<int16_t>(s.U16()));
  // Four possible numbers make repeats of an attempt number frequent.
  schedule.attempt_number = s.Byte() % 4;
  schedule.public_address = AddressFrom(s);
  const int privateCount = s.Byte() % 11;
  for (int i = 0; i < privateCount; ++i) schedule.private_addresses[i] = AddressFrom(s);
  const uint8_t who = s.Byte();
  schedule.target = (who & 1) != 0 ? kStrangerGuid : kPeerGuid;
  schedule.has_initiator_flag = (who & 2) != 0;
  schedule.initiator = (who & 4) != 0;
  std::array<uint8_t, kPunchScheduleBytes> out{};
  const size_t n = BuildPunchSchedule(schedule, out);
  std::vector<uint8_t> bytes(out.begin(), out.begin() + n);
  // The remainder is below the full size, so this cut removes at least one byte and may leave
  // none. The test for empty avoids a division by zero.
  if ((who & 8) != 0 && !bytes.empty()) bytes.resize(s.Byte() % bytes.size());  // cut short
  return bytes;
}

std::vector<uint8_t> MessageFrom(Script& s, const PunchClient& client, uint32_t now) {
  switch (s.Byte() % 7) {
    case 0:
      return s.Take(s.Byte());  // any bytes
    case 1:
      return ScheduleFrom(s, now);
    case 2: {
      const uint8_t kind = s.Byte() % 3;  // 2 is no kind at all
      // Half the draws name the running attempt; the others take any byte and so mostly name a
      // different one.
      const uint32_t attempt = (s.Byte() & 1) != 0 ? client.attemptNumber() : s.Byte();
      std::vector<uint8_t> probe = {kTypePunchProbe, kind};
      // Low byte first, the order in which SendOffline reads it back: attempt 0x0102 is written as
      // 02 01 00 00.
      for (int i = 0; i < 4; ++i) probe.push_back(static_cast<uint8_t>(attempt >> (8 * i)));
      if (kind == 1) {
        const uint16_t port = s.U16();
        probe.push_back(static_cast<uint8_t>(port));
        probe.push_back(static_cast<uint8_t>(port >> 8));
      }
      // Drops up to two bytes, so a probe may end inside its port or its attempt number.
      probe.resize(probe.size() - std::min<size_t>(probe.size(), s.Byte() % 3));
      return probe;
    }
    case 3: {
      const auto query = BuildPortQuery(s.U32());
      // The added one lets the full length be drawn as well as every shorter one, down to nothing.
      return std::vector<uint8_t>(query.begin(), query.begin() + s.Byte() % (query.size() + 1));
    }
    case 4: {
      PunchNotice notice;
      notice.type = static_cast<uint8_t>(kTypePunchNoticeFirst + s.Byte() % 4);
      notice.peer = (s.Byte() & 1) != 0 ? kPeerGuid : kStrangerGuid;
      notice.attempt_number = (s.Byte() & 1) != 0 ? client.attemptNumber() : s.Byte();
      std::array<uint8_t, kPunchNoticeWithAttemptBytes> out{};
      const size_t n = BuildPunchNotice(notice, out);
      return std::vector<uint8_t>(out.begin(), out.begin() + n);
    }
    case 5: {
      const auto result = BuildPunchResult(PunchResult{(s.Byte() & 1) != 0, false});
      return std::vector<uint8_t>(result.begin(), result.end());
    }
    default: {
      std::vector<uint8_t> any = s.Take(s.Byte() % 100);
      // Keeps the random body but forces the first byte into 63 to 74, so arbitrary contents
      // arrive under a narrow band of type codes.
      if (!any.empty()) any[0] = static_cast<uint8_t>(63 + s.Byte() % 12);
      return any;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  CheckingTransport transport;
  PunchClient client;
  transport.client = &client;
  transport.now = s.U32();
  client.SetSettings(SettingsFrom(s));
  client.Attach(&transport);

  // Results counted since the attempt started; a closed server connection lets the next timer
  // step report one failure per retried target as well.
  int resultsThisAttempt = 0;
  bool closePending = false;
  for (int step = 0; step < 4000 && !s.done(); ++step) {
    const int injectedBefore = transport.injected;
    const size_t retryBefore = client.RetryListSize();
    const uint8_t op = s.Byte();
    bool inCleanUp = false;
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        static const WireAddress* const kSenders[3] = {&kServer, &kPeer, &kStranger};
        static const WireGuid* const kGuids[3] = {&kServerGuid, &kPeerGuid, &kStrangerGuid};
        // Both 2 and 3 select the stranger; without the limit, 3 would index past the three
        // senders.
        const int who = std::min((op >> 3) & 3, 2);
        const bool outOfBand = (op & 0x20) != 0;
        WireAddress sender = *kSenders[who];
        // A shifted port gives a sender with a known IP that is no longer the known address. It is
        // applied to a copy, as the table points at shared constants.
        if ((op & 0x80) != 0) sender.port = static_cast<uint16_t>(sender.port + s.Byte());
        const std::vector<uint8_t> m = MessageFrom(s, client, transport.now);
        const uint32_t attemptBefore = client.attemptNumber();
        const uint32_t nextBefore = client.nextActionTime();
        const WireAddress punchServerBefore = client.punchServerAddress();
        const uint32_t verdict =
            client.ReceiveStep(m.data(), m.size(), sender, *kGuids[who], outOfBand);
        Check(verdict == kPunchConsumed || verdict == kPunchPassOn);
        const bool fromServer = !outOfBand && sender == kServer;
        // A probe counts only out of band: one that arrives over a connection must be handed on,
        // whoever sent it.
        if (!m.empty() && m[0] == kTypePunchProbe && !outOfBand) Check(verdict == kPunchPassOn);
        if (!fromServer) {
          // Only the server's connection may schedule or ask for our port.
          Check(client.punchServerAddress() == punchServerBefore);
          if (m.empty() || m[0] != kTypePunchProbe) {
            Check(client.attemptNumber() == attemptBefore);
            // Other senders may stop the running attempt, which shows as a next action time of 0,
            // but may not move it to another time.
            Check(client.nextActionTime() == nextBefore || client.nextActionTime() == 0);
          }
        }
        if (fromServer && IsPunchSchedule(m) && m.size() >= kPunchScheduleBytesNoFlag) {
          // Cleared before this step's results are added below, so a result injected while the
          // schedule is handled counts for the new attempt.
          resultsThisAttempt = 0;  // a new attempt replaces the running one
        }
        break;
      }
      case 3:
        transport.now += s.Byte();
        // The flag is copied before it is cleared, because the checks after the switch still need
        // to know that this timer step followed a closed server connection.
        inCleanUp = closePending;
        client.TimerStep();
        closePending = false;
        break;
      case 4:
        transport.now += s.U16();
        inCleanUp = closePending;
        client.TimerStep();
        closePending = false;
        break;
      case 5: {
        const uint8_t what = s.Byte();
        if ((what & 3) == 0) {
          // This reports the event without touching the transport's connected flags, so the client
          // also meets a close notice that disagrees with what IsConnected says.
          client.OnConnectionClosed((what & 4) != 0 ? kServer : kStranger);
          if ((what & 4) != 0) closePending = true;
        } else if ((what & 3) == 1) {
          // Set before the notice, so that a client asking for its outside port during the call
          // gets the new value.
          transport.externalPort = s.U16();
          client.OnConnected(kServer);
        } else if ((what & 3) == 2) {
          transport.serverConnected = !transport.serverConnected;
        } else {
          transport.peerConnected = !transport.peerConnected;
        }
        break;
      }
      case 6:
        client.StartPunching((s.Byte() & 1) != 0 ? kPeerGuid : kStrangerGuid,
                             (s.Byte() & 1) != 0 ? kServer : kStranger);
        break;
      default:
        client.Reset();
        break;
    }
    Check(client.RetryListSize() <= PunchClient::kRetryListLimit);
    const int results = transport.injected - injectedBefore;
    if (inCleanUp) {
      // One failure per target taken off the list, and at most one for the running attempt.
      Check(results <= static_cast<int>(retryBefore) + 1);
      // Starts again from zero, so failures reported for retried targets are not held against the
      // next attempt.
      resultsThisAttempt = 0;
    } else {
      resultsThisAttempt += results;
      Check(resultsThisAttempt <= 1);
    }
    if (results > 0 && !inCleanUp) Check(client.nextActionTime() == 0);
  }
  // Parts the client from the transport while both still exist.
  client.Detach();
  return 0;
}
