// Login, logout and the DVR's queries: one request, one reply, through a reply slot.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "core/api_gate.h"
#include "core/decode_wake.h"
#include "core/dvr_requests.h"
#include "core/library_state.h"
#include "core/worker_wake.h"
#include "dvr/login_messages.h"
#include "dvr/message_types.h"
#include "dvr/query_messages.h"
#include "dvr/text_field.h"
#include "strova.h"

namespace {

using namespace strova;
using core::ExchangeResult;
using core::Library;

constexpr uint32_t kReplyWaitMs = 10'000;
// A recording list comes in blocks and the wait runs until its completion, so it gets six times
// the wait of a single reply.
constexpr uint32_t kListWaitMs = 60'000;
constexpr size_t kDvrSlotOffset = 2;
// Size of one recording entry, both in the collected buffer and in the caller's array.
constexpr size_t kEntryBytes = 13;

bool PeerConnected() { return core::IsConnectedTo(Library().connection.peerAddress.Load()); }

// -9 for no reply, -8 for a reply of the wrong form; false unless there was a reply.
bool Replied(ExchangeResult result) {
  // Other failures, such as no free slot or no transport, also give false, but no error is
  // recorded for them here.
  if (result == ExchangeResult::kTimedOut) Library().lastError.store(-9);
  return result == ExchangeResult::kReplied;
}

void SetError(int32_t code) { Library().lastError.store(code); }

// The gate for the queries, not for login, which sets the flag tested here. A query turned away
// returns 0 and leaves lastError as it was.
bool QueryAllowed() {
  return Library().running && Library().connection.loggedIn.load() != 0 && PeerConnected();
}

// The request pattern: send in a fresh slot, wait, then a reply of the wrong form gives -8
// and a nonzero result code becomes the last error. `reply` holds the bytes the parsed
// value may point into.
template <typename Parse>
auto Exchange(uint8_t* request, size_t length, uint8_t type, uint8_t replySubCode,
              uint32_t waitMs, dvr::ReceivedReply& reply, Parse parse,
              void (*beforeSend)(uint8_t) = nullptr) -> decltype(parse(std::span<const uint8_t>{})) {
  if (!Replied(core::ExchangeWithReply(request, length, kDvrSlotOffset, type, replySubCode,
                                       Library().connection.peerAddress.Load(), waitMs, &reply,
                                       beforeSend))) {
    return std::nullopt;
  }
  auto parsed = parse(std::span<const uint8_t>(reply.bytes, reply.length));
  if (!parsed) {
    SetError(-8);
    return std::nullopt;
  }
  // A caller that gets a value back can therefore rely on its result code being 0 and need not
  // test it again.
  if (parsed->result_code != 0) {
    SetError(static_cast<int32_t>(parsed->result_code));
    return std::nullopt;
  }
  return parsed;
}

// Login and logout differ only in the two sub-codes. The result is 1 only for a reply that parsed,
// carries the expected sub-code and has result code 0.
strova_u32 LoginFamily(char* user, char* password, uint8_t subCode, uint8_t replySubCode) {
  if (user == nullptr || password == nullptr) return 0;
  dvr::LoginCommand command;
  command.sub_code = subCode;
  dvr::PrepareTextField(user, command.user);
  dvr::PrepareTextField(password, command.password);
  auto request = dvr::BuildLoginCommand(command);
  dvr::ReceivedReply reply;
  // A reply of the other sub-code is not this request's answer.
  const auto parsed = Exchange(request.data(), request.size(), dvr::kTypeLoginCommand,
                               replySubCode, kReplyWaitMs, reply,
                               [&](std::span<const uint8_t> m) {
                                 auto r = dvr::ParseLoginReply(m);
                                 // Emptying the result makes Exchange treat the reply as
                                 // malformed, so lastError becomes -8.
                                 if (r && r->sub_code != replySubCode) r.reset();
                                 return r;
                               });
  return parsed ? 1 : 0;
}

std::mutex g_recordingListLock;  // one recording-list buffer: one list request at a time

// Exchange passes this on as its beforeSend hook: the collector has to know the slot before the
// first block can come in.
void BeginRecordingList(uint8_t slot) { Library().recordingListCollector->Begin(slot); }

}  // namespace

