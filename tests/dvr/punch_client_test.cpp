/*
 * Drives a punch client through its whole exchange without a network or real time. Messages go in
 * through ReceiveStep, time passes only when a test moves the fake clock and calls TimerStep, and
 * what the client sends or reports is read back from the fake transport's lists. The fixture first
 * lets the server ask for a port, because the client takes schedules only from the server that did
 * so. A schedule then starts an attempt, which ends by an answer from the peer, a notice from the
 * server or running out of probes. Two tests close the server connection from a second thread.
 */
#include "dvr/punch_client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dvr/punch_messages.h"

namespace strova::dvr {
namespace {

WireAddress Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  WireAddress w;
  w.ip = static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
  w.port = port;
  return w;
}

// Four consecutive words from the seed, so different seeds give different guids: Guid(1) is {1, 2,
// 3, 4}.
WireGuid Guid(uint32_t seed) {
  WireGuid g;
  g.words = {seed, seed + 1, seed + 2, seed + 3};
  return g;
}

const WireAddress kServer = Address(127, 0, 0, 1, 5191);
// Port 40000 is the first of the three public ports probed. Tests let the peer speak from 40001 or
// 40002 to tell its real source address from the scheduled one.
const WireAddress kPeerPublic = Address(127, 0, 0, 9, 40000);
const WireGuid kPeerGuid = Guid(100);

// Records everything the client asks of the transport, on a clock the test moves.
class FakeTransport : public PunchTransport {
 public:
  // One datagram sent outside a connection. The type byte is held in code and not in data, and at
  // is the fake clock at the moment of sending, which the timing checks rely on.
  struct Offline {
    WireAddress to;
    uint8_t code;
    std::vector<uint8_t> data;
    uint32_t at;
  };
  struct Stream {
    std::vector<uint8_t> data;
    WireAddress to;
  };
  // A two-byte local report split into its fields: the message type, then 1 if this side was the
  // initiator and 0 if not.
  struct Injected {
    uint8_t type, initiator;
    WireAddress sender;
    WireGuid guid;
  };

  bool IsConnected(const WireAddress& a) override {
    for (const auto& c : connected) {
      if (c == a) return true;
    }
    return false;
  }
  // Knows a single guid at a time; any other gives a default address, which counts as connected
  // only if a test has put it in the list.
  WireAddress AddressOfGuid(const WireGuid& g) override {
    return g == knownGuid ? knownAddress : WireAddress{};
  }
  WireAddress ExternalAddressSeenBy(const WireAddress&) override { return external; }
  void SendStream(const uint8_t* data, size_t length, const WireAddress& to) override {
    streams.push_back({std::vector<uint8_t>(data, data + length), to});
  }
  void SendOffline(const WireAddress& to, uint8_t code, const uint8_t* data, size_t length) override {
    offline.push_back({to, code, std::vector<uint8_t>(data, data + length), now});
  }
  void InjectAtHead(const uint8_t message[2], const WireAddress& sender, const WireGuid& guid) override {
    injected.push_back({message[0], message[1], sender, guid});
  }
  bool IsServer(const WireAddress& a) override { return a == kServer; }
  uint32_t NowMs() override { return now; }

