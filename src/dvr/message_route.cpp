/*
 * Sorts one received message into a route by its type byte and, for some types, its sub-code,
 * length and slot. Server and peer messages have separate entry points that share the status table
 * and the slot check. Nothing is stored or delivered here: the caller acts on the route, and a
 * default one means the message is dropped.
 */
#include "dvr/message_route.h"

#include <algorithm>
#include <array>

#include "dvr/message_types.h"

namespace strova::dvr {
namespace {

// ServerStatus by type; the peer's value is the same plus 100.
struct StatusEntry {
  uint8_t type;
  int32_t status;
};

// No entry may have status 0: ServerStatusOf returns 0 for a type not listed, and both routers
// drop the message on it.
constexpr std::array<StatusEntry, 20> kServerStatus{{
    {14, 2},  {15, 5},  {16, 4},  {17, 1},  {18, 12}, {19, 7},  {20, 8},
    {21, 16}, {22, 13}, {23, 14}, {24, 18}, {25, 19}, {26, 20}, {27, 17},
    {67, 11}, {68, 10}, {69, 9},  {70, 15}, {71, 6},  {72, 3},
}};

constexpr int32_t kPeerStatusOffset = 100;

constexpr uint8_t kConnectionAccepted = 14;
constexpr uint8_t kDisconnectionNotice = 19;
constexpr uint8_t kConnectionLost = 20;

constexpr std::array<uint8_t, 22> kDeliveredNoticeSubCodes{
    1, 3, 5, 8, 10, 12, 18, 20, 22, 24, 28, 31, 34, 36, 39, 42, 45, 51, 54, 57, 63, 65};

int32_t ServerStatusOf(uint8_t type) {
  for (const StatusEntry& entry : kServerStatus) {
    if (entry.type == type) return entry.status;
  }
  return 0;
}

// A reply that names its slot at `slot_offset`: dropped when the slot does not exist or the
// message would not fit a slot's reply area.
MessageRoute SlotReply(std::span<const uint8_t> message, size_t slot_offset) {
  // The size test must come before the slot is read. 512 bytes still pass, 513 do not; slot 31 is
  // the last one accepted.
  if (message.size() <= slot_offset || message.size() > kReplyAreaBytes) return {};
  const uint8_t slot = message[slot_offset];
  if (slot >= kRequestSlotCount) return {};
  return {RouteKind::kSlotReply, 0, slot};
}

bool IsDeliveredQueryReply(uint8_t sub_code) {
  return sub_code == kOpenRecordingReply || sub_code == kDayListReply ||
         sub_code == kChannelCountReply;
}

}  // namespace

bool IsDeliveredDvrNoticeSubCode(uint8_t sub_code) {
  return std::find(kDeliveredNoticeSubCodes.begin(), kDeliveredNoticeSubCodes.end(), sub_code) !=
         kDeliveredNoticeSubCodes.end();
}

MessageRoute RouteServerMessage(std::span<const uint8_t> message) {
  if (message.empty()) return {};
  const uint8_t type = message[0];
  if (type == kTypePeerLookupReply) {
    // Only the exact length passes, so SlotReply has just the slot number left to reject.
    if (message.size() != kPeerLookupReplyBytes) return {};
    return SlotReply(message, 1);
  }
  const int32_t status = ServerStatusOf(type);
  if (status == 0) return {};
  if (type == kConnectionAccepted) return {RouteKind::kConnectionAccepted, status, 0};
  return {RouteKind::kStatus, status, 0};
}

MessageRoute RoutePeerMessage(std::span<const uint8_t> message) {
  if (message.empty()) return {};
  const uint8_t type = message[0];
  switch (type) {
    case kTypeDvrNotice:
      // Two bytes are enough to read the sub-code; a message that ends there is then dropped by
      // SlotReply, having no slot byte.
      if (message.size() < 2 || !IsDeliveredDvrNoticeSubCode(message[1])) return {};
      return SlotReply(message, 2);
    case kTypeLoginCommand:
      if (message.size() < 2 || (message[1] != kLoginReply && message[1] != kLogoutReply))
        return {};
      return SlotReply(message, 2);
    case kTypeQueryCommand:
      if (message.size() < 2) return {};
      // Kept out of SlotReply because a full block, 15 + 975 = 990 bytes, exceeds the reply area.
      // The caller learns the slot once the list is complete.
      if (message[1] == kListBlock) return {RouteKind::kListBlock, 0, 0};
      if (!IsDeliveredQueryReply(message[1])) return {};
      return SlotReply(message, 2);
    case kTypeVideoFragment:
      return {RouteKind::kVideoFragment, 0, 0};
    default:
      break;
  }
  const int32_t server_status = ServerStatusOf(type);
  if (server_status == 0) return {};
  // Type 19 has server status 7, so from a peer it gives 107 and the connection-ended route; from
  // the server it is a plain status.
  const int32_t status = server_status + kPeerStatusOffset;
  if (type == kConnectionAccepted) return {RouteKind::kConnectionAccepted, status, 0};
  if (type == kDisconnectionNotice || type == kConnectionLost) {
    return {RouteKind::kConnectionEnded, status, 0};
  }
  if (type == kTypePunchSucceeded) return {RouteKind::kPunchSucceeded, status, 0};
  return {RouteKind::kStatus, status, 0};
}

}  // namespace strova::dvr
