// Login, logout and the DVR's queries: one request, one reply, through a reply slot.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/dvr_requests.h"
#include "core/library_state.h"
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
constexpr uint32_t kListWaitMs = 60'000;
constexpr size_t kDvrSlotOffset = 2;
constexpr size_t kEntryBytes = 13;

bool PeerConnected() { return core::IsConnectedTo(Library().connection.peerAddress.Load()); }

// -9 for no reply, -8 for a reply of the wrong form; false unless there was a reply.
bool Replied(ExchangeResult result) {
  if (result == ExchangeResult::kTimedOut) Library().lastError.store(-9);
  return result == ExchangeResult::kReplied;
}

void SetError(int32_t code) { Library().lastError.store(code); }

strova_u32 LoginFamily(char* user, char* password, uint8_t subCode, uint8_t replySubCode) {
  if (user == nullptr || password == nullptr) return 0;
  dvr::LoginCommand command;
  command.sub_code = subCode;
  dvr::PrepareTextField(user, command.user);
  dvr::PrepareTextField(password, command.password);
  auto request = dvr::BuildLoginCommand(command);
  dvr::ReceivedReply reply;
  if (!Replied(core::ExchangeWithReply(request.data(), request.size(), kDvrSlotOffset,
                                       dvr::kTypeLoginCommand, replySubCode,
                                       Library().connection.peerAddress.Load(), kReplyWaitMs,
                                       &reply))) {
    return 0;
  }
  const auto parsed = dvr::ParseLoginReply({reply.bytes, reply.length});
  if (!parsed || parsed->sub_code != replySubCode) {
    SetError(-8);
    return 0;
  }
  if (parsed->result_code != 0) {
    SetError(static_cast<int32_t>(parsed->result_code));
    return 0;
  }
  return 1;
}

std::mutex g_recordingListLock;  // one recording-list buffer: one list request at a time

void BeginRecordingList(uint8_t slot) { Library().recordingListCollector->Begin(slot); }

}  // namespace

extern "C" {

STROVA_API strova_u32 STROVA_CALL C_LoginDVRServer(char* user, char* password) {
  try {
    if (!Library().running || !PeerConnected()) return 0;
    const strova_u32 ok = LoginFamily(user, password, dvr::kLoginRequest, dvr::kLoginReply);
    if (ok != 0) Library().connection.loggedIn.store(1);
    return ok;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_u32 STROVA_CALL C_LogoutDVRServer(char* user, char* password) {
  try {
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
    if (!Library().running || Library().connection.loggedIn.load() == 0 || !PeerConnected()) {
      return 0;
    }
    auto request = dvr::BuildChannelCountRequest(0);
    dvr::ReceivedReply reply;
    if (!Replied(core::ExchangeWithReply(request.data(), request.size(), kDvrSlotOffset,
                                         dvr::kTypeQueryCommand, dvr::kChannelCountReply,
                                         Library().connection.peerAddress.Load(), kReplyWaitMs,
                                         &reply))) {
      return 0;
    }
    const auto parsed = dvr::ParseChannelCountReply({reply.bytes, reply.length});
    if (!parsed) {
      SetError(-8);
      return 0;
    }
    if (parsed->result_code != 0) {
      SetError(static_cast<int32_t>(parsed->result_code));
      return 0;
    }
    // A count that does not fit a positive 32-bit number means no channels.
    const int32_t count = parsed->channel_count > 0x7FFFFFFFu
                              ? 0
                              : static_cast<int32_t>(parsed->channel_count);
    Library().connection.channelCount.store(count);
    return count;
  } catch (...) {
    return 0;
  }
}

STROVA_API strova_i32 STROVA_CALL C_Strova_GetAllcapDays(strova_u32* days, strova_i32 capacity) {
  try {
    if (!Library().running || Library().connection.loggedIn.load() == 0 || !PeerConnected()) {
      return 0;
    }
    auto request = dvr::BuildDayListRequest(0);
    dvr::ReceivedReply reply;
    if (!Replied(core::ExchangeWithReply(request.data(), request.size(), kDvrSlotOffset,
                                         dvr::kTypeQueryCommand, dvr::kDayListReply,
                                         Library().connection.peerAddress.Load(), kReplyWaitMs,
                                         &reply))) {
      return 0;
    }
    const auto parsed = dvr::ParseDayListReply({reply.bytes, reply.length});
    if (!parsed) {
      SetError(-8);
      return 0;
    }
    if (parsed->result_code != 0) {
      SetError(static_cast<int32_t>(parsed->result_code));
      return 0;
    }
    const int64_t m = std::min<int64_t>(capacity, parsed->day_count);
    if (m < 1) return static_cast<strova_i32>(m);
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
    if (!Library().running || Library().connection.loggedIn.load() == 0 || !PeerConnected()) {
      return 0;
    }
    std::lock_guard serial(g_recordingListLock);
    dvr::RecordingListRequest fields;
    fields.first_selector = daySelector1;
    fields.second_selector = daySelector2;
    fields.third_selector = daySelector3;
    auto request = dvr::BuildRecordingListRequest(fields);
    dvr::ReceivedReply reply;
    const ExchangeResult result = core::ExchangeWithReply(
        request.data(), request.size(), kDvrSlotOffset, dvr::kTypeQueryCommand,
        dvr::kListBlock, Library().connection.peerAddress.Load(), kListWaitMs, &reply,
        &BeginRecordingList);
    if (result != ExchangeResult::kReplied) Library().recordingListCollector->Cancel();
    if (!Replied(result)) return 0;
    const auto header = dvr::ParseListCompletion({reply.bytes, reply.length});
    if (!header) {
      SetError(-8);
      return 0;
    }
    if (header->result_code != 0) {
      SetError(static_cast<int32_t>(header->result_code));
      return 0;
    }
    const int64_t total = std::min<int64_t>(header->total_entries,
                                            core::kRecordingListBytes / kEntryBytes);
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
