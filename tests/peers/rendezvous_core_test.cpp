// The rendezvous core fed by hand: registration, lookup, port-mapping reports and the
// coordination of hole punching, checked byte for byte.
#include "peers/rendezvous_core.h"

#include <gtest/gtest.h>

#include "dvr/punch_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "peer_test_support.h"
#include "peers/peer_messages.h"

namespace strova::peers {
namespace {

using testing::Addr;
using testing::Expect;
using testing::Guid;
using testing::RecordingOutput;
using testing::SentMessage;

// The four addresses differ in IP as well as in port. Refusals after wrong lookup passwords go by
// IP, so a test that needs an unaffected second client relies on kClient2 not sharing kClient's.
const WireAddress kDvr = Addr(203, 0, 113, 5, 40001);
const WireAddress kDvr2 = Addr(203, 0, 113, 6, 40002);
const WireAddress kClient = Addr(198, 51, 100, 7, 50001);
const WireAddress kClient2 = Addr(198, 51, 100, 8, 50002);
const WireGuid kDvrGuid = Guid(0x1000);
const WireGuid kDvr2Guid = Guid(0x2000);
const WireGuid kClientGuid = Guid(0x3000);
const WireGuid kClient2Guid = Guid(0x4000);

// The private addresses fill the slots in list order and the rest keep their defaults, which the
// replies and schedules then show as unset. The tests pass ten at most.
ConnectionInfo Connection(const WireAddress& address, const WireGuid& guid,
                          std::initializer_list<WireAddress> privates = {}) {
  ConnectionInfo c;
  c.address = address;
  c.guid = guid;
  c.incoming = true;
  size_t i = 0;
  for (const WireAddress& a : privates) c.private_addresses[i++] = a;
  return c;
}

std::vector<uint8_t> Registration(const std::string& name, const std::string& password) {
  const auto bytes = BuildDvrRegistration({dvr::MakeTextField(name), dvr::MakeTextField(password)});
  return {bytes.begin(), bytes.end()};
}

// The slot is the caller's own number for the request; the server copies it into byte 1 of the
// reply.
std::vector<uint8_t> Lookup(uint8_t slot, const std::string& name, const std::string& password) {
  const auto bytes =
      dvr::BuildPeerLookupRequest({slot, dvr::MakeTextField(name), dvr::MakeTextField(password)});
  return {bytes.begin(), bytes.end()};
}

// Turns the fixed-size array of a message builder into the vector that Message takes and that the
// sent bytes are compared with.
template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

std::vector<uint8_t> RegistrationReply(uint32_t result) {
  return Expect(6).U8(0, 162).U32(2, result);
}

// Notices 67 and 70 answer a request that started no attempt, so they end after the guid and
// `attempt` is ignored for them. The others carry the attempt number at offset 17. The guid is
// that of the other side, not of the receiver.
std::vector<uint8_t> Notice(uint8_t type, const WireGuid& guid, uint32_t attempt) {
  if (type == 67 || type == 70) return Expect(17).U8(0, type).Guid(1, guid);
  return Expect(21).U8(0, type).Guid(1, guid).U32(17, attempt);
}

// Tests feed connections, messages and ticks straight into core_ and read the answers from out_.
// There is no socket and no real clock: time is now_, which a test advances by hand.
class RendezvousCoreTest : public ::testing::Test {
 protected:
  RendezvousCoreTest() : core_(RendezvousConfig{}, &out_) {}

