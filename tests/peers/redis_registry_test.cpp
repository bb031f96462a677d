// The registry shared through a real redis-server of the test's own (skipped when there is
// none): registration and lookup across two servers' registries, the owner's refresh, expiry
// after a server's death, takeover by another server, and Redis going away and coming back.
// Waits are for a condition, bounded; Redis keeps its own clock for the time-to-live.
#include "peers/redis_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "peer_test_support.h"
#include "redis_server.h"

namespace strova::peers {
namespace {

using testing::Addr;
using testing::Guid;
using testing::RedisServer;

// Collects what Poll hands over.
struct Events : RegistryEvents {
  void OnClaimed(const ClaimOutcome& o) override { claims.push_back(o); }
  void OnLookedUp(const LookupOutcome& o) override { lookups.push_back(o); }
  void OnServerMessage(const ServerMessage& m) override { messages.push_back(m); }
  void OnNameLost(const std::string& name) override { lost.push_back(name); }
  void OnRegistryLog(const std::string& line) override { log.push_back(line); }
  size_t LinesWith(const std::string& text) const {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::vector<ClaimOutcome> claims;
  std::vector<LookupOutcome> lookups;
  std::vector<ServerMessage> messages;
  std::vector<std::string> lost;
  std::vector<std::string> log;
};

// Polls `registry` until `done` holds, for up to 10 s.
bool PollUntil(Registry& registry, Events& events, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    registry.Poll(events);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

RegistryEntry Entry(const std::string& name, uint8_t last, uint32_t guid) {
  RegistryEntry e;
  e.name = name;
  e.address = Addr(203, 0, 113, last, 40001);
  e.guid = Guid(guid);
  e.private_addresses[0] = Addr(192, 168, 1, last, 40001);
  e.reported_port = 61000;
  e.online = true;
  return e;
}

class RedisRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!redis_.Start(&why)) GTEST_SKIP() << "no Redis for this test: " << why;
  }

  std::unique_ptr<RedisRegistry> Registry(uint32_t ttl_ms = 30000, uint32_t refresh_ms = 0) {
    RedisRegistryOptions options;
    options.port = redis_.port();
    options.ttl_ms = ttl_ms;
    options.refresh_ms = refresh_ms;
    options.reconnect_ms = 100;
    auto registry = std::make_unique<RedisRegistry>(options);
    registry->Start();
    Events ignored;
    EXPECT_TRUE(PollUntil(*registry, ignored, [&] { return registry->Ready(); }));
    return registry;
  }

  // Claims through Poll when the answer does not come at once.
  ClaimResult Claim(RedisRegistry& registry, Events& events, const RegistryEntry& entry,
                    const std::string& password) {
    const uint64_t token = ++token_;
    if (auto now = registry.Claim(token, entry, password, true)) return now->result;
    const size_t before = events.claims.size();
    EXPECT_TRUE(PollUntil(registry, events, [&] { return events.claims.size() > before; }));
    if (events.claims.size() <= before) return ClaimResult::kTooManyNames;
    EXPECT_EQ(events.claims.back().token, token);
    return events.claims.back().result;
  }

  LookupOutcome Lookup(RedisRegistry& registry, const std::string& name,
                       const std::string& password, bool check = true) {
    Events events;
    const uint64_t token = ++token_;
    if (auto now = registry.Lookup(token, name, password, check)) return *now;
    EXPECT_TRUE(PollUntil(registry, events, [&] { return !events.lookups.empty(); }));
    if (events.lookups.empty()) return {};
    EXPECT_EQ(events.lookups[0].token, token);
    return events.lookups[0];
  }

  // The key's time to live in ms as Redis tells it (-2: no key).
  long long KeyTtl(const std::string& name) {
    redisContext* c = redis_.Connect();
    if (c == nullptr) return -3;
    std::string hex;
    for (const unsigned char ch : name) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[ch >> 4];
      hex += kDigits[ch & 15];
    }
    const std::string key = "strova:{" + hex + "}:name";
    auto* r = static_cast<redisReply*>(redisCommand(c, "PTTL %b", key.data(), key.size()));
    const long long ttl = r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -3;
    if (r != nullptr) freeReplyObject(r);
    redisFree(c);
    return ttl;
  }

  void SetKeyTtl(const std::string& name, long long ms) {
    redisContext* c = redis_.Connect();
    ASSERT_NE(c, nullptr);
    std::string hex;
    for (const unsigned char ch : name) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[ch >> 4];
      hex += kDigits[ch & 15];
    }
    const std::string key = "strova:{" + hex + "}:name";
    auto* r = static_cast<redisReply*>(
        redisCommand(c, "PEXPIRE %b %lld", key.data(), key.size(), ms));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->integer, 1);
    freeReplyObject(r);
    redisFree(c);
  }

  RedisServer redis_;
  uint64_t token_ = 0;
};

