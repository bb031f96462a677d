/*
 * Plays the DVR's side of the protocol: it registers with a rendezvous server, answers logins and
 * queries, and sends recorded frames on request. OnConnected, OnDisconnected, OnMessage and Tick
 * drive it and store the time in now_, which delays, login waits and the punching bridge read. A
 * message goes to the punching client first, then by its sender to the server handler or a
 * session's handler. Replies and fragments for sessions leave through Emit, where a configured
 * delay parks them in held_ until Tick. A session lives from OnConnected to OnDisconnected.
 */
#include "peers/dvr_core.h"

#include <algorithm>
#include <cstring>

#include "dvr/login_messages.h"
#include "dvr/query_messages.h"
#include "dvr/text_field.h"
#include "dvr/video_messages.h"
#include "dvr/wire_bytes.h"
#include "peers/name_for_log.h"
#include "peers/peer_messages.h"

namespace strova::peers {
namespace {

// The signed difference survives the wrap of the 32-bit clock: with t = 0xFFFFFFFB and now = 5 it
// is 10, so t has passed; with t = 150 and now = 100 it is -50. This holds for times less than
// 2^31 ms apart.
bool HasPassed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) >= 0; }

// How often addresses without recent failed logins are forgotten.
constexpr uint32_t kBackoffSweepMs = 60000;

// A received field may use all 32 bytes without a NUL, so the scan stops at the field's size.
std::string FieldText(const dvr::TextField& field) {
  const auto* begin = reinterpret_cast<const char*>(field.data());
  return std::string(begin, strnlen(begin, field.size()));
}

// Differences are collected over the full length instead of stopping at the first one, so for
// equal lengths the run time does not tell how many leading characters match.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string Text(const WireAddress& address) { return AddressForLog(address).data(); }

}  // namespace

DvrCore::DvrCore(const DvrConfig& config, const RecordingCatalog* catalog, PeerOutput* output)
    : config_(config),
      catalog_(catalog),
      output_(output),
      login_failures_(config.login_backoff),
      bridge_(this) {
  // At least 21 bytes leaves one data byte behind the 20-byte header, so SendFrame never divides
  // by a piece size of 0; at most 65535 keeps the length within the header's 16-bit field.
  config_.max_fragment_bytes =
      std::clamp<size_t>(config_.max_fragment_bytes, dvr::kFragmentHeaderBytes + 1, 0xFFFF);
  scratch_.reserve(std::max<size_t>(config_.max_fragment_bytes, dvr::kReplyAreaBytes) + 1);
  punch_.SetSettings(config_.punch);
  punch_.Attach(&bridge_);
}

// The body runs before the members are destroyed, so punch_ lets go of bridge_ while both still
// exist.
DvrCore::~DvrCore() { punch_.Detach(); }

void DvrCore::Log(const std::string& line) { output_->Log(line); }

// The pointer refers to an element of sessions_; adding or erasing a session can make it invalid.
DvrCore::Session* DvrCore::FindSession(const WireAddress& address) {
  for (Session& s : sessions_) {
    if (s.address == address) return &s;
  }
  return nullptr;
}

const DvrCore::Session* DvrCore::FindSession(const WireAddress& address) const {
  for (const Session& s : sessions_) {
    if (s.address == address) return &s;
  }
  return nullptr;
}

// The index of the frame to send next: after frame number 42 it is 42, because numbers start at 1.
// The result is -1 without a session, for a channel out of range or with nothing open.
int64_t DvrCore::ChannelPosition(const WireAddress& address, int channel) const {
  const Session* s = FindSession(address);
  if (s == nullptr || channel < 0 || channel >= kDvrChannels) return -1;
  const ChannelState& state = s->channels[channel];
  return state.recording == nullptr ? -1 : static_cast<int64_t>(state.next_index);
}