  // Starts over with an empty core under another configuration. out_ is overwritten in place, so
  // the pointer the new core holds stays good. Its log and round trips are wiped too, and a relay
  // set earlier is gone with the old core, so round trips and SetRelay belong after this call.
  void Restart(const RendezvousConfig& config) {
    core_ = RendezvousCore(config, &out_);
    out_ = RecordingOutput{};
  }
  // Runs a whole lookup and consumes its reply. `from` must be connected and out_ must hold no
  // unread message, or the check in Only fails. An unreadable reply gives 0xFFFFFFFF, which
  // matches none of the expected codes.
  uint32_t LookupResult(const WireAddress& from, const std::string& name,
                        const std::string& password) {
    Message(from, Lookup(1, name, password));
    const auto reply = dvr::ParsePeerLookupReply(Only(from));
    EXPECT_TRUE(reply);
    return reply ? reply->result_code : 0xFFFFFFFFu;
  }
  // Counts over everything logged since the test began or since Restart; taking the sent messages
  // does not clear the log.
  size_t LinesWith(const std::string& text) const {
    return static_cast<size_t>(std::count_if(out_.log.begin(), out_.log.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // Must come before Message for the same address, since the core does not answer senders it has
  // no connection for.
  void Connect(const WireAddress& address, const WireGuid& guid,
               std::initializer_list<WireAddress> privates = {}) {
    core_.OnConnected(Connection(address, guid, privates), now_);
  }
  void Message(const WireAddress& from, const std::vector<uint8_t>& bytes) {
    core_.OnMessage(from, bytes, now_);
  }
  // The one message sent since the last call, which must go to `to`.
  std::vector<uint8_t> Only(const WireAddress& to) {
    auto sent = out_.Take();
    EXPECT_EQ(sent.size(), 1u);
    // The size check above does not stop the test, so this return keeps sent[0] from being read
    // when nothing was sent.
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].to, to);
    EXPECT_EQ(sent[0].reliability, Reliability::kReliableOrdered);
    return sent[0].bytes;
  }
  // Connects and registers in one step, with the password "secret-" + name that the lookups use.
  // It also takes the reply, so out_ is empty afterwards. A failed ASSERT here leaves this helper,
  // not the calling test.
  void RegisterDvr(const WireAddress& address, const WireGuid& guid, const std::string& name,
                   std::initializer_list<WireAddress> privates = {}) {
    Connect(address, guid, privates);
    Message(address, Registration(name, "secret-" + name));
    ASSERT_EQ(Only(address), RegistrationReply(kResultOk));
  }
  // Starts an attempt from `from` toward `guid` and answers both port queries.
  uint32_t Coordinate(const WireAddress& from, const WireAddress& to, const WireGuid& guid,
                      uint16_t from_port, uint16_t to_port) {
    // The requester's query is sent first and the target's second; the two answers rely on that
    // order, and `to` must be the connection that has `guid`. An answered port of 0 means the
    // client has none to give. The schedules stay in out_ for the caller to take. The return value
    // is a success flag for ASSERT_TRUE, not the attempt number.
    Message(from, V(dvr::BuildPunchRequest(guid)));
    auto sent = out_.Take();
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() != 2) return 0;
    const auto q_from = dvr::ParsePortQuery(sent[0].bytes);
    const auto q_to = dvr::ParsePortQuery(sent[1].bytes);
    EXPECT_TRUE(q_from && q_to);
    Message(from, V(dvr::BuildPortQueryAnswer({*q_from, from_port})));
    Message(to, V(dvr::BuildPortQueryAnswer({*q_to, to_port})));
    return 1;
  }

  // Declared before core_, because members are built in this order and core_ is given a pointer to
  // it.
  RecordingOutput out_;
  RendezvousCore core_;
  // Milliseconds. Connections and messages are stamped with the value at the time of the call;
  // moving it does nothing by itself until the next message or Tick.
  uint32_t now_ = 100000;
};

TEST_F(RendezvousCoreTest, RegistrationResults) {
  Connect(kDvr, kDvrGuid);
  Connect(kDvr2, kDvr2Guid);
  Message(kDvr, Registration("shop", "pw1"));
  EXPECT_EQ(Only(kDvr), RegistrationReply(kResultOk));
  // Another connected DVR cannot take the name; an empty name is refused.
  Message(kDvr2, Registration("shop", "pw2"));
  EXPECT_EQ(Only(kDvr2), RegistrationReply(kResultNameTaken));
  Message(kDvr2, Registration("", "pw2"));
  EXPECT_EQ(Only(kDvr2), RegistrationReply(kResultBadName));
  // The same DVR may register again; once its connection is gone another may take the name.
  Message(kDvr, Registration("shop", "pw3"));
  EXPECT_EQ(Only(kDvr), RegistrationReply(kResultOk));
  // The disconnect takes "shop" offline, and that is what lets kDvr2 take it with a password of
  // its own.
  core_.OnDisconnected(kDvr, now_);
  EXPECT_EQ(core_.OnlineDvrCount(), 0u);
  Message(kDvr2, Registration("shop", "pw2"));
  EXPECT_EQ(Only(kDvr2), RegistrationReply(kResultOk));
  EXPECT_EQ(core_.OnlineDvrCount(), 1u);
  // Short or stray messages are dropped, and nobody unconnected is answered.
  Message(kDvr2, {161, 0, 1});
  // kClient has not connected in this test, so even a well-formed registration from it gets no
  // reply.
  Message(kClient, Registration("other", "x"));
  EXPECT_TRUE(out_.sent.empty());
  // The passwords used above all contain "pw", so one search shows that none of them reached the
  // log.
  EXPECT_EQ(out_.AllLog().find("pw"), std::string::npos) << out_.AllLog();
}

TEST_F(RendezvousCoreTest, LookupReplyBytes) {
  RegisterDvr(kDvr, kDvrGuid, "shop", {Addr(192, 168, 1, 20, 40001), Addr(10, 0, 0, 3, 40001)});
  Connect(kClient, kClientGuid);
  Message(kClient, Lookup(7, "shop", "secret-shop"));
  // The reply is 155 bytes: slot at 1, name at 2, online flag at 34, result code at 38, guid at
  // 42, public IP at 59, then ten address entries of 8 bytes from 75 on. Entry i starts at 75 + 8
  // * i with its port 4 bytes in, so entry 1 is at 83 and entry 9 at 147.
  Expect expected(155);
  expected.U8(0, 160).U8(1, 7).Text(2, "shop").U32(34, 1).U32(38, 0).Guid(42, kDvrGuid);
  expected.Ip(59, 203, 0, 113, 5);
  expected.Ip(75, 192, 168, 1, 20).U16(79, 40001).Ip(83, 10, 0, 0, 3).U16(87, 40001);
  // Entries 2 to 8 have no private address and carry an IP of all ones. Entry 9 is not one of the
  // private addresses: it holds the DVR's address as the server sees it.
  for (int i = 2; i < 9; ++i) expected.Fill(75 + 8 * i, 4, 0xFF);
  expected.Ip(147, 203, 0, 113, 5).U16(151, 40001);
  EXPECT_EQ(Only(kClient), expected.bytes());

  // A port-mapping report changes the port of entry 9.
  Message(kDvr, V(dvr::BuildPortMappingReport({true, 61000})));
  // The report itself gets no answer; its effect shows in the next lookup, where the port is 61000
  // instead of 40001 and the IP is unchanged.
  EXPECT_TRUE(out_.sent.empty());
  Message(kClient, Lookup(8, "shop", "secret-shop"));
  const auto reply = dvr::ParsePeerLookupReply(Only(kClient));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->slot, 8);
  EXPECT_EQ(reply->addresses[9], Addr(203, 0, 113, 5, 61000));
}

TEST_F(RendezvousCoreTest, LookupResultCodes) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  struct Case {
    const char* name;
    const char* password;
    uint32_t result;
  };
  // An empty password counts as a wrong one. The table makes two wrong guesses, which is below the
  // six that bring on a waiting time, so the lookup after it is still judged on its merits.
  const Case before[] = {{"nobody", "x", kResultLookupUnknown},
                         {"shop", "wrong", kResultLookupWrongPassword},
                         {"shop", "", kResultLookupWrongPassword}};
  for (const Case& c : before) {
    Message(kClient, Lookup(3, c.name, c.password));
    const auto bytes = Only(kClient);
    Expect expected(155);
    // The name asked for comes back even when it is unknown. The online field at 34 is left at its
    // initial value, checked as 0 below.
    expected.U8(0, 160).U8(1, 3).Text(2, c.name).U32(38, c.result);
    expected.Fill(42, 16, 0xFF).Fill(59, 4, 0xFF);  // no guid, no address
    for (int i = 0; i < 10; ++i) expected.Fill(75 + 8 * i, 4, 0xFF);
    EXPECT_EQ(bytes, expected.bytes()) << c.name;
    const auto reply = dvr::ParsePeerLookupReply(bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->online, 0u) << c.name;
    EXPECT_EQ(reply->result_code, c.result) << c.name;
    EXPECT_EQ(reply->addresses[9].ip, 0xFFFFFFFFu);
  }
  core_.OnDisconnected(kDvr, now_);
  // Drops whatever the disconnect may have sent, so that Only sees the lookup reply alone.
  out_.Take();
  Message(kClient, Lookup(4, "shop", "secret-shop"));
  const auto reply = dvr::ParsePeerLookupReply(Only(kClient));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->online, 0u);
  // With the right password the reply says that the DVR is offline; its name stays known after the
  // connection is gone.
  EXPECT_EQ(reply->result_code, kResultLookupOffline);
  EXPECT_EQ(out_.AllLog().find("secret"), std::string::npos) << out_.AllLog();
}

