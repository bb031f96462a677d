/*
 * Sends datagrams through the library's transport and pairs one request with its reply: a slot is
 * armed, its index goes into the request, the request leaves, and the calling thread blocks until
 * the reply or the timeout.
 */
#include "core/dvr_requests.h"

#include "core/library_state.h"
#include "core/punch_sink.h"
#include "transport/net_transport.h"

namespace strova::core {

bool SendToPeer(const uint8_t* data, size_t length, const dvr::WireAddress& to) {
  transport::NetTransport* t = Library().transport;
  return t != nullptr &&
         t->Send(data, static_cast<int32_t>(length), 1, 3, 0, ToPeerAddress(to), 0);
}

bool IsConnectedTo(const dvr::WireAddress& address) {
  transport::NetTransport* t = Library().transport;
  return t != nullptr && t->IsConnected(ToPeerAddress(address), 0, 0);
}

ExchangeResult ExchangeWithReply(uint8_t* request, size_t length, size_t slotOffset,
                                 uint8_t replyType, int replySubCode, const dvr::WireAddress& to,
                                 uint32_t timeoutMs, dvr::ReceivedReply* reply,
                                 void (*beforeSend)(uint8_t slot)) {
  LibraryState& library = Library();
  if (library.transport == nullptr || !library.running) return ExchangeResult::kNoTransport;
  // Armed before the send, so that a reply that comes at once already finds its slot.
  dvr::RequestSlot* slot = library.slots.Acquire(replyType, replySubCode);
  if (slot == nullptr) return ExchangeResult::kNoSlot;
  // Changes the caller's buffer, so `slotOffset` must be below `length`. The index fits a byte, as
  // there are 32 slots.
  request[slotOffset] = static_cast<uint8_t>(slot->index);
  if (beforeSend != nullptr) beforeSend(static_cast<uint8_t>(slot->index));
  SendToPeer(request, length, to);
  const bool replied = library.slots.AwaitReply(slot, timeoutMs, reply);
  library.slots.Release(slot);
  return replied ? ExchangeResult::kReplied : ExchangeResult::kTimedOut;
}

}  // namespace strova::core