  // The server is connected from the start, since StartPunching refuses a server that is not in
  // this list.
  std::vector<WireAddress> connected{kServer};
  WireGuid knownGuid;
  WireAddress knownAddress;
  WireAddress external;
  std::vector<Offline> offline;
  std::vector<Stream> streams;
  std::vector<Injected> injected;
  // Starts at 1000, so a schedule for 2000 lies one second ahead and the tests can look at the
  // client before its first probe.
  uint32_t now = 1000;
};

// Builds a schedule as the server would send it. With withFlag false the initiator argument should
// have no effect on the client. privateCount must not exceed the size of the schedule's address
// array, which the loop indexes unchecked.
std::vector<uint8_t> Schedule(uint32_t start, uint32_t attempt, bool withFlag, bool initiator,
                              int privateCount = 10) {
  PunchSchedule s;
  s.start_time_ms = start;
  s.attempt_number = attempt;
  s.public_address = kPeerPublic;
  for (int i = 0; i < privateCount; ++i) {
    s.private_addresses[i] = Address(10, 0, 0, static_cast<uint8_t>(i + 1), 7000);
  }
  s.target = kPeerGuid;
  s.has_initiator_flag = withFlag;
  s.initiator = initiator;
  std::array<uint8_t, kPunchScheduleBytes> out{};
  const size_t n = BuildPunchSchedule(s, out);
  // The buffer has room for the largest schedule; only the n bytes written are returned, because
  // the client judges a message by its length.
  return std::vector<uint8_t>(out.begin(), out.begin() + n);
}

// Kind 0 is a probe and kind 1 an answer to one; the port matters for an answer, where it tells
// the receiver the external port it was seen under.
std::vector<uint8_t> Probe(uint8_t kind, uint32_t attempt, uint16_t port = 0) {
  const auto p = BuildPunchProbe(PunchProbe{kind, attempt, port});
  return std::vector<uint8_t>(p->bytes.begin(), p->bytes.begin() + p->length);
}

class PunchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.SetSettings(LibraryPunchSettings());
    client_.Attach(&transport_);
    // The server asks for our port first; that makes it the punch server.
    const auto query = BuildPortQuery(7);
    EXPECT_EQ(client_.ReceiveStep(query.data(), query.size(), kServer, Guid(1), false), kPunchConsumed);
    // Drops the reply to this first query, so each test counts only the streams it caused itself.
    transport_.streams.clear();
  }

  // Hands over one message and keeps the verdict in last_. outOfBand is true for a datagram from
  // outside any connection, as probes come, and false for a message over a connection, as
  // schedules come.
  void Deliver(const std::vector<uint8_t>& m, const WireAddress& from, const WireGuid& guid,
               bool outOfBand) {
    last_ = client_.ReceiveStep(m.data(), m.size(), from, guid, outOfBand);
  }

  // Runs the timer every millisecond up to `until`.
  void RunUntil(uint32_t until) {
    // Compares with != and not <, so that a run can pass the wrap of the 32-bit clock. A target
    // already behind the clock would therefore step through almost the whole range. If the target
    // equals the current time, no step runs.
    while (transport_.now != until) {
      ++transport_.now;
      client_.TimerStep();
    }
  }

  FakeTransport transport_;
  PunchClient client_;
  uint32_t last_ = 99;
};