TEST_F(RendezvousCoreTest, GuessedLookupPasswordsWaitAndEvenTheRightOneIsRefusedMeanwhile) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  // Unknown names and offline DVRs check no password and count for nothing.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(LookupResult(kClient, "nobody", "x"), kResultLookupUnknown);
  // The sixth wrong password starts the first wait of 1000 ms. The five before it are answered
  // without one.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(LookupResult(kClient, "shop", "guess"), 23u);
  EXPECT_EQ(LinesWith("6 wrong lookup passwords from 198.51.100.7: lookups from there are "
                      "refused for 1000 ms"),
            1u)
      << out_.AllLog();
  const size_t lines = out_.log.size();
  // A refusal during the wait has the same code as a wrong password, so the client cannot tell
  // from the reply that its password was right.
  EXPECT_EQ(LookupResult(kClient, "shop", "secret-shop"), kResultLookupWrongPassword);
  EXPECT_EQ(out_.log.size(), lines) << "refusals while waiting are not logged";
  // Another connection from the same address waits as well; another address does not.
  const WireAddress same_host = Addr(198, 51, 100, 7, 50009);
  Connect(same_host, Guid(0x5000));
  EXPECT_EQ(LookupResult(same_host, "shop", "secret-shop"), kResultLookupWrongPassword);
  Connect(kClient2, kClient2Guid);
  Message(kClient2, Lookup(1, "shop", "secret-shop"));
  EXPECT_EQ(dvr::ParsePeerLookupReply(Only(kClient2))->online, 1u);
  // The wait runs from the sixth guess: refused at 999 ms, open again at 1000 ms. The refused
  // lookups in between have not lengthened it.
  now_ += 999;
  EXPECT_EQ(LookupResult(kClient, "shop", "secret-shop"), kResultLookupWrongPassword);
  now_ += 1;
  Message(kClient, Lookup(1, "shop", "secret-shop"));
  EXPECT_EQ(dvr::ParsePeerLookupReply(Only(kClient))->online, 1u);
  // The seventh wrong password doubles the wait to 2000 ms. The lookup that has just succeeded did
  // not reset the count; otherwise six more guesses would be needed before a wait.
  EXPECT_EQ(LookupResult(kClient, "shop", "guess"), kResultLookupWrongPassword);
  EXPECT_EQ(LinesWith("refused for 2000 ms"), 1u) << "a success cleared nothing";
  // Ten quiet minutes, and the address starts over.
  now_ += 600000;
  // Exactly 600000 ms after the last wrong password, Tick drops the address's entry, which also
  // keeps the table from growing for good.
  core_.Tick(now_);
  EXPECT_EQ(core_.lookup_failures().AddressCount(), 0u);
}

