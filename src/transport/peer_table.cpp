/*
 * Keeps peer entries in fixed blocks, so their pointers hold until Close, and maintains three
 * indexes over the ones in use. LowestFree only offers an entry; once its address and identifier
 * are filled in, Enter lists it everywhere, and Leave undoes that and puts the index on a min-heap
 * for reuse. Later identifier changes go through SetGuid, or FindByGuid and Leave would miss the
 * entry.
 */
#include "transport/peer_table.h"

#include <algorithm>
#include <new>

namespace strova::transport {

void PeerTable::Open(uint32_t capacity) {
  Close();
  capacity_ = capacity;
  // Rounds up to whole blocks: 100 entries need (100 + 63) >> 6 = 2.
  blocks_.reserve((capacity + kBlockMask) >> kBlockBits);
}

void PeerTable::Close() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  capacity_ = 0;
  made_ = 0;
  std::vector<uint32_t>().swap(freeBelowMade_);
  std::unordered_map<uint64_t, uint32_t>().swap(byAddress_);
  std::unordered_multimap<PeerGuid, uint32_t, GuidHash>().swap(byGuid_);
  ranks_.clear();
}

PeerEntry* PeerTable::Find(const PeerAddress& address) {
  const auto it = byAddress_.find(Key(address));
  return it == byAddress_.end() ? nullptr : at(it->second);
}

PeerEntry* PeerTable::FindByGuid(const PeerGuid& guid) {
  PeerEntry* best = nullptr;
  const auto [first, last] = byGuid_.equal_range(guid);
  for (auto it = first; it != last; ++it) {
    PeerEntry* e = at(it->second);
    if (best == nullptr || e->index < best->index) best = e;
  }
  return best;
}

PeerEntry* PeerTable::LowestFree() {
  if (!freeBelowMade_.empty()) return at(freeBelowMade_.front());
  if (made_ >= capacity_) return nullptr;
  // made_ has reached the end of the blocks: with a capacity of 100 and 64 made, the second block
  // gets 36 entries.
  if ((made_ >> kBlockBits) == blocks_.size()) {
    // The last block holds only what the capacity leaves (a table of one holds one).
    const uint32_t base = static_cast<uint32_t>(blocks_.size()) << kBlockBits;
    const uint32_t entries = std::min(kBlockEntries, capacity_ - base);
    std::unique_ptr<PeerEntry[]> block(new (std::nothrow) PeerEntry[entries]);
    if (block == nullptr) return nullptr;
    for (uint32_t k = 0; k < entries; ++k) block[k].index = base + k;
    blocks_.push_back(std::move(block));
  }
  return &blocks_[made_ >> kBlockBits][made_ & kBlockMask];
}

void PeerTable::Enter(PeerEntry* entry) {
  // A new entry extends made_; a reused one must be the heap's front, which is what pop_heap takes
  // off.
  if (entry->index == made_) {
    ++made_;
  } else {
    std::pop_heap(freeBelowMade_.begin(), freeBelowMade_.end(), std::greater<uint32_t>());
    freeBelowMade_.pop_back();
  }
  entry->inUse = true;
  byAddress_[Key(entry->address)] = entry->index;
  byGuid_.emplace(entry->guid, entry->index);
  ranks_.insert(Key(entry->address));
}

void PeerTable::Leave(PeerEntry* entry) {
  entry->inUse = false;
  // The address must still be the one given at Enter, since it is the key here and in ranks_.
  byAddress_.erase(Key(entry->address));
  const auto [first, last] = byGuid_.equal_range(entry->guid);
  for (auto it = first; it != last; ++it) {
    // Entries may share an identifier, so only the pair with this index goes.
    if (it->second == entry->index) {
      byGuid_.erase(it);
      break;
    }
  }
  ranks_.erase(Key(entry->address));
  freeBelowMade_.push_back(entry->index);
  std::push_heap(freeBelowMade_.begin(), freeBelowMade_.end(), std::greater<uint32_t>());
}

void PeerTable::SetGuid(PeerEntry* entry, const PeerGuid& guid) {
  if (entry->inUse && !(entry->guid == guid)) {
    const auto [first, last] = byGuid_.equal_range(entry->guid);
    for (auto it = first; it != last; ++it) {
      if (it->second == entry->index) {
        byGuid_.erase(it);
        break;
      }
    }
    byGuid_.emplace(guid, entry->index);
  }
  entry->guid = guid;
}

uint32_t PeerTable::Rank(const PeerAddress& address) const {
  const uint64_t key = Key(address);
  if (ranks_.find(key) == ranks_.end()) return kNoAddressRank;
  // The ip fills the key's upper bits, so key order is AddressLess order.
  return static_cast<uint32_t>(ranks_.order_of_key(key));
}

}  // namespace strova::transport