TEST_F(PunchClientTest, WholeAttemptFollowsTheScheduleThenRetriesOnce) {
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  EXPECT_EQ(last_, kPunchConsumed);
  // The phase is set as soon as the schedule arrives, although the clock is still at 1000 and
  // nothing is sent before 2000.
  EXPECT_EQ(client_.phase(), PunchClient::kPrivate);
  EXPECT_TRUE(client_.initiator());
  RunUntil(8000);
  // Private phase: 5 addresses x 2 probes, 30 ms apart, starting just after 2000.
  ASSERT_GE(transport_.offline.size(), 10u + 24u);
  const auto probe = Probe(0, 5);
  for (int i = 0; i < 10; ++i) {
    const auto& p = transport_.offline[i];
    EXPECT_EQ(p.to, Address(10, 0, 0, static_cast<uint8_t>(i / 2 + 1), 7000)) << i;
    // A step runs once the clock has passed its due time, so the one due at 2000 goes out at 2001
    // and the tenth, due at 2270, at 2271. The delay does not add up, since each due time follows
    // from the previous due time.
    EXPECT_EQ(p.at, 2001u + 30u * i) << i;
    EXPECT_EQ(p.code, kTypePunchProbe);
    EXPECT_EQ(p.data, std::vector<uint8_t>(probe.begin() + 1, probe.end()));
  }
  // 60 ms pause after the last private step (scheduled at 2270), then 3 ports x 8 probes.
  uint32_t expected = 2000 + 9 * 30 + 60;
  for (int port = 0; port < 3; ++port) {
    for (int k = 0; k < 8; ++k) {
      const auto& p = transport_.offline[10 + port * 8 + k];
      EXPECT_EQ(p.to.port, 40000 + port) << port << " " << k;
      EXPECT_EQ(p.at, expected + 1) << port << " " << k;
      expected += 200;  // probes and ports alike are 200 ms apart
    }
  }
  EXPECT_EQ(transport_.offline.size(), 34u);
  // First failure with retry on: no report, a new request, the target kept for the retry.
  EXPECT_TRUE(transport_.injected.empty());
  EXPECT_EQ(client_.RetryListSize(), 1u);
  // Zero means that no attempt is running; other tests use the same sign to see whether a schedule
  // was taken or a notice ended it.
  EXPECT_EQ(client_.nextActionTime(), 0u);
  // The order counts: the server is first told that this attempt is done and only then asked for a
  // new one.
  ASSERT_GE(transport_.streams.size(), 2u);
  const auto done = BuildPunchDone();
  EXPECT_EQ(transport_.streams[0].data, std::vector<uint8_t>(done.begin(), done.end()));
  EXPECT_EQ(transport_.streams.back().data[0], kTypePunchRequest);
  EXPECT_EQ(transport_.streams.back().to, kServer);
  // The second failure is reported and forgets the target.
  Deliver(Schedule(9000, 6, true, true), kServer, Guid(1), false);
  RunUntil(15000);
  ASSERT_EQ(transport_.injected.size(), 1u);
  EXPECT_EQ(transport_.injected[0].type, kTypePunchFailed);
  EXPECT_EQ(transport_.injected[0].initiator, 1);
  // After a failure no working address is known, so the report names the peer's scheduled public
  // address.
  EXPECT_EQ(transport_.injected[0].sender, kPeerPublic);
  EXPECT_EQ(transport_.injected[0].guid, kPeerGuid);
  EXPECT_EQ(client_.RetryListSize(), 0u);
}

TEST_F(PunchClientTest, WithoutRetryEveryFailureIsReported) {
  PunchSettings s = LibraryPunchSettings();
  s.retryOnceOnFailure = 0;
  client_.SetSettings(s);
  for (uint32_t attempt = 1; attempt <= 2; ++attempt) {
    Deliver(Schedule(transport_.now + 10, attempt, true, false), kServer, Guid(1), false);
    // 6000 ms covers a whole attempt: 10 ms to its start, 330 ms until the public phase and 23
    // gaps of 200 ms, so the last probe leaves after about 4941 ms.
    RunUntil(transport_.now + 6000);
    EXPECT_EQ(transport_.injected.size(), attempt);
    EXPECT_EQ(transport_.injected.back().type, kTypePunchFailed);
    EXPECT_EQ(transport_.injected.back().initiator, 0);
  }
}

TEST_F(PunchClientTest, NoPrivateAddressesToTryStartsWithThePublicPorts) {
  PunchSettings s = LibraryPunchSettings();
  s.privateAddressesToTry = 0;
  client_.SetSettings(s);
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  // With nothing to try privately the attempt opens in the public phase, and its first probe goes
  // out at the start time without the 60 ms pause.
  EXPECT_EQ(client_.phase(), PunchClient::kPublic);
  RunUntil(2001);
  ASSERT_EQ(transport_.offline.size(), 1u);
  EXPECT_EQ(transport_.offline[0].to, kPeerPublic);
}