TEST_F(RendezvousCoreTest, NamesAreBoundedPerConnectionAndInAll) {
  RendezvousConfig config;
  config.max_names_per_connection = 3;
  config.max_registrations = 5;
  Restart(config);
  Connect(kDvr, kDvrGuid);
  // Registers with a fixed password and returns the result code, taking the reply so that calls
  // can follow one another.
  const auto registration_result = [&](const WireAddress& from, const std::string& name) {
    Message(from, Registration(name, "pw"));
    const auto result = ParseDvrRegistrationReply(Only(from));
    EXPECT_TRUE(result);
    return result.value_or(0xFFFFFFFFu);
  };
  EXPECT_EQ(registration_result(kDvr, "a"), kResultOk);
  EXPECT_EQ(registration_result(kDvr, "b"), kResultOk);
  EXPECT_EQ(registration_result(kDvr, "c"), kResultOk);
  EXPECT_EQ(registration_result(kDvr, "d"), kResultTooManyNames);
  EXPECT_EQ(registration_result(kDvr, "a"), kResultOk) << "a name of its own again is no new one";
  EXPECT_EQ(core_.RegistrationCount(), 3u);
  // Three names but one online DVR: a connection is online under the name it registered last.
  // Registering b put a offline, c put b offline, and a again put c offline, which gives the order
  // b, c, a once the connection is lost.
  EXPECT_EQ(core_.OnlineDvrCount(), 1u);
  // A new connection may register more, but the server keeps five names: the one offline the
  // longest goes first (b went offline before c, a is online).
  core_.OnDisconnected(kDvr, now_);  // a offline last
  // The limit of three counts per connection, so the new one can add e, f and g although the same
  // DVR registered three names before. With g there would be six, so b goes and a, c, e, f and g
  // stay.
  Connect(kDvr, kDvrGuid);
  EXPECT_EQ(registration_result(kDvr, "e"), kResultOk);
  EXPECT_EQ(registration_result(kDvr, "f"), kResultOk);  // e offline
  EXPECT_EQ(core_.RegistrationCount(), 5u);
  EXPECT_EQ(registration_result(kDvr, "g"), kResultOk);  // f offline; b is forgotten
  EXPECT_EQ(core_.RegistrationCount(), 5u);
  Connect(kClient, kClientGuid);
  EXPECT_EQ(LookupResult(kClient, "b", "pw"), kResultLookupUnknown);
  EXPECT_EQ(LookupResult(kClient, "c", "pw"), kResultLookupOffline);
  EXPECT_EQ(LinesWith("DVR 'b' forgotten to make room"), 1u) << out_.AllLog();
  // When every name kept is online, a new one is refused.
  Restart(config);
  config.max_registrations = 2;
  Restart(config);
  Connect(kDvr, kDvrGuid);
  Connect(kDvr2, kDvr2Guid);
  Connect(kClient, kClientGuid);
  EXPECT_EQ(registration_result(kDvr, "x"), kResultOk);
  EXPECT_EQ(registration_result(kDvr2, "y"), kResultOk);
  // The client has registered nothing yet, so the limit per connection is not what refuses it:
  // both places are held by online names. The code is the same for both limits.
  EXPECT_EQ(registration_result(kClient, "z"), kResultTooManyNames);
  // Result 0 shows that the refused registration did not push out x.
  EXPECT_EQ(LookupResult(kClient, "x", "pw"), 0u);
}

TEST_F(RendezvousCoreTest, ManyNamesOverFewConnectionsStayWithinTheBound) {
  // 40,000 names registered over five connections, each connection coming back often.
  const RendezvousConfig defaults;
  // i % 5 picks the connection, and the first five of every 25 steps reconnect all five in turn.
  // Each connection thus sends five names before it comes back: connection 0 reconnects at i = 0
  // and sends names 0, 5, 10, 15 and 20. At i below 5 there is nothing to disconnect yet, which
  // the core must accept. The replies are not looked at.
  for (uint32_t i = 0; i < 40000; ++i) {
    const WireAddress dvr = Addr(203, 0, 113, static_cast<uint8_t>(i % 5), 40000);
    if (i % 25 < 5) {
      core_.OnDisconnected(dvr, now_);
      Connect(dvr, Guid(i % 5));
    }
    Message(dvr, Registration("name-" + std::to_string(i), "pw"));
  }
  EXPECT_LE(core_.RegistrationCount(), defaults.max_registrations);
  EXPECT_EQ(core_.OnlineDvrCount(), 5u);
}