void DvrCore::OnConnected(const ConnectionInfo& connection, uint32_t now) {
  now_ = now;
  // Only a connection this side opened counts as the server's; an incoming one from the same
  // address becomes an ordinary session.
  if (!config_.server.IsUnset() && connection.address == config_.server && !connection.incoming) {
    server_connected_ = true;
    server_guid_ = connection.guid;
    own_address_seen_by_server_ = connection.own_address_seen;
    // A lookup-name line written as "NAME PASSWORD" would put the password here.
    Log("connected to the rendezvous server " + Text(connection.address) + "; registering as " +
        NameForLog(config_.lookup_name));
    const auto request = BuildDvrRegistration(DvrRegistration{
        dvr::MakeTextField(config_.lookup_name), dvr::MakeTextField(config_.lookup_password)});
    output_->Send(config_.server, request, Reliability::kReliableOrdered);
    punch_.OnConnected(connection.address);
    return;
  }
  // A new connection from a known address resets its session, so the login, open channels and
  // counters of the earlier one do not carry over.
  Session* session = FindSession(connection.address);
  if (session == nullptr) {
    sessions_.push_back(Session{});
    session = &sessions_.back();
  } else {
    *session = Session{};
  }
  session->address = connection.address;
  session->guid = connection.guid;
  session->own_address_seen = connection.own_address_seen;
  Log("connection from " + Text(connection.address));
  punch_.OnConnected(connection.address);
}

void DvrCore::OnDisconnected(const WireAddress& address, uint32_t now) {
  now_ = now;
  // Held messages and closes go with the connection; otherwise a later connection from the same
  // address would receive them.
  std::erase_if(held_, [&](const Held& h) { return h.to == address; });
  if (server_connected_ && address == config_.server) {
    server_connected_ = false;
    registered_ = false;
    Log("rendezvous server connection ended");
  } else if (Session* session = FindSession(address)) {
    Log("connection ended: " + Text(address));
    sessions_.erase(sessions_.begin() + (session - sessions_.data()));
  }
  punch_.OnConnectionClosed(address);
}

void DvrCore::OnMessage(const WireAddress& from, const WireGuid& guid,
                        std::span<const uint8_t> message, bool out_of_band, uint32_t now) {
  // Stored before punch_ runs, because the bridge's NowMs hands out this value.
  now_ = now;
  if (message.empty()) return;
  // Probes arrive out of band, the server's instructions over its connection; the client
  // checks both itself and tells us what it did not take.
  if (punch_.ReceiveStep(message.data(), message.size(), from, guid, out_of_band) ==
      dvr::kPunchConsumed) {
    return;
  }
  if (out_of_band) return;
  if (server_connected_ && from == config_.server) {
    HandleServerMessage(message);
    return;
  }
  if (Session* session = FindSession(from)) HandleSessionMessage(*session, message);
}

void DvrCore::HandleServerMessage(std::span<const uint8_t> message) {
  if (const auto result = ParseDvrRegistrationReply(message)) {
    registered_ = *result == kResultOk;
    Log("registration as " + NameForLog(config_.lookup_name) + ": " +
        (registered_ ? std::string("accepted") : "refused, result " + std::to_string(*result)));
    return;
  }
  if (message[0] >= dvr::kTypePunchNoticeFirst && message[0] <= dvr::kTypePunchNoticeLast) {
    Log("punch notice " + std::to_string(message[0]) + " from the server");
  }
}

void DvrCore::HandleSessionMessage(Session& session, std::span<const uint8_t> message) {
  // After CloseSession the session stays listed until OnDisconnected, and messages that still
  // arrive get no answer.
  if (session.closing) return;
  // With stop_answering_after = 3 the first three messages are handled and the fourth is dropped;
  // types that are merely logged count too.
  if (session.messages_handled >= config_.faults.stop_answering_after) return;
  ++session.messages_handled;
  switch (message[0]) {
    case dvr::kTypeLoginCommand:
      HandleLogin(session, message);
      break;
    case dvr::kTypeQueryCommand:
      HandleQuery(session, message);
      break;
    case dvr::kTypeFrameRequest:
      HandleFrameRequests(session, message);
      break;
    default:
      Log("ignored message type " + std::to_string(message[0]) + " from " + Text(session.address));
      break;
  }
}