extern "C" {

STROVA_API strova_u32 STROVA_CALL C_LoginDVRServer(char* user, char* password) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (!Library().running || !PeerConnected()) return 0;
    const strova_u32 ok = LoginFamily(user, password, dvr::kLoginRequest, dvr::kLoginReply);
    // Set only after an accepted reply, since QueryAllowed depends on it. A refused login leaves
    // an earlier login in force.
    if (ok != 0) Library().connection.loggedIn.store(1);
    if (ok != 0) core::WakeNetworkWorker();
    return ok;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_u32 STROVA_CALL C_LogoutDVRServer(char* user, char* password) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (!Library().running || Library().connection.loggedIn.load() == 0 || !PeerConnected()) {
      return 0;
    }
    // The login stays until the DVR's connection ends.
    return LoginFamily(user, password, dvr::kLogoutRequest, dvr::kLogoutReply);
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetTotalChannels(void) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (!QueryAllowed()) return 0;
    auto request = dvr::BuildChannelCountRequest(0);
    dvr::ReceivedReply reply;
    const auto parsed = Exchange(request.data(), request.size(), dvr::kTypeQueryCommand,
                                 dvr::kChannelCountReply, kReplyWaitMs, reply,
                                 &dvr::ParseChannelCountReply);
    if (!parsed) return 0;
    // A count that does not fit a positive 32-bit number means no channels.
    const int32_t count = parsed->channel_count > 0x7FFFFFFFu
                              ? 0
                              : static_cast<int32_t>(parsed->channel_count);
    // C_Strova_CapImageBmp turns away channel numbers at or above this count. A failed query has
    // returned earlier and keeps the previous count.
    Library().connection.channelCount.store(count);
    // Both wakes follow the store, so a woken thread finds the new count.
    core::WakeNetworkWorker();
    core::WakeDecodeThreads();
    return count;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetAllcapDays(strova_u32* days, strova_i32 capacity) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (!QueryAllowed()) return 0;
    auto request = dvr::BuildDayListRequest(0);
    // Has to outlive the copy loop below, because DayValue may read from these bytes.
    dvr::ReceivedReply reply;
    const auto parsed = Exchange(request.data(), request.size(), dvr::kTypeQueryCommand,
                                 dvr::kDayListReply, kReplyWaitMs, reply,
                                 &dvr::ParseDayListReply);
    if (!parsed) return 0;
    // Compared in 64 bits, so that a large unsigned count cannot turn negative and win as the
    // smaller value. With room for 10 and 31 days, m is 10.
    const int64_t m = std::min<int64_t>(capacity, parsed->day_count);
    // A negative capacity comes back unchanged, so -1 returns -1; an empty list returns 0 when the
    // capacity is not negative.
    if (m < 1) return static_cast<strova_i32>(m);
    // A null array gives 0 even when there are days, so it cannot be used to ask for the count.
    if (days == nullptr) return 0;
    for (int64_t i = 0; i < m; ++i) days[i] = parsed->DayValue(static_cast<uint32_t>(i));
    return static_cast<strova_i32>(m);
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetAllcaps(strova_u16 daySelector1,
                                                     strova_u8 daySelector2,
                                                     strova_u8 daySelector3, strova_u8* entries,
                                                     strova_i32 capacity) {
  try {
    core::ApiCall call;
    if (!call.entered()) return 0;
    if (!QueryAllowed()) return 0;
    // Held until the return, past the copy, since the next list request would reuse the buffer
    // being read. A second caller can be kept here for the whole list wait of the first.
    std::lock_guard serial(g_recordingListLock);
    dvr::RecordingListRequest fields;
    fields.first_selector = daySelector1;
    fields.second_selector = daySelector2;
    fields.third_selector = daySelector3;
    auto request = dvr::BuildRecordingListRequest(fields);
    dvr::ReceivedReply reply;
    // The parsed completion supplies the total; the entries themselves are read from the shared
    // buffer further down.
    const auto header = Exchange(request.data(), request.size(), dvr::kTypeQueryCommand,
                                 dvr::kListBlock, kListWaitMs, reply, &dvr::ParseListCompletion,
                                 &BeginRecordingList);
    // However it ended, later blocks of this list are not collected any more.
    Library().recordingListCollector->Cancel();
    if (!header) return 0;
    // Limits the announced total to the whole entries the buffer can hold. The division rounds
    // down: a buffer of 100 bytes would give 7 entries, or 91 bytes, and never a partial eighth.
    const int64_t total = std::min<int64_t>(header->total_entries,
                                            core::kRecordingListBytes / kEntryBytes);
    // The capacity counts entries, not bytes: a caller passing 10 must provide 130 bytes. As in
    // the day list, a negative capacity is returned unchanged.
    const int64_t m = std::min<int64_t>(capacity, total);
    if (m < 1) return static_cast<strova_i32>(m);
    if (entries == nullptr) return 0;
    std::memcpy(entries, Library().recordingList.get(), static_cast<size_t>(m) * kEntryBytes);
    return static_cast<strova_i32>(m);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