TEST_F(RendezvousCoreTest, NamesFromTheWireAreLoggedOnlyWhenPlausible) {
  Connect(kDvr, kDvrGuid);
  // The space makes this name unfit for the log, which gives its length instead: 4 + 1 + 6 = 11
  // bytes. Only the logging is affected; the registration succeeds. The tab in the lookup below
  // does the same for 4 + 1 + 2 = 7 bytes.
  Message(kDvr, Registration("shop s3cr3t", "pw"));
  EXPECT_EQ(ParseDvrRegistrationReply(Only(kDvr)), kResultOk);
  Connect(kClient, kClientGuid);
  EXPECT_EQ(LookupResult(kClient, "shop\tpw", "x"), kResultLookupUnknown);
  EXPECT_EQ(LinesWith("registration of DVR (11 bytes, not shown) from"), 1u) << out_.AllLog();
  EXPECT_EQ(LinesWith("lookup of DVR (7 bytes, not shown) from"), 1u) << out_.AllLog();
  EXPECT_EQ(out_.AllLog().find("s3cr3t"), std::string::npos);
}

TEST_F(RendezvousCoreTest, PunchCoordinationSendsPortQueriesThenSchedules) {
  RegisterDvr(kDvr, kDvrGuid, "shop", {Addr(192, 168, 1, 20, 40001)});
  Connect(kClient, kClientGuid, {Addr(192, 168, 2, 9, 50001)});
  Message(kClient, V(dvr::BuildPunchRequest(kDvrGuid)));
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, kClient);
  EXPECT_EQ(sent[1].to, kDvr);
  ASSERT_EQ(sent[0].bytes.size(), 5u);
  ASSERT_EQ(sent[1].bytes.size(), 5u);
  EXPECT_EQ(sent[0].bytes[0], 65);
  const uint32_t q_client = *dvr::ParsePortQuery(sent[0].bytes);
  const uint32_t q_dvr = *dvr::ParsePortQuery(sent[1].bytes);
  // Each side has a query number of its own, by which the core tells whose port an answer gives.
  EXPECT_NE(q_client, q_dvr);
  EXPECT_EQ(core_.AttemptCount(), 1u);

  // An answer to the wrong query number counts for nothing.
  Message(kClient, V(dvr::BuildPortQueryAnswer({q_client + 100, 1})));
  // The client's valid answer alone sends nothing: the schedules wait for both sides.
  Message(kClient, V(dvr::BuildPortQueryAnswer({q_client, 50999})));
  EXPECT_TRUE(out_.sent.empty());
  // Time passes between the two answers so that the test can tell from when the start is counted:
  // from the second answer, not from the request.
  now_ += 40;
  Message(kDvr, V(dvr::BuildPortQueryAnswer({q_dvr, 0})));  // 0: the port as seen
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, kClient);
  EXPECT_EQ(sent[1].to, kDvr);

  const uint32_t start = now_ + RendezvousConfig{}.schedule_lead_ms;
  // To the requester: the DVR's public address as seen, its private addresses, its guid,
  // the initiator bit set.
  Expect to_client(93);
  to_client.U8(0, 25).U32(1, start).U8(5, 64).U32(6, 1);
  to_client.Ip(10, ~203 & 0xFF, ~0 & 0xFF, ~113 & 0xFF, ~5 & 0xFF).U16(14, 40001);
  to_client.Ip(16, ~192 & 0xFF, ~168 & 0xFF, ~1 & 0xFF, ~20 & 0xFF).U16(20, 40001);
  for (int i = 1; i < 10; ++i) to_client.U16(16 + 6 * i + 4, 0xFFFF);  // unset: ip 0 after ~
  to_client.Guid(76, kDvrGuid).U8(92, 0x80);
  EXPECT_EQ(sent[0].bytes, to_client.bytes());
  // To the DVR: the client's answered port, no initiator bit.
  Expect to_dvr(93);
  to_dvr.U8(0, 25).U32(1, start).U8(5, 64).U32(6, 1);
  // The port is the 50999 the client answered, not the 50001 the server sees. The client's private
  // address keeps its own port.
  to_dvr.Ip(10, ~198 & 0xFF, ~51 & 0xFF, ~100 & 0xFF, ~7 & 0xFF).U16(14, 50999);
  to_dvr.Ip(16, ~192 & 0xFF, ~168 & 0xFF, ~2 & 0xFF, ~9 & 0xFF).U16(20, 50001);
  for (int i = 1; i < 10; ++i) to_dvr.U16(16 + 6 * i + 4, 0xFFFF);
  to_dvr.Guid(76, kClientGuid).U8(92, 0);
  EXPECT_EQ(sent[1].bytes, to_dvr.bytes());

  // A PunchDone ends the attempt; a second request can start a new one.
  Message(kDvr, {66});
  // One PunchDone, from either side, is enough. It also frees both sides, without which the next
  // request would get notice 70.
  EXPECT_EQ(core_.AttemptCount(), 0u);
  Message(kClient, V(dvr::BuildPunchRequest(kDvrGuid)));
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(core_.AttemptCount(), 1u);
}

