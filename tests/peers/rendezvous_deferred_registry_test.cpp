// The rendezvous core with a registry whose answers come later (as a shared one's do): the
// replies wait for them, and a connection that ends meanwhile is neither answered nor left
// holding a name.
#include <gtest/gtest.h>

#include <deque>

#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "peer_test_support.h"
#include "peers/memory_registry.h"
#include "peers/peer_messages.h"
#include "peers/rendezvous_core.h"

namespace strova::peers {
namespace {

using testing::Addr;
using testing::Guid;
using testing::RecordingOutput;

// A memory registry whose claims and lookups are answered only on Poll.
class DeferredRegistry : public MemoryRegistry {
 public:
  DeferredRegistry() : MemoryRegistry(16) {}
  std::optional<ClaimOutcome> Claim(uint64_t token, const RegistryEntry& entry,
                                    const std::string& password, bool may_add) override {
    // The base class does the claim right away, so the name is already taken in memory when this
    // returns; only the outcome is held back. The dereference relies on the base class answering
    // at once. The empty return tells the caller that the outcome will come through Poll.
    claims_.push_back(*MemoryRegistry::Claim(token, entry, password, may_add));
    return std::nullopt;
  }
  std::optional<LookupOutcome> Lookup(uint64_t token, const std::string& name,
                                      const std::string& password, bool check) override {
    lookups_.push_back(*MemoryRegistry::Lookup(token, name, password, check));
    return std::nullopt;
  }
  void Poll(RegistryEvents& events) override {
    // Each queue is emptied before its callbacks run, so an outcome is delivered once, and one
    // queued by a callback waits for the next Poll. Claims go out before lookups, whatever order
    // they were asked in.
    for (const auto& c : std::exchange(claims_, {})) events.OnClaimed(c);
    for (const auto& l : std::exchange(lookups_, {})) events.OnLookedUp(l);
  }

 private:
  std::deque<ClaimOutcome> claims_;
  std::deque<LookupOutcome> lookups_;
};

const WireAddress kDvr = Addr(203, 0, 113, 5, 40001);
const WireAddress kClient = Addr(198, 51, 100, 7, 50001);

std::vector<uint8_t> Registration(const std::string& name) {
  const auto b = BuildDvrRegistration({dvr::MakeTextField(name), dvr::MakeTextField("pw")});
  return {b.begin(), b.end()};
}

std::vector<uint8_t> Lookup(const std::string& name) {
  const auto b = dvr::BuildPeerLookupRequest({2, dvr::MakeTextField(name), dvr::MakeTextField("pw")});
  return {b.begin(), b.end()};
}

// The guid is what tells apart two connections that share an address, which the reconnect in the
// test depends on.
ConnectionInfo Connection(const WireAddress& address, uint32_t guid) {
  ConnectionInfo c;
  c.address = address;
  c.guid = Guid(guid);
  return c;
}

TEST(RendezvousDeferredRegistry, RepliesWaitForTheRegistryAndGoOnlyToTheSameConnection) {
  DeferredRegistry registry;
  RecordingOutput out;
  RendezvousCore core(RendezvousConfig{}, &out, &registry);
  // The clock never advances, so nothing below can be explained by a timeout.
  uint32_t now = 1000;
  core.OnConnected(Connection(kDvr, 1), now);
  core.OnMessage(kDvr, Registration("shop"), now);
  EXPECT_TRUE(out.sent.empty()) << "the reply waits for the registry";
  core.Tick(now);
  auto sent = out.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParseDvrRegistrationReply(sent[0].bytes), kResultOk);

  core.OnConnected(Connection(kClient, 2), now);
  core.OnMessage(kClient, Lookup("shop"), now);
  EXPECT_TRUE(out.sent.empty());
  core.Tick(now);
  sent = out.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kClient);
  EXPECT_EQ(dvr::ParsePeerLookupReply(sent[0].bytes)->online, 1u);

  // Asked, then gone (and back as another transport at the same address) before the answer.
  core.OnMessage(kClient, Lookup("shop"), now);
  // The lookup's outcome is already queued under guid 2. Guid 3 then takes the same address, so a
  // core that matched answers by address alone would send it a reply it never asked for.
  core.OnDisconnected(kClient, now);
  core.OnConnected(Connection(kClient, 3), now);
  core.OnConnected(Connection(Addr(203, 0, 113, 6, 40002), 4), now);
  core.OnMessage(Addr(203, 0, 113, 6, 40002), Registration("depot"), now);
  // The registry has recorded "depot" by now, but the core has not yet heard the outcome.
  core.OnDisconnected(Addr(203, 0, 113, 6, 40002), now);
  core.Tick(now);
  EXPECT_TRUE(out.Take().empty()) << "nobody who asked is still there";
  // The one still online is "shop", whose connection was never dropped.
  EXPECT_EQ(core.OnlineDvrCount(), 1u) << "the name claimed for a gone connection is offline";
  // Guid 3 asks for itself this time and does get a reply, so the earlier silence was not a block
  // on its address. The result shows that "depot" is still known, but offline.
  core.OnMessage(kClient, Lookup("depot"), now);
  core.Tick(now);
  sent = out.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dvr::ParsePeerLookupReply(sent[0].bytes)->result_code, kResultLookupOffline);
}

}  // namespace
}  // namespace strova::peers
