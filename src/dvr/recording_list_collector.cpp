/*
 * Copies each accepted list block to the place its block number gives, and uses one atomic slot
 * number, -1 when idle, to decide which blocks count and who ends the request.
 */
#include "dvr/recording_list_collector.h"

#include <algorithm>
#include <cstring>

#include "dvr/message_types.h"
#include "dvr/query_messages.h"

namespace strova::dvr {

RecordingListCollector::RecordingListCollector(std::span<uint8_t> buffer) : buffer_(buffer) {}

void RecordingListCollector::Begin(uint8_t slot) {
  // Cleared before the slot is published, so the clearing cannot wipe entries the worker has just
  // stored.
  std::fill_n(buffer_.begin(), std::min<size_t>(4, buffer_.size()), uint8_t{0});
  running_slot_.store(slot, std::memory_order_release);
}

void RecordingListCollector::Cancel() { running_slot_.store(-1, std::memory_order_release); }

ListBlockResult RecordingListCollector::Feed(std::span<const uint8_t> message) {
  const std::optional<ListBlock> block = ParseListBlock(message);
  if (!block) return {};
  const ListBlockHeader& header = block->header;
  if (running_slot_.load(std::memory_order_acquire) != header.slot) return {};
  // Checked for every block, also an empty one, before it may complete the list.
  const uint64_t offset = static_cast<uint64_t>(kListBlockStride) * header.block_number;
  if (offset + block->entries.size() > buffer_.size()) return {};
  if (!block->entries.empty()) {
    std::memcpy(buffer_.data() + offset, block->entries.data(), block->entries.size());
  }
  if (!header.IsLast()) return {ListBlockOutcome::kStored, header.slot, {}};
  int expected = header.slot;
  // Fails if the request was cancelled or replaced by another slot's during the copy; the block
  // then reports no completion.
  if (!running_slot_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return {};
  return {ListBlockOutcome::kCompleted, header.slot, message.first(kListBlockHeaderBytes)};
}

}  // namespace strova::dvr