// Records what the server asks of the relay and answers as told.
class FakeRelay : public PunchRelay {
 public:
  // Writes the two addresses only when the pair opens, so a core that used them after a refusal
  // would not find the fake's addresses there.
  RelayOpenResult OpenPair(const RelayPairRequest& request, WireAddress* requester_side,
                           WireAddress* target_side) override {
    requests.push_back(request);
    if (result == RelayOpenResult::kOpened) {
      *requester_side = kRequesterSide;
      *target_side = kTargetSide;
    }
    return result;
  }
  // The two ports differ so that handing a side the other's address shows up in the comparison.
  static constexpr WireAddress kRequesterSide{0x0A00C8CB, 42000};  // any two addresses
  static constexpr WireAddress kTargetSide{0x0A00C8CB, 42001};
  RelayOpenResult result = RelayOpenResult::kOpened;
  std::vector<RelayPairRequest> requests;
};

// With a relay, each side's schedule names the relay first among the other side's private
// addresses (the others move up one, the tenth drops), and the requester is told ahead of
// its schedule which address is the relay. Without a pair the schedules are as without a relay.
TEST_F(RendezvousCoreTest, RelayPairIsOfferedFirstAmongThePrivateAddresses) {
  for (const RelayOpenResult result :
       {RelayOpenResult::kOpened, RelayOpenResult::kRequesterFull, RelayOpenResult::kPairsFull}) {
    SCOPED_TRACE(static_cast<int>(result));
    FakeRelay relay;
    relay.result = result;
    // A fresh core for each result makes the attempt number 1 again and empties the log, on which
    // the checks below depend.
    Restart(RendezvousConfig{});
    core_.SetRelay(&relay);
    // Ten private addresses fill the list, so putting the relay in front has to push one out.
    RegisterDvr(kDvr, kDvrGuid, "shop",
                {Addr(192, 168, 1, 20, 40001), Addr(10, 1, 1, 1, 1), Addr(10, 1, 1, 2, 2),
                 Addr(10, 1, 1, 3, 3), Addr(10, 1, 1, 4, 4), Addr(10, 1, 1, 5, 5),
                 Addr(10, 1, 1, 6, 6), Addr(10, 1, 1, 7, 7), Addr(10, 1, 1, 8, 8),
                 Addr(10, 1, 1, 9, 9)});
    Connect(kClient, kClientGuid, {Addr(192, 168, 2, 9, 50001)});
    ASSERT_TRUE(Coordinate(kClient, kDvr, kDvrGuid, 50999, 0));
    const auto sent = out_.Take();
    const uint32_t start = now_ + RendezvousConfig{}.schedule_lead_ms;
    ASSERT_EQ(relay.requests.size(), 1u);
    EXPECT_EQ(relay.requests[0].attempt_number, 1u);
    EXPECT_EQ(relay.requests[0].requester.ip, kClient.ip);
    EXPECT_EQ(relay.requests[0].requester.guid, kClientGuid);
    EXPECT_EQ(relay.requests[0].target.ip, kDvr.ip);
    EXPECT_EQ(relay.requests[0].target.guid, kDvrGuid);
    // The relay is given the same start time as the two sides.
    EXPECT_EQ(relay.requests[0].start_ms, start);

    const bool opened = result == RelayOpenResult::kOpened;
    // An opened pair adds one message, the offer, ahead of the two schedules. It goes to the
    // requester alone.
    ASSERT_EQ(sent.size(), opened ? 3u : 2u);
    size_t next = 0;
    if (opened) {
      EXPECT_EQ(sent[0].to, kClient);
      EXPECT_EQ(sent[0].bytes,
                V(dvr::BuildRelayOffer(dvr::RelayOffer{1, FakeRelay::kRequesterSide})));
      next = 1;
    } else {
      EXPECT_EQ(LinesWith("no relay"), 1u);
    }
    EXPECT_EQ(sent[next].to, kClient);
    EXPECT_EQ(sent[next + 1].to, kDvr);
    const auto to_client = dvr::ParsePunchSchedule(sent[next].bytes);
    const auto to_dvr = dvr::ParsePunchSchedule(sent[next + 1].bytes);
    ASSERT_TRUE(to_client && to_dvr);
    EXPECT_EQ(to_client->public_address, kDvr);
    EXPECT_EQ(to_dvr->public_address, Addr(198, 51, 100, 7, 50999));
    EXPECT_EQ(to_client->start_time_ms, start);
    const size_t shift = opened ? 1 : 0;
    if (opened) {
      EXPECT_EQ(to_client->private_addresses[0], FakeRelay::kRequesterSide);
      EXPECT_EQ(to_dvr->private_addresses[0], FakeRelay::kTargetSide);
    }
    EXPECT_EQ(to_client->private_addresses[shift], Addr(192, 168, 1, 20, 40001));
    EXPECT_EQ(to_client->private_addresses[9], opened ? Addr(10, 1, 1, 8, 8) : Addr(10, 1, 1, 9, 9));
    EXPECT_EQ(to_dvr->private_addresses[shift], Addr(192, 168, 2, 9, 50001));
    EXPECT_TRUE(to_dvr->private_addresses[shift + 1].IsUnset());
  }
}

