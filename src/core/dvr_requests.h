#pragma once
// One request to the DVR or the server and its reply, through a reply slot.
#include <cstddef>
#include <cstdint>

#include "dvr/request_slots.h"
#include "dvr/wire_types.h"

namespace strova::core {

enum class ExchangeResult {
  kNoTransport,  // the library is not running
  kNoSlot,       // all 32 slots wait for replies
  kTimedOut,     // no reply within the wait
  kReplied,
};

// Takes a slot armed for (replyType, replySubCode), writes its index at `slotOffset` of the
// request, sends the request to `to` and waits up to `timeoutMs`. The slot is returned on
// every path; on kReplied `reply` holds a private copy.
// `beforeSend` (may be null) learns the slot just before the request leaves.
ExchangeResult ExchangeWithReply(uint8_t* request, size_t length, size_t slotOffset,
                                 uint8_t replyType, int replySubCode, const dvr::WireAddress& to,
                                 uint32_t timeoutMs, dvr::ReceivedReply* reply,
                                 void (*beforeSend)(uint8_t slot) = nullptr);

bool SendToPeer(const uint8_t* data, size_t length, const dvr::WireAddress& to);
bool IsConnectedTo(const dvr::WireAddress& address);

// Waits until `done()` holds or `ms` have passed, checking every few milliseconds, so a
// wait ends as soon as its outcome is known. Returns whether `done()` held.
template <typename Done>
bool WaitFor(uint32_t ms, Done done);

}  // namespace strova::core

#include "core/monotonic_clock.h"
#include "platform/tick_clock.h"

namespace strova::core {

constexpr uint32_t kPollMs = 5;

template <typename Done>
bool WaitFor(uint32_t ms, Done done) {
  const uint32_t start = LibraryClockMilliseconds();
  while (true) {
    if (done()) return true;
    if (LibraryClockMilliseconds() - start >= ms) return false;
    platform::Sleep(kPollMs);
  }
}

}  // namespace strova::core
