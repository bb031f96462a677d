/*
 * Lends reply slots to requesting threads and lets the network worker fill them. A requester calls
 * Acquire, sends its request, then calls AwaitReply and Release, while Deliver copies in a
 * matching reply and signals the event. The list lock covers the free ring and each slot's guard
 * its reply and arming; the two are not held together.
 */
#include "dvr/request_slots.h"

#include <cstring>

namespace strova::dvr {

RequestSlotTable::~RequestSlotTable() { Destroy(); }

bool RequestSlotTable::Create() {
  if (created_) return true;
  for (uint32_t i = 0; i < kRequestSlotCount; ++i) {
    RequestSlot& s = slots_[i];
    s.index = i;
    s.event = platform::CreateEventA(nullptr, true, false, nullptr);
    if (s.event == nullptr) {
      for (uint32_t j = 0; j < i; ++j) {
        platform::CloseHandle(slots_[j].event);
        slots_[j].event = nullptr;
      }
      return false;
    }
    s.replyLength = 0;
    s.armed = false;
    freeList_[i] = &s;
  }
  head_ = 0;
  count_ = kRequestSlotCount;
  // Made after the last step that can fail, so the failure path has only events to close.
  platform::InitializeCriticalSectionAndSpinCount(&listLock_, 4000);
  created_ = true;
  return true;
}

void RequestSlotTable::Destroy() {
  if (!created_) return;
  for (RequestSlot& s : slots_) {
    platform::CloseHandle(s.event);
    s.event = nullptr;
  }
  count_ = 0;
  platform::DeleteCriticalSection(&listLock_);
  created_ = false;
}

RequestSlot* RequestSlotTable::Acquire(uint8_t type, int subCode) {
  if (!created_) return nullptr;
  RequestSlot* slot = nullptr;
  {
    platform::CriticalSectionLock lock(&listLock_);
    if (count_ == 0) return nullptr;
    slot = freeList_[head_];
    head_ = (head_ + 1) % kRequestSlotCount;
    --count_;
  }
  std::lock_guard guard(slot->guard);
  // Reset before arming, or the signal of a fast reply could be erased.
  platform::ResetEvent(slot->event);
  slot->replyLength = 0;
  slot->expectedType = type;
  slot->expectedSubCode = subCode;
  slot->armed = true;
  return slot;
}

bool RequestSlotTable::AwaitReply(RequestSlot* slot, uint32_t timeoutMs, ReceivedReply* out) {
  // Waits without the guard, since Deliver needs it to store the reply and set the event.
  const bool signalled = platform::WaitForSingleObject(slot->event, timeoutMs) ==
                         platform::WAIT_OBJECT_0;
  std::lock_guard guard(slot->guard);
  if (!signalled) {
    slot->armed = false;
    return false;
  }
  std::memcpy(out->bytes, slot->reply, slot->replyLength);
  out->length = slot->replyLength;
  out->sender = slot->sender;
  return true;
}

void RequestSlotTable::Release(RequestSlot* slot) {
  {
    std::lock_guard guard(slot->guard);
    // Disarmed before it rejoins the list; afterwards another thread may already have armed it for
    // its own request.
    slot->armed = false;
  }
  platform::CriticalSectionLock lock(&listLock_);
  // The tail wraps: with head_ 30 and count_ 5 the slot goes to place 3. Each acquired slot must
  // be released once.
  freeList_[(head_ + count_) % kRequestSlotCount] = slot;
  ++count_;
}

bool RequestSlotTable::Deliver(uint32_t index, const uint8_t* message, size_t length,
                               const WireAddress& sender) {
  if (!created_ || index >= kRequestSlotCount || length == 0 || length > kReplyAreaBytes) {
    return false;
  }
  RequestSlot& slot = slots_[index];
  std::lock_guard guard(slot.guard);
  if (!slot.armed || message[0] != slot.expectedType) return false;
  // When a sub-code is expected, a one-byte message is refused before its second byte is read.
  if (slot.expectedSubCode != kAnySubCode &&
      (length < 2 || message[1] != static_cast<uint8_t>(slot.expectedSubCode))) {
    return false;
  }
  std::memcpy(slot.reply, message, length);
  slot.replyLength = static_cast<uint32_t>(length);
  slot.sender = sender;
  slot.armed = false;
  platform::SetEvent(slot.event);
  return true;
}

uint32_t RequestSlotTable::FreeCount() {
  if (!created_) return 0;
  platform::CriticalSectionLock lock(&listLock_);
  return count_;
}

}  // namespace strova::dvr