// The lead follows the longer of the two round trips plus 25 ms, within 30 ms and the
// configured lead; unknown round trips, or a lead set by hand, give the configured lead.
TEST_F(RendezvousCoreTest, ScheduleLeadFollowsTheLongerRoundTrip) {
  // A negative round trip stands for an unknown one: it is not given to out_ at all.
  struct Case {
    int client_ms, dvr_ms;
    bool follows;
    uint32_t configured, expected;
  };
  // Traced: 8 + 25 = 33; 0 + 25 = 25 is raised to 30; 100 + 25 = 125; 200 + 25 = 225 is cut to
  // 150. In the last case the configured 20 is below the floor of 30, and the configured lead
  // wins.
  const Case cases[] = {
      {2, 8, true, 150, 33},    {0, 0, true, 150, 30},    {100, 20, true, 150, 125},
      {200, 10, true, 150, 150}, {-1, 5, true, 150, 150}, {5, -1, true, 150, 150},
      {2, 8, false, 150, 150},  {2, 8, false, 600, 600},  {0, 0, true, 20, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.client_ms) + " " + std::to_string(c.dvr_ms) + " " +
                 std::to_string(c.configured) + (c.follows ? " follows" : " fixed"));
    RendezvousConfig config;
    config.schedule_lead_ms = c.configured;
    config.lead_follows_round_trip = c.follows;
    Restart(config);
    // Set after Restart, which would wipe them, and before Coordinate, whose second answer makes
    // the core work out the lead.
    if (c.client_ms >= 0) out_.round_trips.push_back({kClient, c.client_ms});
    if (c.dvr_ms >= 0) out_.round_trips.push_back({kDvr, c.dvr_ms});
    RegisterDvr(kDvr, kDvrGuid, "shop");
    Connect(kClient, kClientGuid);
    ASSERT_TRUE(Coordinate(kClient, kDvr, kDvrGuid, 0, 0));
    const auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
      const auto schedule = dvr::ParsePunchSchedule(m.bytes);
      ASSERT_TRUE(schedule);
      EXPECT_EQ(schedule->start_time_ms, now_ + c.expected);
    }
  }
}

TEST_F(RendezvousCoreTest, PunchDoneBeforeTheSchedulesBelongsToAnEarlierAttempt) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  Message(kClient, V(dvr::BuildPunchRequest(kDvrGuid)));
  out_.Take();
  // No port query has been answered, so these cannot refer to the running attempt. Ending it here
  // would let a late PunchDone cancel a new request.
  Message(kDvr, {66});
  Message(kClient, {66});
  EXPECT_EQ(core_.AttemptCount(), 1u);
}

TEST_F(RendezvousCoreTest, ReportedPortStandsInForAnAnswerOfZero) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  Message(kDvr, V(dvr::BuildPortMappingReport({true, 45000})));
  ASSERT_TRUE(Coordinate(kClient, kDvr, kDvrGuid, 0, 0));
  const auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  const auto to_client = dvr::ParsePunchSchedule(sent[0].bytes);
  const auto to_dvr = dvr::ParsePunchSchedule(sent[1].bytes);
  ASSERT_TRUE(to_client && to_dvr);
  // The DVR answered 0, so its earlier report of 45000 takes the place of the 40001 the server
  // sees. The client has reported nothing, and its own 0 falls back to the port as seen.
  EXPECT_EQ(to_client->public_address, Addr(203, 0, 113, 5, 45000));
  EXPECT_EQ(to_dvr->public_address, kClient);
  EXPECT_TRUE(to_client->initiator);
  EXPECT_FALSE(to_dvr->initiator);
}

TEST_F(RendezvousCoreTest, NoAnswerInTimeSendsNotice68ToBothSides) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  Message(kClient, V(dvr::BuildPunchRequest(kDvrGuid)));
  const auto queries = out_.Take();
  // One side answers and the other stays silent; the attempt still fails for both, and the side
  // that did answer is told as well.
  Message(kClient, V(dvr::BuildPortQueryAnswer({*dvr::ParsePortQuery(queries[0].bytes), 1})));
  // The time is handed to Tick directly and now_ stays put. One millisecond before the limit
  // nothing happens; at the limit itself the attempt ends.
  core_.Tick(now_ + RendezvousConfig{}.port_query_timeout_ms - 1);
  EXPECT_TRUE(out_.sent.empty());
  core_.Tick(now_ + RendezvousConfig{}.port_query_timeout_ms);
  const auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, kClient);
  EXPECT_EQ(sent[0].bytes, Notice(68, kDvrGuid, 1));
  EXPECT_EQ(sent[1].to, kDvr);
  EXPECT_EQ(sent[1].bytes, Notice(68, kClientGuid, 1));
  EXPECT_EQ(core_.AttemptCount(), 0u);
}