TEST_F(RedisRegistryTest, LookupAtAnotherServerAnswersFromTheRegistry) {
  auto a = Registry();
  auto b = Registry();
  Events a_events;
  const RegistryEntry shop = Entry("shop", 5, 0x1000);
  ASSERT_EQ(Claim(*a, a_events, shop, "lookup-pw"), ClaimResult::kClaimed);
  EXPECT_EQ(a->OnlineCount(), 1u);
  EXPECT_EQ(b->OnlineCount(), 0u) << "B's memory holds only its own";

  struct Case {
    const char* name;
    const char* password;
    bool check;
    LookupFound found;
  };
  const Case cases[] = {{"shop", "lookup-pw", true, LookupFound::kOnline},
                        {"shop", "lookup-px", true, LookupFound::kWrongPassword},
                        {"shop", "", true, LookupFound::kWrongPassword},
                        {"shop", "lookup-pw", false, LookupFound::kUnchecked},
                        {"nobody", "x", true, LookupFound::kUnknown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    const LookupOutcome at_b = Lookup(*b, c.name, c.password, c.check);
    EXPECT_EQ(at_b.found, c.found);
  }
  const LookupOutcome found = Lookup(*b, "shop", "lookup-pw");
  EXPECT_EQ(found.entry.server, a->server_id());
  EXPECT_EQ(found.entry.address, shop.address);
  EXPECT_EQ(found.entry.guid, shop.guid);
  EXPECT_EQ(found.entry.private_addresses, shop.private_addresses);
  EXPECT_EQ(found.entry.reported_port, 61000);
  // A's own lookup comes from its memory at once, with its own (empty) server.
  const auto at_a = a->Lookup(99, "shop", "lookup-pw", true);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->found, LookupFound::kOnline);
  EXPECT_TRUE(at_a->entry.server.empty());

  // A port report reaches the registry; going offline is seen at B as offline.
  RegistryEntry moved = shop;
  moved.reported_port = 62000;
  a->Update(moved);
  EXPECT_TRUE(PollUntil(*b, a_events, [&] {
    return Lookup(*b, "shop", "lookup-pw").entry.reported_port == 62000;
  }));
  EXPECT_TRUE(a->SetOffline("shop", shop.address));
  EXPECT_TRUE(PollUntil(*b, a_events, [&] {
    return Lookup(*b, "shop", "lookup-pw").found == LookupFound::kOffline;
  }));
  EXPECT_EQ(KeyTtl("shop") > 30000, true) << "an offline name is kept longer than a live one";
}

TEST_F(RedisRegistryTest, OwnerRefreshesAndANameOfADeadServerExpires) {
  auto a = Registry(/*ttl_ms=*/1500, /*refresh_ms=*/100);
  auto b = Registry();
  Events events;
  ASSERT_EQ(Claim(*a, events, Entry("shop", 5, 0x1000), "pw"), ClaimResult::kClaimed);
  const long long first = KeyTtl("shop");
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 1500);
  // Stretched from outside, the owner's refresh sets it back to its own TTL.
  SetKeyTtl("shop", 600000);
  EXPECT_TRUE(PollUntil(*a, events, [&] { return KeyTtl("shop") <= 1500; }));
  EXPECT_EQ(Lookup(*b, "shop", "pw").found, LookupFound::kOnline);
  // A dies without a word: nothing refreshes the name and it is gone within its TTL.
  a.reset();
  EXPECT_TRUE(PollUntil(*b, events, [&] { return KeyTtl("shop") == -2; }));
  EXPECT_EQ(Lookup(*b, "shop", "pw").found, LookupFound::kUnknown);
}

TEST_F(RedisRegistryTest, ADvrRegisteringAtAnotherServerTakesItsNameOver) {
  auto a = Registry();
  auto b = Registry();
  auto c = Registry();
  Events a_events, b_events;
  const RegistryEntry at_a = Entry("shop", 5, 0x1000);
  ASSERT_EQ(Claim(*a, a_events, at_a, "pw"), ClaimResult::kClaimed);
  // Without the lookup password a live name stays where it is.
  RegistryEntry at_b = at_a;
  at_b.address = Addr(203, 0, 113, 9, 40009);
  EXPECT_EQ(Claim(*b, b_events, at_b, "not-pw"), ClaimResult::kTaken);
  EXPECT_EQ(b->OnlineCount(), 0u) << "a refused claim leaves nothing online in memory";
  EXPECT_EQ(Lookup(*c, "shop", "pw").entry.server, a->server_id());
  // With it, the DVR moved: B holds the name and A hears of it.
  EXPECT_EQ(Claim(*b, b_events, at_b, "pw"), ClaimResult::kClaimed);
  ASSERT_TRUE(PollUntil(*a, a_events, [&] { return !a_events.lost.empty(); }));
  EXPECT_EQ(a_events.lost, std::vector<std::string>{"shop"});
  EXPECT_EQ(a->OnlineCount(), 0u);
  const LookupOutcome found = Lookup(*c, "shop", "pw");
  EXPECT_EQ(found.found, LookupFound::kOnline);
  EXPECT_EQ(found.entry.server, b->server_id());
  EXPECT_EQ(found.entry.address, at_b.address);
  // A's late news of its old connection changes nothing in the registry.
  a->Update(at_a);
  EXPECT_FALSE(a->SetOffline("shop", at_a.address));
  EXPECT_EQ(Lookup(*c, "shop", "pw").entry.server, b->server_id());
}