TEST_F(PunchClientTest, PeerProbeInPrivatePhaseSwitchesToAnsweringAtOnce) {
  Deliver(Schedule(2000, 5, true, false), kServer, Guid(1), false);
  // The steps at 2001, 2031 and 2061 have run: two for the first address and one for the second.
  RunUntil(2065);  // three private steps: index 1, count 1
  ASSERT_EQ(client_.phase(), PunchClient::kPrivate);
  const uint32_t index = client_.index();
  const uint32_t count = client_.count();
  const WireAddress from = Address(127, 0, 0, 9, 40001);
  // Cleared so that the single entry found below can only be the answer. No timer step runs in
  // between, which shows that it is sent from within ReceiveStep.
  transport_.offline.clear();
  Deliver(Probe(0, 5), from, kPeerGuid, true);
  EXPECT_EQ(last_, kPunchConsumed);
  EXPECT_EQ(client_.phase(), PunchClient::kAnswering);
  // Progress is carried over at 8 per index, although a private address gets only 2 probes: 1 + 1
  // * 8 = 9. The limit of 24 is 3 ports times 8 probes.
  EXPECT_EQ(client_.count(), count + index * 8);
  EXPECT_EQ(client_.answerLimit(), 24u);
  EXPECT_EQ(client_.targetAddress(), from);
  ASSERT_EQ(transport_.offline.size(), 1u);
  EXPECT_EQ(transport_.offline[0].to, from);
  // The answer carries 40001, the port the probe came from, so that the peer learns its own
  // external port.
  const auto answer = Probe(1, 5, 40001);
  EXPECT_EQ(transport_.offline[0].data, std::vector<uint8_t>(answer.begin() + 1, answer.end()));
}

TEST_F(PunchClientTest, AnswerFromTheTargetSucceedsAndFromAnotherPeerChangesNothing) {
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  RunUntil(2010);
  const WireAddress from = Address(127, 0, 0, 9, 40002);
  // Right attempt but wrong guid: the answer is consumed, yet the attempt goes on and its port
  // 51000 is not taken over.
  Deliver(Probe(1, 5, 51000), from, Guid(555), true);
  EXPECT_EQ(last_, kPunchConsumed);
  EXPECT_TRUE(transport_.injected.empty());
  EXPECT_NE(client_.nextActionTime(), 0u);
  EXPECT_EQ(client_.mostRecentExternalPort(), 0);

  Deliver(Probe(1, 5, 51000), from, kPeerGuid, true);
  EXPECT_EQ(last_, kPunchConsumed);
  ASSERT_EQ(transport_.injected.size(), 1u);
  EXPECT_EQ(transport_.injected[0].type, kTypePunchSucceeded);
  EXPECT_EQ(transport_.injected[0].initiator, 1);
  // The report names the address the answer came from, port 40002, and not the scheduled one at
  // 40000, because that is the path found to work.
  EXPECT_EQ(transport_.injected[0].sender, from);
  EXPECT_EQ(transport_.injected[0].guid, kPeerGuid);
  EXPECT_EQ(client_.mostRecentExternalPort(), 51000);
  EXPECT_EQ(client_.nextActionTime(), 0u);
  EXPECT_EQ(transport_.offline.back().to, from) << "the answer is answered";
  EXPECT_EQ(transport_.streams.back().data[0], BuildPunchDone()[0]);
}

TEST_F(PunchClientTest, ScheduleWithoutFlagKeepsThePreviousInitiatorFlag) {
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  EXPECT_TRUE(client_.initiator());
  // The new schedule replaces attempt 5 while that is still waiting. It has no flag, so the value
  // true from the earlier schedule must survive; attempt 7 then clears it with an explicit false.
  Deliver(Schedule(3000, 6, false, false), kServer, Guid(1), false);
  EXPECT_TRUE(client_.initiator());
  EXPECT_EQ(client_.attemptNumber(), 6u);
  Deliver(Schedule(3000, 7, true, false), kServer, Guid(1), false);
  EXPECT_FALSE(client_.initiator());
}