void DvrCore::HandleLogin(Session& session, std::span<const uint8_t> message) {
  const auto command = dvr::ParseLoginCommand(message);
  if (!command) return;
  const std::string user = FieldText(command->user);
  const std::string password = FieldText(command->password);
  const auto check = [&] {
    return std::any_of(config_.users.begin(), config_.users.end(), [&](const DvrUser& u) {
      return u.name == user && SameText(u.password, password);
    });
  };
  dvr::LoginReply reply;
  reply.slot = command->slot;
  if (command->sub_code == dvr::kLoginRequest) {
    // While the address waits after failed logins, the password is not even looked at.
    const bool waiting = login_failures_.WaitLeft(session.address.ip, now_) > 0;
    // A waiting address gets the same result code as a wrong password, so the reply does not show
    // that the password went unchecked.
    const bool known = !waiting && check();
    reply.sub_code = dvr::kLoginReply;
    reply.result_code = known ? kResultOk : kResultWrongLogin;
    // A refused attempt also ends an earlier login on this connection: later queries and frame
    // requests are turned down until a login succeeds.
    session.logged_in = known;
    session.user = known ? user : std::string();
    // Refusals while waiting go unlogged: a guesser would fill the log.
    if (!waiting) {
      Log("login of user " + NameForLog(user) + " from " + Text(session.address) + ": " +
          (known ? "accepted" : "refused"));
    }
    // Refusals during the wait are not recorded, so repeated attempts do not lengthen it. Failures
    // are kept by IP address without the port, so reconnecting from another port does not start
    // the count anew.
    const uint32_t wait =
        waiting || known ? 0 : login_failures_.RecordFailure(session.address.ip, now_);
    if (wait > 0) {
      Log(std::to_string(login_failures_.FailureCount(session.address.ip)) +
          " failed logins from " + IpForLog(session.address.ip).data() +
          ": logins from there are refused for " + std::to_string(wait) + " ms");
    }
  } else {
    reply.sub_code = dvr::kLogoutReply;
    if (!session.logged_in) {
      reply.result_code = kResultNotLoggedIn;
    } else if (user != session.user || !check()) {
      reply.result_code = kResultWrongLogin;
    } else {
      // The library keeps querying after a logout until the connection ends, so the login
      // stays valid for this connection.
      reply.result_code = kResultOk;
    }
    Log("logout of user " + NameForLog(user) + " from " + Text(session.address) + ": result " +
        std::to_string(reply.result_code));
  }
  Reply(session, dvr::BuildLoginReply(reply));
}

void DvrCore::HandleQuery(Session& session, std::span<const uint8_t> message) {
  if (message.size() < 3) return;
  const uint8_t slot = message[2];
  switch (message[1]) {
    case dvr::kOpenRecordingRequest:
      HandleOpen(session, message);
      break;
    case dvr::kSeekRequest:
      HandleSeek(session, message);
      break;
    case dvr::kDayListRequest:
      if (dvr::ParseShortQueryRequest(message, dvr::kDayListRequest)) HandleDayList(session, slot);
      break;
    case dvr::kRecordingListRequest:
      HandleRecordingList(session, message);
      break;
    case dvr::kChannelCountRequest:
      if (dvr::ParseShortQueryRequest(message, dvr::kChannelCountRequest)) {
        const bool ok = session.logged_in;
        Log("channel count asked by " + Text(session.address));
        Reply(session,
              dvr::BuildChannelCountReply(dvr::ChannelCountReply{
                  slot, ok ? config_.channel_count : 0u, ok ? kResultOk : kResultNotLoggedIn}));
      }
      break;
    default:
      break;
  }
}

