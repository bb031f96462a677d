// Every message parser on any bytes. A parsed message rebuilt from its fields must parse to
// the same fields, and where the parser reads every byte, give the same bytes back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "dvr/login_messages.h"
#include "dvr/message_route.h"
#include "dvr/punch_messages.h"
#include "dvr/query_messages.h"
#include "dvr/server_messages.h"
#include "dvr/text_field.h"
#include "dvr/video_messages.h"

namespace strova::dvr {
namespace {

// Runs one input through seven groups of checks that share nothing but a read-only view of its
// bytes. Within a group the message goes to one parser after another, and a refusal merely skips
// the checks that belong to that parser. Where a message is accepted, it is usually built again
// from the parsed fields and compared, either byte by byte or through a second parse. A broken
// rule ends in abort, which the fuzzer records as a crash for that input. The text group instead
// runs two field makers on the same text and holds them to one result.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Both lengths are tested before memcmp, so a builder that returns too few bytes gives false and
// not a read past its end. Bytes beyond the given length are not compared.
template <typename Bytes>
bool SamePrefix(const Bytes& built, std::span<const uint8_t> message, size_t length) {
  return built.size() >= length && message.size() >= length &&
         std::memcmp(built.data(), message.data(), length) == 0;
}

void Server(std::span<const uint8_t> m) {
  if (auto request = ParsePeerLookupRequest(m)) {
    // Passing the whole message length also forbids a tail: if the parser took a message longer
    // than the rebuilt one, the size test in SamePrefix would fail.
    Check(SamePrefix(BuildPeerLookupRequest(*request), m, m.size()));
  }
  if (auto reply = ParsePeerLookupReply(m)) {
    auto again = ParsePeerLookupReply(BuildPeerLookupReply(*reply));
    // Fields are compared here, not bytes, so message bytes that no field holds may differ.
    // Testing the second result first keeps the comparisons from reading an empty one.
    Check(again && again->slot == reply->slot && again->online == reply->online &&
          again->result_code == reply->result_code && again->dvr_guid == reply->dvr_guid &&
          again->public_ip == reply->public_ip && again->addresses == reply->addresses);
  }
  if (auto report = ParsePortMappingReport(m)) {
    auto again = ParsePortMappingReport(BuildPortMappingReport(*report));
    Check(again && again->mapping_added == report->mapping_added &&
          again->external_port == report->external_port);
  }
}

void Login(std::span<const uint8_t> m) {
  if (auto command = ParseLoginCommand(m))
    Check(SamePrefix(BuildLoginCommand(*command), m, m.size()));
  if (auto reply = ParseLoginReply(m)) {
    auto again = ParseLoginReply(BuildLoginReply(*reply));
    Check(again && again->sub_code == reply->sub_code && again->slot == reply->slot &&
          again->result_code == reply->result_code);
  }
}

void Queries(std::span<const uint8_t> m) {
  if (auto request = ParseOpenRecordingRequest(m)) {
    Check(SamePrefix(BuildOpenRecordingRequest(*request), m, m.size()));
  }
  if (auto reply = ParseOpenRecordingReply(m)) {
    auto again = ParseOpenRecordingReply(BuildOpenRecordingReply(*reply));
    // The frame rate is compared by its bits, because a NaN taken from the message is unequal to
    // itself under == and would abort on a correct round trip.
    Check(again && again->channel == reply->channel && again->width == reply->width &&
          again->height == reply->height && again->total_frames == reply->total_frames &&
          again->result_code == reply->result_code &&
          std::memcmp(&again->frame_rate, &reply->frame_rate, sizeof(double)) == 0);
  }
  if (auto seek = ParseSeekRequest(m)) {
    auto again = ParseSeekRequest(BuildSeekRequest(*seek));
    Check(again && again->channel == seek->channel && again->frame_number == seek->frame_number);
  }
  for (uint8_t sub : {kDayListRequest, kChannelCountRequest}) {
    if (auto slot = ParseShortQueryRequest(m, sub)) {
      Check(m.size() == 3 && m[1] == sub && *slot == m[2]);
    }
  }
  if (auto days = ParseDayListReply(m)) {
    // Bounds the count before the loop below relies on it. The size is 11 bytes plus 4 for a day,
    // so three days make a message of exactly 23 bytes.
    Check(days->day_count <= kMaxDayValues && m.size() == 11 + 4 * size_t{days->day_count});
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < days->day_count; ++i) values.push_back(days->DayValue(i));
    // The target has the size of a reply area, not of the message, so the length must come from
    // the builder itself and can be held against the message.
    std::vector<uint8_t> built(kReplyAreaBytes);
    const size_t length = BuildDayListReply(days->slot, days->result_code, values, built);
    Check(length == m.size() && SamePrefix(built, m, length));
  }
  if (auto list = ParseRecordingListRequest(m)) {
    Check(SamePrefix(BuildRecordingListRequest(*list), m, m.size()));
  }
  if (auto block = ParseListBlock(m)) {
    // Fifteen header bytes and 13 for an entry: two entries make 41 bytes. The target below has
    // just that size, so the builder must manage without spare room.
    Check(m.size() == 15 + 13 * size_t{block->header.entry_count});
    std::vector<uint8_t> built(m.size());
    Check(BuildListBlock(block->header, block->entries, built) == m.size() &&
          SamePrefix(built, m, m.size()));
  }
  if (auto completion = ParseListCompletion(m)) Check(m.size() == 15);
  if (auto count = ParseChannelCountReply(m)) {
    Check(SamePrefix(BuildChannelCountReply(*count), m, m.size()));
  }
}

void Video(std::span<const uint8_t> m) {
  FrameRequestRecord records[kMaxFrameRequests];
  size_t count = 0;
  if (ParseFrameRequests(m, records, count)) {
    std::vector<uint8_t> built(m.size());
    // The parser fills the front of the fixed array and sets the count, so the span covers the
    // filled records and leaves the uninitialised rest alone.
    Check(BuildFrameRequests(std::span(records, count), built) == m.size() &&
          SamePrefix(built, m, m.size()));
  }
  if (auto header = ParseFragmentHeader(m)) {
    // The fragment length counts the 20 header bytes too: a message of 120 bytes must report 100
    // bytes of data. The next check stops at the header, since the parsed header does not carry
    // the data.
    Check(header->fragment_length == m.size() && header->DataLength() == m.size() - 20);
    Check(SamePrefix(BuildFragmentHeader(*header), m, kFragmentHeaderBytes));
  }
}

void Punch(std::span<const uint8_t> m) {
  if (auto guid = ParsePunchRequest(m))
    Check(SamePrefix(BuildPunchRequest(*guid), m, kPunchRequestBytes));
  if (auto query = ParsePortQuery(m)) Check(SamePrefix(BuildPortQuery(*query), m, kPortQueryBytes));
  if (auto answer = ParsePortQueryAnswer(m)) {
    Check(SamePrefix(BuildPortQueryAnswer(*answer), m, kPortQueryAnswerBytes));
  }
  if (auto schedule = ParsePunchSchedule(m)) {
    Check(IsPunchSchedule(m));
    std::array<uint8_t, kPunchScheduleBytes> built{};
    const size_t length = BuildPunchSchedule(*schedule, built);
    // The comparison stops before the flag byte. The flag's presence is checked through the built
    // length, which must follow from whether the message was long enough to hold it.
    Check(SamePrefix(built, m, kPunchScheduleBytesNoFlag));
    Check(length ==
          (m.size() >= kPunchScheduleBytes ? kPunchScheduleBytes : kPunchScheduleBytesNoFlag));
  }
  if (auto notice = ParsePunchNotice(m)) {
    std::array<uint8_t, kPunchNoticeWithAttemptBytes> built{};
    const size_t length = BuildPunchNotice(*notice, built);
    // A length of zero would make the prefix comparison succeed on nothing, so it is refused
    // first.
    Check(length > 0 && SamePrefix(built, m, length));
  }
  if (auto probe = ParsePunchProbe(m)) {
    auto built = BuildPunchProbe(*probe);
    Check(built && SamePrefix(built->bytes, m, built->length));
  }
  if (auto offer = ParseRelayOffer(m)) {
    Check(m.size() == kRelayOfferBytes && SamePrefix(BuildRelayOffer(*offer), m, kRelayOfferBytes));
  }
  if (auto result = ParsePunchResult(m)) {
    auto built = BuildPunchResult(*result);
    // The second byte counts as a yes or no: a message with 5 there may come back with 1, but not
    // with 0.
    Check(built[0] == m[0] && (built[1] != 0) == (m[1] != 0));
  }
}

void Routes(std::span<const uint8_t> m) {
  const MessageRoute peer = RoutePeerMessage(m);
  if (peer.kind == RouteKind::kSlotReply) {
    // Peer replies carry the slot in byte 2 and may have any length up to the reply area. Server
    // replies, below, carry it in byte 1 and have one fixed length.
    Check(peer.slot < kRequestSlotCount && m.size() <= kReplyAreaBytes && m[2] == peer.slot);
  }
  const MessageRoute server = RouteServerMessage(m);
  if (server.kind == RouteKind::kSlotReply) {
    Check(server.slot < kRequestSlotCount && m.size() == kPeerLookupReplyBytes &&
          m[1] == server.slot);
  }
}

void TextFields(std::span<const uint8_t> m) {
  const std::string_view text(reinterpret_cast<const char*>(m.data()), m.size());
  const TextField field = MakeTextField(text);
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  // At most 31 characters may stand before the first zero, so a terminator must exist inside the
  // field. The next check wants zeros from there to the end, so no stale bytes go out with the
  // text.
  Check(end != field.end() && end - field.begin() <= 31);
  Check(std::all_of(end, field.end(), [](uint8_t b) { return b == 0; }));

  // The second maker takes a C string, so its copy ends at the first zero byte. For the fields to
  // agree, the first maker must stop there too: "ab", a zero and "cd" must give "ab" both ways.
  std::vector<char> buffer(text.begin(), std::find(text.begin(), text.end(), '\0'));
  buffer.push_back('\0');
  TextField prepared;
  Check(PrepareTextField(buffer.data(), prepared) && prepared == field);
  // The call also rewrites the caller's buffer, which must end up exactly as long as the text in
  // the field.
  Check(std::strlen(buffer.data()) == static_cast<size_t>(end - field.begin()));
  // Trimmed before it was cut: no leading blank is left.
  Check(buffer[0] != ' ' && buffer[0] != '\t');
}

}  // namespace
}  // namespace strova::dvr

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the given length, so that any read past the message is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> message(bytes);
  strova::dvr::Server(message);
  strova::dvr::Login(message);
  strova::dvr::Queries(message);
  strova::dvr::Video(message);
  strova::dvr::Punch(message);
  strova::dvr::Routes(message);
  // Taking the smaller number matters because first() must not be asked for more than the span
  // holds. Eighty bytes are well over the 31 a field can keep, so cutting is still exercised.
  strova::dvr::TextFields(message.first(std::min<size_t>(size, 80)));
  return 0;
}