TEST_F(PunchClientTest, PortQueryIsAnsweredWithZeroUntilAPeerTellsOurPort) {
  const auto query = BuildPortQuery(42);
  Deliver(std::vector<uint8_t>(query.begin(), query.end()), kServer, Guid(1), false);
  ASSERT_EQ(transport_.streams.size(), 1u);
  auto answer = ParsePortQueryAnswer(transport_.streams[0].data);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->query_number, 42u);
  EXPECT_EQ(answer->external_port, 0);
  transport_.external = Address(198, 51, 100, 7, 61000);
  // The client reads its external address from the transport when a connection comes up; until
  // then it answers 0 for an unknown port.
  client_.OnConnected(kServer);
  Deliver(std::vector<uint8_t>(query.begin(), query.end()), kServer, Guid(1), false);
  answer = ParsePortQueryAnswer(transport_.streams[1].data);
  EXPECT_EQ(answer->external_port, 61000);
}

TEST_F(PunchClientTest, OnlyTheServerOverItsConnectionMaySchedule) {
  const WireAddress stranger = Address(127, 0, 0, 66, 5000);
  // Consumed but without effect: the next action time stays 0, so no attempt has started.
  Deliver(Schedule(2000, 5, true, true), stranger, Guid(9), false);
  EXPECT_EQ(last_, kPunchConsumed);
  EXPECT_EQ(client_.nextActionTime(), 0u);
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(9), true);  // forged as offline datagram
  EXPECT_EQ(client_.nextActionTime(), 0u);
  const auto query = BuildPortQuery(3);
  Deliver(std::vector<uint8_t>(query.begin(), query.end()), stranger, Guid(9), false);
  EXPECT_TRUE(transport_.streams.empty());
  // A port query is what makes its sender the punch server, so one from a stranger must neither be
  // answered nor replace the server already set.
  EXPECT_EQ(client_.punchServerAddress(), kServer);
}

TEST_F(PunchClientTest, ProbesOutsideTheirRulesAreConsumedOrPassedOn) {
  Deliver(Probe(0, 5), kPeerPublic, kPeerGuid, true);
  EXPECT_EQ(last_, kPunchConsumed) << "no attempt running";
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  Deliver(Probe(0, 6), kPeerPublic, kPeerGuid, true);
  EXPECT_EQ(last_, kPunchPassOn) << "another attempt's probe";
  EXPECT_EQ(client_.phase(), PunchClient::kPrivate);
  Deliver(Probe(0, 5), kPeerPublic, kPeerGuid, false);
  EXPECT_EQ(last_, kPunchPassOn) << "a probe over a connection is not a probe";
  EXPECT_EQ(client_.phase(), PunchClient::kPrivate);
  const auto wholeProbe = Probe(0, 5);
  // Cut to between 1 and 5 bytes, the probe is too short to be read and is consumed, unlike a
  // complete probe of another attempt, which is passed on.
  for (size_t n = 1; n < 6; ++n) {
    const auto shortProbe = std::vector<uint8_t>(wholeProbe.begin(), wholeProbe.begin() + n);
    Deliver(shortProbe, kPeerPublic, kPeerGuid, true);
    EXPECT_EQ(last_, kPunchConsumed) << n;
  }
  auto badKind = Probe(0, 5);
  // Byte 1 is the kind, and 2 is neither a probe nor an answer.
  badKind[1] = 2;
  Deliver(badKind, kPeerPublic, kPeerGuid, true);
  EXPECT_EQ(client_.phase(), PunchClient::kPrivate);
  auto shortSchedule = Schedule(2000, 5, true, true);
  shortSchedule.resize(60);
  // Attempt 8 comes first so that the cut schedule, which carries attempt 5, would show by setting
  // the number back.
  Deliver(Schedule(2000, 8, true, true), kServer, Guid(1), false);
  Deliver(shortSchedule, kServer, Guid(1), false);
  EXPECT_EQ(last_, kPunchConsumed);
  EXPECT_EQ(client_.attemptNumber(), 8u) << "a short schedule has no effect";
}

