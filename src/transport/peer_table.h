#pragma once
// The core's table of peer entries and its indexes. Entries are made in blocks as the
// entries in use reach them, so a table opened for many peers costs little while few are
// connected; a free entry is always the one with the lowest index, as a scan would find it.
// The indexes hold the entries in use: by address (a hash), by identifier (a hash), and the
// order of their addresses (the position an accepted requester is told). Not thread-safe:
// the core's table lock covers it.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "transport/peer_entry.h"

namespace strova::transport {

inline constexpr uint32_t kNoAddressRank = 0xFFFFFFFFu;

class PeerTable {
 public:
  PeerTable() = default;
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Room for `capacity` entries, none made yet. Closes a table open before.
  void Open(uint32_t capacity);
  // Frees every entry and index.
  void Close();
  uint32_t capacity() const { return capacity_; }
  // Entries [0, made) exist; the others were never in use.
  uint32_t made() const { return made_; }
  uint32_t inUse() const { return static_cast<uint32_t>(byAddress_.size()); }

  PeerEntry* at(uint32_t index) {
    return index < made_ ? &blocks_[index >> kBlockBits][index & kBlockMask] : nullptr;
  }
  const PeerEntry* at(uint32_t index) const {
    return index < made_ ? &blocks_[index >> kBlockBits][index & kBlockMask] : nullptr;
  }

  // The entry in use with the address, or null.
  PeerEntry* Find(const PeerAddress& address);
  // The entry in use with the identifier and the lowest index, or null.
  PeerEntry* FindByGuid(const PeerGuid& guid);
  // The free entry with the lowest index, made when needed; null when all are in use (or
  // memory runs out). It stays free until Enter.
  PeerEntry* LowestFree();
  // Puts a free entry in use under its address (no other entry in use may have it).
  void Enter(PeerEntry* entry);
  // Frees an entry in use; it keeps its address and identifier.
  void Leave(PeerEntry* entry);
  void SetGuid(PeerEntry* entry, const PeerGuid& guid);
  // How many addresses in use sort before this one (AddressLess); kNoAddressRank when no
  // entry in use has it.
  uint32_t Rank(const PeerAddress& address) const;

 private:
  static constexpr uint32_t kBlockBits = 6;
  static constexpr uint32_t kBlockEntries = 1u << kBlockBits;
  static constexpr uint32_t kBlockMask = kBlockEntries - 1;

  static uint64_t Key(const PeerAddress& a) { return (uint64_t{a.ip} << 16) | a.port; }
  struct GuidHash {
    size_t operator()(const PeerGuid& g) const {
      uint64_t h = 0x9E3779B97F4A7C15ull;
      for (uint32_t w : g.words) h = (h ^ w) * 0x100000001B3ull;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  using RankTree =
      __gnu_pbds::tree<uint64_t, __gnu_pbds::null_type, std::less<uint64_t>,
                       __gnu_pbds::rb_tree_tag, __gnu_pbds::tree_order_statistics_node_update>;

  std::vector<std::unique_ptr<PeerEntry[]>> blocks_;
  uint32_t capacity_ = 0;
  uint32_t made_ = 0;
  std::vector<uint32_t> freeBelowMade_;  // a min-heap of the free indices below made_
  std::unordered_map<uint64_t, uint32_t> byAddress_;
  std::unordered_multimap<PeerGuid, uint32_t, GuidHash> byGuid_;
  RankTree ranks_;
};

}  // namespace strova::transport
