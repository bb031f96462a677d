#pragma once
// The 32 reply slots that pair a request with its reply. A requesting thread takes a free
// slot, names its index in the request and waits on the slot's event; the network worker
// copies the reply in. A slot is armed for one reply of the expected type (and sub-code):
// the first matching delivery disarms it, so a late reply to an earlier request that used
// the slot, or a second copy, can never be read as this request's answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dvr/message_types.h"
#include "dvr/wire_types.h"
#include "platform/critical_section.h"
#include "platform/kernel_object.h"

namespace strova::dvr {

constexpr int kAnySubCode = -1;

struct RequestSlot {
  uint32_t index = 0;
  platform::HANDLE event = nullptr;  // manual reset
  uint8_t reply[kReplyAreaBytes] = {};
  uint32_t replyLength = 0;
  WireAddress sender;
  // Guards the reply area and the arming between the worker and the requester.
  std::mutex guard;
  bool armed = false;
  uint8_t expectedType = 0;
  int expectedSubCode = kAnySubCode;
};

struct ReceivedReply {
  uint8_t bytes[kReplyAreaBytes] = {};
  uint32_t length = 0;
  WireAddress sender;
};

class RequestSlotTable {
 public:
  RequestSlotTable() = default;
  ~RequestSlotTable();
  RequestSlotTable(const RequestSlotTable&) = delete;
  RequestSlotTable& operator=(const RequestSlotTable&) = delete;

  // Creates the events and fills the free list with slots 0 to 31 in order. False (and
  // nothing left behind) when an event cannot be made.
  bool Create();
  void Destroy();
  bool created() const { return created_; }

  // Requester side. Takes the first free slot, resets its event and arms it for a reply of
  // `type` (and `subCode` unless kAnySubCode). Null when every slot is in use.
  RequestSlot* Acquire(uint8_t type, int subCode);
  // Waits up to `timeoutMs` for the reply and copies it out. On time-out the slot is disarmed
  // so that a reply arriving later is dropped.
  bool AwaitReply(RequestSlot* slot, uint32_t timeoutMs, ReceivedReply* out);
  // Disarms the slot and appends it to the end of the free list.
  void Release(RequestSlot* slot);

  // Worker side. Copies the message into slot `index` when that slot is armed for it; false
  // when it is dropped (index of 32 or more, longer than the reply area, not awaited).
  bool Deliver(uint32_t index, const uint8_t* message, size_t length, const WireAddress& sender);

  uint32_t FreeCount();
  RequestSlot& slot(uint32_t index) { return slots_[index]; }

 private:
  std::array<RequestSlot, kRequestSlotCount> slots_;
  platform::CriticalSection listLock_;
  std::array<RequestSlot*, kRequestSlotCount> freeList_{};  // a ring: head_ .. head_ + count_
  uint32_t head_ = 0;
  uint32_t count_ = 0;
  bool created_ = false;
};

}  // namespace strova::dvr