void DvrCore::HandleOpen(Session& session, std::span<const uint8_t> message) {
  const auto request = dvr::ParseOpenRecordingRequest(message);
  if (!request) return;
  dvr::OpenRecordingReply reply;
  reply.slot = request->slot;
  reply.channel = request->channel;
  // The checks below run in order and the first failure picks the result code; the catalog is
  // searched only for a logged-in session and a valid channel. A failed open leaves a recording
  // already open on the channel in place.
  const Recording* recording = nullptr;
  if (!session.logged_in) {
    reply.result_code = kResultNotLoggedIn;
  } else if (request->channel >= kDvrChannels) {
    reply.result_code = kResultBadChannel;
  } else if ((recording = catalog_->Find(*request)) == nullptr) {
    reply.result_code = kResultUnknownRecording;
  } else {
    reply.width = recording->width;
    reply.height = recording->height;
    reply.frame_rate = recording->frame_rate;
    reply.total_frames = recording->FrameCount();
    // Starts at index 0 with both flags cleared. The channel keeps a pointer to the catalog's
    // recording, so the catalog must leave it in place while sessions use it.
    session.channels[request->channel] = ChannelState{recording, 0, false, false};
  }
  std::array<char, playback::kRecordingNameLength + 1> name{};
  const playback::RecordingFields fields{request->recording_channel,
                                         request->disk_index,
                                         request->type_index,
                                         request->year,
                                         request->month,
                                         request->day,
                                         request->hour,
                                         request->minute,
                                         request->second};
  if (!playback::FormatRecordingName(fields, name)) std::strcpy(name.data(), "(no such name)");
  Log("open " + std::string(name.data()) + " on channel " + std::to_string(request->channel) +
      " from " + Text(session.address) + ": result " + std::to_string(reply.result_code));
  Reply(session, dvr::BuildOpenRecordingReply(reply));
}

void DvrCore::HandleSeek(Session& session, std::span<const uint8_t> message) {
  const auto request = dvr::ParseSeekRequest(message);
  if (!request || !session.logged_in || request->channel >= kDvrChannels) return;
  ChannelState& state = session.channels[request->channel];
  if (state.recording == nullptr) return;
  // The target counts frames already passed: after a seek to 100, index 100 goes out next, as
  // frame 101. A target of 500 in a recording of 300 frames becomes 300, and the next request gets
  // the end marker.
  state.next_index = std::min(request->frame_number, state.recording->FrameCount());
  state.end_logged = false;
  // The next request may still carry a number from before the seek, so SendFrame ignores that
  // number once and uses next_index.
  state.seek_pending = true;
  Log("seek on channel " + std::to_string(request->channel) + " to frame " +
      std::to_string(request->frame_number) + " from " + Text(session.address));
}

void DvrCore::HandleDayList(Session& session, uint8_t slot) {
  const std::vector<uint32_t> days =
      session.logged_in ? catalog_->DayValues(dvr::kMaxDayValues) : std::vector<uint32_t>{};
  std::array<uint8_t, dvr::kReplyAreaBytes> bytes{};
  const size_t length =
      dvr::BuildDayListReply(slot, session.logged_in ? kResultOk : kResultNotLoggedIn, days, bytes);
  Log("day list asked by " + Text(session.address) + ": " + std::to_string(days.size()) + " days");
  Reply(session, std::span<const uint8_t>(bytes.data(), length));
}

void DvrCore::HandleRecordingList(Session& session, std::span<const uint8_t> message) {
  const auto request = dvr::ParseRecordingListRequest(message);
  if (!request) return;
  const DaySelector selector{request->first_selector, request->second_selector,
                             request->third_selector};
  std::vector<const Recording*> selected;
  if (session.logged_in) selected = catalog_->Select(selector);
  const auto total = static_cast<uint32_t>(selected.size());
  Log("recording list " + std::to_string(selector.year) + "-" + std::to_string(selector.month) +
      "-" + std::to_string(selector.day) + " asked by " + Text(session.address) + ": " +
      std::to_string(total) + " recordings");
  std::array<uint8_t, dvr::kEntriesPerListBlock * dvr::kRecordingEntryBytes> entries{};
  std::array<uint8_t, dvr::kListBlockHeaderBytes + entries.size()> block{};
  // An empty list is one block 0 with no entries.
  uint16_t number = 0;
  size_t first = 0;
  do {
    // With B entries to a block, B + 1 recordings give block 0 with B entries and block 1 with
    // one; 2 * B recordings give two full blocks and no empty third. The header of each block
    // repeats the total.
    const size_t k = std::min<size_t>(dvr::kEntriesPerListBlock, selected.size() - first);
    for (size_t i = 0; i < k; ++i) {
      const auto entry = BuildRecordingEntry(selected[first + i]->Entry());
      std::memcpy(entries.data() + i * dvr::kRecordingEntryBytes, entry.data(), entry.size());
    }
    dvr::ListBlockHeader header{request->slot, session.logged_in ? kResultOk : kResultNotLoggedIn,
                                total, number, static_cast<uint16_t>(k)};
    const size_t length = dvr::BuildListBlock(
        header, std::span<const uint8_t>(entries.data(), k * dvr::kRecordingEntryBytes), block);
    Reply(session, std::span<const uint8_t>(block.data(), length));
    first += k;
    ++number;
  } while (first < selected.size());
}