TEST_F(RendezvousCoreTest, TargetNotConnectedOrItselfGivesNotice67) {
  Connect(kClient, kClientGuid);
  Message(kClient, V(dvr::BuildPunchRequest(kDvrGuid)));
  EXPECT_EQ(Only(kClient), Notice(67, kDvrGuid, 0));
  // A request for the requester's own guid is refused like one for an unknown guid, although that
  // guid is connected.
  Message(kClient, V(dvr::BuildPunchRequest(kClientGuid)));
  EXPECT_EQ(Only(kClient), Notice(67, kClientGuid, 0));
  EXPECT_EQ(core_.AttemptCount(), 0u);
}

TEST_F(RendezvousCoreTest, SecondAttemptOnABusySideGivesNotice70) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  Connect(kClient2, kClient2Guid);
  Message(kClient, V(dvr::BuildPunchRequest(kDvrGuid)));
  out_.Take();
  // Being busy holds for either role, and the refusal goes to the asker alone. The guid in it is
  // the one asked for, and the running attempt is left as it was.
  Message(kClient, V(dvr::BuildPunchRequest(kDvrGuid)));  // the requester is busy
  EXPECT_EQ(Only(kClient), Notice(70, kDvrGuid, 0));
  Message(kClient2, V(dvr::BuildPunchRequest(kDvrGuid)));  // the target is busy
  EXPECT_EQ(Only(kClient2), Notice(70, kDvrGuid, 0));
  EXPECT_EQ(core_.AttemptCount(), 1u);
}

TEST_F(RendezvousCoreTest, SideLostDuringTheAttemptGivesNotice69) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  ASSERT_TRUE(Coordinate(kClient, kDvr, kDvrGuid, 1, 2));
  out_.Take();
  // The schedules have gone out but no PunchDone has come, so the attempt still counts as running
  // and the remaining side is told.
  core_.OnDisconnected(kDvr, now_);
  EXPECT_EQ(Only(kClient), Notice(69, kDvrGuid, 1));
  EXPECT_EQ(core_.AttemptCount(), 0u);
  // Lost before the schedules: the requester leaves, the target hears of it.
  RegisterDvr(kDvr2, kDvr2Guid, "depot");
  Message(kClient, V(dvr::BuildPunchRequest(kDvr2Guid)));
  out_.Take();
  core_.OnDisconnected(kClient, now_);
  // Attempt number 2: the numbers go on counting after an attempt has ended.
  EXPECT_EQ(Only(kDvr2), Notice(69, kClientGuid, 2));
}

TEST_F(RendezvousCoreTest, ScheduledAttemptWithoutPunchDoneIsForgotten) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  Connect(kClient, kClientGuid);
  ASSERT_TRUE(Coordinate(kClient, kDvr, kDvrGuid, 1, 2));
  out_.Take();
  // Unlike a missing port answer, this ends quietly: both sides have their schedules already, so
  // no notice is sent.
  core_.Tick(now_ + RendezvousConfig{}.attempt_lifetime_ms);
  EXPECT_EQ(core_.AttemptCount(), 0u);
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(RendezvousCoreTest, SeveralClientsAndDvrsAtOnce) {
  RegisterDvr(kDvr, kDvrGuid, "shop");
  RegisterDvr(kDvr2, kDvr2Guid, "depot");
  Connect(kClient, kClientGuid);
  Connect(kClient2, kClient2Guid);
  EXPECT_EQ(core_.ConnectionCount(), 4u);
  Message(kClient, Lookup(1, "depot", "secret-depot"));
  Message(kClient2, Lookup(2, "shop", "secret-shop"));
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(dvr::ParsePeerLookupReply(sent[0].bytes)->dvr_guid, kDvr2Guid);
  EXPECT_EQ(dvr::ParsePeerLookupReply(sent[1].bytes)->dvr_guid, kDvrGuid);
  // Two attempts on disjoint pairs run side by side, with their own numbers.
  Message(kClient, V(dvr::BuildPunchRequest(kDvr2Guid)));
  Message(kClient2, V(dvr::BuildPunchRequest(kDvrGuid)));
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(core_.AttemptCount(), 2u);
  // The queries come in order of request, requester before target. Answering in that order
  // completes attempt 1 first, which is why its schedules are sent[0] and sent[1] below and those
  // of attempt 2 follow.
  for (const auto& [who, query] : {std::pair{kClient, sent[0]}, std::pair{kDvr2, sent[1]},
                                   std::pair{kClient2, sent[2]}, std::pair{kDvr, sent[3]}}) {
    EXPECT_EQ(query.to, who);
    Message(who, V(dvr::BuildPortQueryAnswer({*dvr::ParsePortQuery(query.bytes), 0})));
  }
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].to, kClient);
  EXPECT_EQ(dvr::ParsePunchSchedule(sent[0].bytes)->target, kDvr2Guid);
  EXPECT_EQ(dvr::ParsePunchSchedule(sent[0].bytes)->attempt_number, 1u);
  EXPECT_EQ(sent[2].to, kClient2);
  EXPECT_EQ(dvr::ParsePunchSchedule(sent[2].bytes)->target, kDvrGuid);
  EXPECT_EQ(dvr::ParsePunchSchedule(sent[2].bytes)->attempt_number, 2u);
}

}  // namespace
}  // namespace strova::peers