TEST_F(PunchClientTest, NoticesEndTheAttemptOnlyForTheirAttempt) {
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  PunchNotice notice;
  notice.type = 68;
  notice.peer = kPeerGuid;
  notice.attempt_number = 4;
  std::array<uint8_t, kPunchNoticeWithAttemptBytes> out{};
  // The builder returns the length it wrote, and only that many bytes of the buffer are delivered.
  size_t n = BuildPunchNotice(notice, out);
  Deliver(std::vector<uint8_t>(out.begin(), out.begin() + n), kServer, Guid(1), false);
  EXPECT_EQ(last_, kPunchPassOn);
  EXPECT_NE(client_.nextActionTime(), 0u);
  notice.attempt_number = 5;
  n = BuildPunchNotice(notice, out);
  Deliver(std::vector<uint8_t>(out.begin(), out.begin() + n), kServer, Guid(1), false);
  EXPECT_EQ(client_.nextActionTime(), 0u);
  EXPECT_TRUE(transport_.injected.empty()) << "ended without a report";
}

TEST_F(PunchClientTest, StartPunchingNeedsTheServerAndAnUnreachedTarget) {
  // Success means only that a request naming the target went to the server; probing waits for the
  // schedule.
  EXPECT_TRUE(client_.StartPunching(kPeerGuid, kServer));
  ASSERT_EQ(transport_.streams.size(), 1u);
  EXPECT_EQ(transport_.streams[0].data[0], kTypePunchRequest);
  EXPECT_EQ(ParsePunchRequest(transport_.streams[0].data), kPeerGuid);
  transport_.knownGuid = kPeerGuid;
  transport_.knownAddress = kPeerPublic;
  transport_.connected.push_back(kPeerPublic);
  // Refused because the target's guid now leads to an address that is already connected.
  EXPECT_FALSE(client_.StartPunching(kPeerGuid, kServer));
  // Here the guid is unknown and so no obstacle; the refusal comes from the server address, which
  // is not connected.
  EXPECT_FALSE(client_.StartPunching(Guid(3), Address(127, 0, 0, 2, 5191)));
}

TEST_F(PunchClientTest, ServerConnectionClosedFromAnotherThreadFailsTheRetryEntries) {
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  RunUntil(8000);
  ASSERT_EQ(client_.RetryListSize(), 1u);
  std::thread host([&] { client_.OnConnectionClosed(kServer); });
  host.join();
  EXPECT_TRUE(transport_.injected.empty()) << "nothing happens on the host's thread";
  // The clock is not moved: the close noted by the other thread is handled at the next timer step,
  // even with no action due.
  client_.TimerStep();
  ASSERT_EQ(transport_.injected.size(), 1u);
  EXPECT_EQ(transport_.injected[0].type, kTypePunchFailed);
  EXPECT_EQ(transport_.injected[0].guid, kPeerGuid);
  EXPECT_EQ(client_.RetryListSize(), 0u);
}