void DvrCore::HandleFrameRequests(Session& session, std::span<const uint8_t> message) {
  std::array<dvr::FrameRequestRecord, dvr::kMaxFrameRequests> records{};
  size_t count = 0;
  if (!session.logged_in || !dvr::ParseFrameRequests(message, records, count)) return;
  // SendFrame may close the session through a fault option; the rest of the batch is then left
  // unserved.
  for (size_t i = 0; i < count && !session.closing; ++i) {
    if (records[i].channel < kDvrChannels &&
        session.channels[records[i].channel].recording != nullptr) {
      SendFrame(session, records[i].channel, records[i].frame_number);
    }
  }
}

void DvrCore::SendFrame(Session& session, uint8_t channel, uint64_t last_frame) {
  ChannelState& state = session.channels[channel];
  const Recording& recording = *state.recording;
  // Frame n + 1 (access unit n) follows frame n: served by the number asked for, so a client
  // may ask several frames ahead, and may ask again for one it did not get.
  if (state.seek_pending) {
    state.seek_pending = false;
  } else {
    // The minimum is taken in 64 bits before narrowing, so a huge number lands on the end instead
    // of wrapping to a small index. A request with 41 gives index 41, sent as frame 42.
    state.next_index =
        static_cast<uint32_t>(std::min<uint64_t>(last_frame, recording.FrameCount()));
  }
  dvr::FragmentHeader header;
  header.channel = channel;
  if (state.next_index == 0) {
    Log("video on channel " + std::to_string(channel) + " to " + Text(session.address));
  }
  // Later requests get the end marker again, while end_logged keeps the log to one line until a
  // seek or a new open clears it.
  if (state.next_index >= recording.FrameCount()) {
    if (!state.end_logged) {
      state.end_logged = true;
      Log("end of the recording on channel " + std::to_string(channel) + " to " +
          Text(session.address));
    }
    // The end of the recording: marker 0x8001 with frame length 0, numbered after the last.
    header.frame_number = static_cast<uint64_t>(recording.FrameCount()) + 1;
    header.frame_length = 0;
    header.frame_marker = dvr::kMarkerEndOfRecording;
    header.fragment_number = 0;
    header.fragment_length = dvr::kFragmentHeaderBytes;
    // DataLength is 0 here, so nothing is read through the null pointer.
    SendFragment(session, header, nullptr);
    return;
  }
  const uint32_t index = state.next_index++;
  const uint8_t* data = recording.FrameData(index);
  const uint32_t size = recording.FrameSize(index);
  const size_t piece = config_.max_fragment_bytes - dvr::kFragmentHeaderBytes;
  // Rounded up: with max_fragment_bytes = 1020, piece is 1000 and a frame of 2500 bytes takes
  // (2500 + 999) / 1000 = 3 fragments of 1000, 1000 and 500 bytes. A frame of 0 bytes yields no
  // fragment.
  const auto fragments = static_cast<uint32_t>((size + piece - 1) / piece);
  header.frame_number = static_cast<uint64_t>(index) + 1;  // "0 after an open" asks for 1
  header.frame_length = size;
  header.frame_marker = 0;
  const uint32_t bad_every = config_.faults.bad_fragments_every;
  // The + 1 counts the frame about to go, so bad_fragments_every = 5 puts them before the 5th and
  // the 10th frame.
  if (bad_every != 0 && (session.frames_sent + 1) % bad_every == 0) SendBadFragments(session, header);
  for (uint32_t i = 0; i < fragments; ++i) {
    // Reordering sends the last fragment first: 2, 1, 0 for three. Number and offset both come
    // from n, so a receiver can still place the data.
    const uint32_t n = config_.faults.reorder_fragments ? fragments - 1 - i : i;
    const size_t offset = static_cast<size_t>(n) * piece;
    const size_t length = std::min<size_t>(piece, size - offset);
    header.fragment_number = static_cast<uint16_t>(n);
    header.fragment_length = static_cast<uint16_t>(dvr::kFragmentHeaderBytes + length);
    SendFragment(session, header, data + offset);
  }
  ++session.frames_sent;
  if (config_.faults.close_after_frames != 0 &&
      session.frames_sent >= config_.faults.close_after_frames) {
    Log("closing the connection to " + Text(session.address) + " after " +
        std::to_string(session.frames_sent) + " frames (fault option)");
    CloseSession(session);
  }
}

