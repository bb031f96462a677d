// The peer table against a plain model of it (a scan over every entry, as the table once
// was): the lowest free entry, lookups by address and identifier, and the order position of
// an address, through a long run of random entries and departures.
#include "transport/peer_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace strova::transport {
namespace {

struct ModelEntry {
  bool inUse = false;
  PeerAddress address;
  PeerGuid guid;
};

PeerGuid GuidOf(uint32_t n) {
  PeerGuid guid;
  for (uint32_t& w : guid.words) w = n;
  return guid;
}

TEST(PeerTableTest, MatchesAScanOverEveryEntryThroughRandomArrivalsAndDepartures) {
  constexpr uint32_t kCapacity = 300;  // several blocks, the last one partial
  PeerTable table;
  table.Open(kCapacity);
  std::vector<ModelEntry> model(kCapacity);
  std::mt19937 random(7);
  // Few IPs, ports and identifiers, so that addresses sort by both parts and identifiers
  // are shared between entries.
  auto randomAddress = [&] {
    return PeerAddress{IpFromOctets(10, 0, 0, static_cast<uint8_t>(random() % 40)),
                       static_cast<uint16_t>(1000 + random() % 8)};
  };
  auto modelFind = [&](const PeerAddress& a) -> int {
    for (uint32_t i = 0; i < kCapacity; ++i) {
      if (model[i].inUse && model[i].address == a) return static_cast<int>(i);
    }
    return -1;
  };

  for (int step = 0; step < 20'000; ++step) {
    const uint32_t op = random() % 10;
    if (op < 5) {
      const PeerAddress address = randomAddress();
      if (modelFind(address) >= 0) continue;
      int lowest = -1;
      for (uint32_t i = 0; i < kCapacity && lowest < 0; ++i) {
        if (!model[i].inUse) lowest = static_cast<int>(i);
      }
      PeerEntry* entry = table.LowestFree();
      if (lowest < 0) {
        ASSERT_EQ(entry, nullptr);
        continue;
      }
      ASSERT_NE(entry, nullptr);
      ASSERT_EQ(entry->index, static_cast<uint32_t>(lowest));
      entry->address = address;
      table.Enter(entry);
      const PeerGuid guid = GuidOf(static_cast<uint32_t>(random() % 30));
      table.SetGuid(entry, guid);
      model[lowest] = ModelEntry{true, address, guid};
    } else if (op < 8) {
      const uint32_t i = static_cast<uint32_t>(random() % kCapacity);
      if (!model[i].inUse) continue;
      table.Leave(table.at(i));
      model[i].inUse = false;
    } else {
      const uint32_t i = static_cast<uint32_t>(random() % kCapacity);
      if (!model[i].inUse) continue;
      const PeerGuid guid = GuidOf(static_cast<uint32_t>(random() % 30));
      table.SetGuid(table.at(i), guid);
      model[i].guid = guid;
    }

    // Every lookup agrees with the scan.
    const PeerAddress probe = randomAddress();
    const int found = modelFind(probe);
    PeerEntry* entry = table.Find(probe);
    ASSERT_EQ(entry == nullptr ? -1 : static_cast<int>(entry->index), found);
    uint32_t rank = 0;
    for (const ModelEntry& m : model) rank += m.inUse && AddressLess(m.address, probe);
    ASSERT_EQ(table.Rank(probe), found < 0 ? kNoAddressRank : rank);
    const PeerGuid guid = GuidOf(static_cast<uint32_t>(random() % 30));
    int byGuid = -1;
    for (uint32_t i = 0; i < kCapacity && byGuid < 0; ++i) {
      if (model[i].inUse && model[i].guid == guid) byGuid = static_cast<int>(i);
    }
    entry = table.FindByGuid(guid);
    ASSERT_EQ(entry == nullptr ? -1 : static_cast<int>(entry->index), byGuid);
    ASSERT_EQ(table.inUse(),
              static_cast<uint32_t>(std::count_if(model.begin(), model.end(),
                                                  [](const ModelEntry& m) { return m.inUse; })));
  }
  // Entries were made only as far as they were used.
  EXPECT_LE(table.made(), kCapacity);
  for (uint32_t i = table.made(); i < kCapacity; ++i) EXPECT_FALSE(model[i].inUse);
}

}  // namespace
}  // namespace strova::transport