// The counts another thread reads to know when the punch has had its turn: a schedule, then
// an attempt punched or over (probes done, retried or reported, or called off).
TEST_F(PunchClientTest, ProgressCountsSchedulesPunchesAndAttemptsOver) {
  using P = PunchClient::Progress;
  // Compares the three counts in the order scheduled, punched, over; the text names the stage that
  // failed.
  const auto expect = [&](P want, const char* when) {
    const P got = client_.progress();
    EXPECT_EQ(got.scheduled, want.scheduled) << when;
    EXPECT_EQ(got.punched, want.punched) << when;
    EXPECT_EQ(got.over, want.over) << when;
  };
  expect({0, 0, 0}, "at start");
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  expect({1, 0, 0}, "scheduled");
  // At 5000 the public probes are still going out, the last being due at 6930, so the attempt is
  // not yet over.
  RunUntil(5000);
  expect({1, 0, 0}, "probing");
  RunUntil(8000);
  ASSERT_EQ(client_.RetryListSize(), 1u);
  expect({1, 0, 1}, "first attempt's probes over, a retry asked for");

  Deliver(Schedule(9000, 6, true, true), kServer, Guid(1), false);
  RunUntil(9100);
  Deliver(Probe(1, 6, 51000), Address(127, 0, 0, 9, 40002), kPeerGuid, true);
  // A punched attempt adds to punched and not to over, so a reader has to look at both to see that
  // it has ended.
  expect({2, 1, 1}, "punched");

  // A schedule for a retry in a stranger's probes, then an answer from someone else: nothing.
  Deliver(Schedule(12000, 7, true, true), kServer, Guid(1), false);
  Deliver(Probe(1, 7, 51000), Address(127, 0, 0, 9, 40002), Guid(555), true);
  expect({3, 1, 1}, "an answer from another peer");
  // The server calls the attempt off: over, without a report. One for an older attempt is not.
  PunchNotice notice;
  notice.type = 69;
  notice.peer = kPeerGuid;
  notice.attempt_number = 6;
  std::array<uint8_t, kPunchNoticeWithAttemptBytes> out{};
  size_t n = BuildPunchNotice(notice, out);
  Deliver(std::vector<uint8_t>(out.begin(), out.begin() + n), kServer, Guid(1), false);
  expect({3, 1, 1}, "a notice of another attempt");
  // The clock still stands at 9100, so attempt 7 is called off before its start at 12000 and
  // counts as over all the same.
  notice.attempt_number = 7;
  n = BuildPunchNotice(notice, out);
  Deliver(std::vector<uint8_t>(out.begin(), out.begin() + n), kServer, Guid(1), false);
  expect({3, 1, 2}, "called off");
  EXPECT_EQ(transport_.injected.size(), 1u) << "only the punch was reported";
}

TEST_F(PunchClientTest, ProgressOfAReportedFailureAndOfARetryLostWithTheServer) {
  Deliver(Schedule(2000, 5, true, true), kServer, Guid(1), false);
  RunUntil(8000);
  Deliver(Schedule(9000, 6, true, true), kServer, Guid(1), false);
  RunUntil(15000);
  ASSERT_EQ(transport_.injected.size(), 1u);
  ASSERT_EQ(transport_.injected[0].type, kTypePunchFailed);
  EXPECT_EQ(client_.progress().over, 2u) << "both attempts";
  EXPECT_EQ(client_.progress().punched, 0u);

  // A retry waiting for its schedule when the server's connection closes fails there too.
  Deliver(Schedule(16000, 7, true, true), kServer, Guid(1), false);
  RunUntil(22000);
  ASSERT_EQ(client_.RetryListSize(), 1u);
  EXPECT_EQ(client_.progress().over, 3u);
  std::thread host([&] {
    client_.OnConnectionClosed(kServer);
    EXPECT_EQ(client_.progress().over, 3u) << "read from another thread";
  });
  host.join();
  client_.TimerStep();
  EXPECT_EQ(transport_.injected.size(), 2u);
  // The lost retry counts as over on its own: attempts 5, 6 and 7 give three and the retry that
  // never got a schedule the fourth. So over can exceed scheduled, which stays at 3.
  EXPECT_EQ(client_.progress().over, 4u);
  EXPECT_EQ(client_.progress().scheduled, 3u);
}

TEST_F(PunchClientTest, ScheduleAcrossTheClockWrap) {
  transport_.now = 0xFFFFFF00u;
  Deliver(Schedule(0xFFFFFFF0u, 5, true, true), kServer, Guid(1), false);
  // The clock now equals the start time, and a step runs only after its due time, so nothing has
  // been sent.
  RunUntil(0xFFFFFFF0u);
  EXPECT_TRUE(transport_.offline.empty()) << "not before the start";
  // The run passes through zero. The tenth private probe is due 270 ms after the start and leaves
  // at 0x000000FF, one step before the end. Comparing times with a plain less-than would go wrong
  // here, as due times after the wrap are small numbers.
  RunUntil(0x00000100u);
  EXPECT_GE(transport_.offline.size(), 10u) << "the private phase runs across the wrap";
}

}  // namespace
}  // namespace strova::dvr