void DvrCore::SendFragment(Session& session, const dvr::FragmentHeader& header,
                           const uint8_t* data) {
  // Counted before the drop test, so dropped fragments keep their place in the count: with n = 10
  // the 10th and the 20th are lost.
  ++session.fragments_sent;
  const uint32_t n = config_.faults.drop_every_nth_fragment;
  if (n != 0 && session.fragments_sent % n == 0) return;
  // The fault changes only this copy. The data below is measured by `header`, so a fragment of
  // 1020 bytes claims 1021 and still carries its 1000 data bytes.
  dvr::FragmentHeader written = header;
  if (config_.faults.wrong_length) ++written.fragment_length;
  const auto head = dvr::BuildFragmentHeader(written);
  scratch_.assign(head.begin(), head.end());
  scratch_.insert(scratch_.end(), data, data + header.DataLength());
  // scratch_ is overwritten by the next fragment, so the output must not keep this span; held_
  // takes a copy.
  Emit(session.address, scratch_);
}

// Sends malformed messages under the channel and number of the real frame that follows, to
// exercise a client's checks. They go to Emit directly, so the counting and dropping of
// SendFragment do not apply.
void DvrCore::SendBadFragments(Session& session, const dvr::FragmentHeader& frame) {
  constexpr size_t kPiece = 100;
  const std::vector<uint8_t> junk(kPiece, 0xA5);
  const auto emit = [&](dvr::FragmentHeader h, size_t data_bytes, int length_error) {
    // A negative length_error wraps in size_t and comes out right after the cut to 16 bits: 20 +
    // 100 - 3 is written as 117 while 120 bytes are sent.
    h.fragment_length = static_cast<uint16_t>(dvr::kFragmentHeaderBytes + data_bytes + length_error);
    const auto head = dvr::BuildFragmentHeader(h);
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), junk.begin(), junk.begin() + static_cast<std::ptrdiff_t>(data_bytes));
    Emit(session.address, bytes);
  };
  dvr::FragmentHeader h = frame;
  h.fragment_number = 0;
  // Shorter than a fragment header.
  {
    h.fragment_length = 12;
    const auto head = dvr::BuildFragmentHeader(h);
    Emit(session.address, std::span<const uint8_t>(head.data(), 12));
  }
  emit(h, kPiece, 7);   // the length field claims more than came
  emit(h, kPiece, -3);  // and less
  h.frame_length = dvr::kMaxFrameLength + 1;
  emit(h, kPiece, 0);
  h.frame_length = 0xFFFFFFFFu;
  emit(h, kPiece, 0);
  h.frame_length = 10;  // more data than the frame holds
  emit(h, kPiece, 0);
  // A later piece of this frame before its first.
  h = frame;
  h.fragment_number = 3;
  emit(h, kPiece, 0);
  // Far more than any fragment, with a length field that cannot say so.
  std::vector<uint8_t> huge(70000, 0x5A);
  const auto head = dvr::BuildFragmentHeader(frame);
  std::copy(head.begin(), head.end(), huge.begin());
  Emit(session.address, huge);
  Log("bad fragments before frame " + std::to_string(frame.frame_number) + " on channel " +
      std::to_string(frame.channel) + " (fault option)");
}