TEST_F(RedisRegistryTest, MessagesReachTheNamedServerOnly) {
  auto a = Registry();
  auto b = Registry();
  auto c = Registry();
  ServerMessage ask;
  ask.kind = ServerMessage::Kind::kPunchAsk;
  ask.attempt = 7;
  ask.requester = Guid(0x3000);
  ask.target = Guid(0x1000);
  ask.address = Addr(198, 51, 100, 7, 50001);
  ask.port = 45000;
  EXPECT_FALSE(a->Send(a->server_id(), ask)) << "not to itself";
  EXPECT_FALSE(a->Send("", ask));
  ASSERT_TRUE(a->Send(b->server_id(), ask));
  Events b_events, c_events;
  ASSERT_TRUE(PollUntil(*b, b_events, [&] { return !b_events.messages.empty(); }));
  const ServerMessage& got = b_events.messages[0];
  EXPECT_EQ(got.from_server, a->server_id());
  EXPECT_EQ(got.kind, ServerMessage::Kind::kPunchAsk);
  EXPECT_EQ(got.attempt, 7u);
  EXPECT_EQ(got.target, Guid(0x1000));
  EXPECT_EQ(got.address, ask.address);
  EXPECT_EQ(got.port, 45000);
  // C saw nothing (B's message has arrived, so C's would have too).
  c->Poll(c_events);
  EXPECT_TRUE(c_events.messages.empty());
}

TEST_F(RedisRegistryTest, WithoutRedisItServesItsOwnFromMemoryAndCatchesUpAfter) {
  auto a = Registry();
  auto b = Registry();
  Events a_events;
  ASSERT_EQ(Claim(*a, a_events, Entry("shop", 5, 0x1000), "pw"), ClaimResult::kClaimed);
  const uint16_t port = redis_.port();
  redis_.Kill();
  // The next request finds Redis gone; its own DVR is still answered, at once.
  a->Update(Entry("shop", 5, 0x1000));
  ASSERT_TRUE(PollUntil(*a, a_events, [&] { return !a->Ready(); }));
  const auto own = a->Lookup(1, "shop", "pw", true);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->found, LookupFound::kOnline);
  // A name claimed meanwhile is this server's, and one of another server is unknown.
  EXPECT_EQ(Claim(*a, a_events, Entry("depot", 6, 0x2000), "pw2"), ClaimResult::kClaimed);
  const auto other = Lookup(*a, "elsewhere", "x");
  EXPECT_EQ(other.found, LookupFound::kUnknown);
  EXPECT_FALSE(a->Send(b->server_id(), ServerMessage{}));
  a->Poll(a_events);
  EXPECT_EQ(a_events.LinesWith("served from its memory"), 1u) << "said once";
  // Redis comes back (empty, as after a restart): both names are written again.
  std::string why;
  ASSERT_TRUE(redis_.Start(&why, port)) << why;
  ASSERT_TRUE(PollUntil(*a, a_events, [&] { return a->Ready() && b->Ready(); }));
  // B's own lines (it may have met the outage too) stay out of A's count.
  Events b_events;
  EXPECT_TRUE(PollUntil(*b, b_events, [&] {
    return Lookup(*b, "depot", "pw2").found == LookupFound::kOnline &&
           Lookup(*b, "shop", "pw").found == LookupFound::kOnline;
  }));
  a->Poll(a_events);
  EXPECT_EQ(a_events.LinesWith("reachable again"), 1u);
}

TEST(RegistryUrl, Forms) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
    uint32_t db;
  };
  const Case cases[] = {{"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, 0},
                        {"redis://127.0.0.1:6380/3", true, "127.0.0.1", 6380, 3},
                        {"redis://localhost", true, "localhost", 6379, 0},
                        {"redis://:secret@127.0.0.1:6379", false, "", 0, 0},
                        {"redis://127.0.0.1:0", false, "", 0, 0},
                        {"redis://127.0.0.1:70000", false, "", 0, 0},
                        {"redis://127.0.0.1:6379/x", false, "", 0, 0},
                        {"redis://", false, "", 0, 0},
                        {"http://127.0.0.1:6379", false, "", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RedisRegistryOptions options;
    std::string error;
    EXPECT_EQ(ParseRegistryUrl(c.url, &options, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.db, c.db);
  }
}

}  // namespace
}  // namespace strova::peers