void DvrCore::Reply(const Session& session, std::span<const uint8_t> bytes) {
  // Two damaged copies go out ahead of the regular reply: its first 2 bytes, then the whole padded
  // to 70000 bytes.
  if (config_.faults.bad_replies) {
    Emit(session.address, bytes.first(std::min<size_t>(2, bytes.size())));
    std::vector<uint8_t> oversized(bytes.begin(), bytes.end());
    oversized.resize(70000, 0x5A);
    Emit(session.address, oversized);
  }
  if (!config_.faults.wrong_length) {
    Emit(session.address, bytes);
    return;
  }
  std::vector<uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  Emit(session.address, longer);
}

void DvrCore::Emit(const WireAddress& to, std::span<const uint8_t> bytes) {
  if (config_.faults.delay_ms == 0) {
    output_->Send(to, bytes, Reliability::kReliableOrdered);
    return;
  }
  // The delay is the same for all entries, so they come due in the order they were queued and Tick
  // needs to look only at the front. An entry without bytes stands for a close, so an empty
  // message must not be passed here while a delay is set.
  held_.push_back(Held{now_ + config_.faults.delay_ms, to, {bytes.begin(), bytes.end()}});
}

void DvrCore::CloseSession(Session& session) {
  session.closing = true;
  if (config_.faults.delay_ms == 0) {
    output_->Close(session.address);
  } else {
    // Queued behind what is already held, so frames sent before the close still go out first. The
    // session is not erased here, because callers still use the reference; OnDisconnected removes
    // it.
    held_.push_back(Held{now_ + config_.faults.delay_ms, session.address, {}});
  }
}

void DvrCore::Tick(uint32_t now) {
  now_ = now;
  if (now - last_sweep_ >= kBackoffSweepMs) {
    last_sweep_ = now;
    login_failures_.Sweep(now);
  }
  while (!held_.empty() && HasPassed(now, held_.front().due)) {
    const Held held = std::move(held_.front());
    held_.pop_front();
    if (held.bytes.empty()) {
      output_->Close(held.to);
    } else {
      output_->Send(held.to, held.bytes, Reliability::kReliableOrdered);
    }
  }
  punch_.TimerStep();
}

bool DvrCore::PunchBridge::IsConnected(const WireAddress& address) {
  if (core_->server_connected_ && address == core_->config_.server) return true;
  return core_->FindSession(address) != nullptr;
}

// An unset address means that no connection has this GUID; SendStream drops what is addressed to
// one.
WireAddress DvrCore::PunchBridge::AddressOfGuid(const WireGuid& guid) {
  if (core_->server_connected_ && guid == core_->server_guid_) return core_->config_.server;
  for (const Session& s : core_->sessions_) {
    if (s.guid == guid) return s.address;
  }
  return WireAddress{};
}

WireAddress DvrCore::PunchBridge::ExternalAddressSeenBy(const WireAddress& peer) {
  if (core_->server_connected_ && peer == core_->config_.server) {
    return core_->own_address_seen_by_server_;
  }
  const Session* s = core_->FindSession(peer);
  return s != nullptr ? s->own_address_seen : WireAddress{};
}

// Goes directly to output_, past the delay in Emit.
void DvrCore::PunchBridge::SendStream(const uint8_t* data, size_t length, const WireAddress& to) {
  if (to.IsUnset()) return;
  core_->output_->Send(to, std::span<const uint8_t>(data, length), Reliability::kReliableOrdered);
}

void DvrCore::PunchBridge::SendOffline(const WireAddress& to, uint8_t innerCode,
                                       const uint8_t* data, size_t length) {
  core_->output_->SendOffline(to, innerCode, std::span<const uint8_t>(data, length));
}

void DvrCore::PunchBridge::InjectAtHead(const uint8_t message[2], const WireAddress& sender,
                                        const WireGuid& /*guid*/) {
  // The answering side only reports: the requester opens the connection.
  core_->Log(std::string("hole punching with ") + Text(sender) +
             (message[0] == dvr::kTypePunchSucceeded ? " succeeded" : " failed"));
}

bool DvrCore::PunchBridge::IsServer(const WireAddress& address) {
  return core_->server_connected_ && address == core_->config_.server;
}

// The time given with the latest event or tick, not a clock reading, so it stands still within one
// step.
uint32_t DvrCore::PunchBridge::NowMs() { return core_->now_; }

}  // namespace strova::peers
