// The network worker fed a script of messages of any bytes from the server, the DVR peer and
// a stranger, over a connection, out of band or injected locally, between worker passes,
// clock steps and changes of login, connection and channels. The fakes behind it check what
// the worker hands on: frame records within their bounds, frame requests and mapping reports
// well formed, replies only in slots armed for them, a connect only after an injected punch
// success, every message released once.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dvr/network_worker.h"
#include "dvr/query_messages.h"
#include "dvr/server_messages.h"
#include "dvr/video_messages.h"
#include "dvr/wire_bytes.h"
#include "platform/kernel_object.h"
#include "fuzz_script.h"

namespace {

using namespace strova::dvr;

// Runs a network worker in a single thread against fakes for its link, channels, port mapping and
// punch starter. The script queues messages in the link, and a worker pass then receives and
// releases them one by one while the fakes check the calls they get. Counters kept by the link tie
// results to causes: a connect needs an earlier injected success, and a punch start needs an
// earlier lookup reply. Eight request slots are armed before the first message, and after the last
// pass their replies are compared with what each was armed for.
void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

const WireAddress kServer{Ip(10, 0, 0, 1), 5191};
const WireAddress kServerTwo{Ip(10, 0, 0, 2), 5191};
const WireAddress kDvr{Ip(192, 168, 5, 20), 9000};
const WireAddress kStranger{Ip(172, 16, 0, 9), 9000};
const WireAddress kSenders[4] = {kServer, kServerTwo, kDvr, kStranger};

// Looks at the IP alone, so the port plays no part in what these checks regard as a server.
bool IsServerIp(uint32_t ip) { return ip == kServer.ip || ip == kServerTwo.ip; }

using strova::fuzzing::Script;

uint32_t g_now = 0;
uint32_t Now() { return g_now; }
// Returns at once, so pauses inside the worker cost no time and do not move the clock either.
void Sleep(uint32_t) {}

struct Queued {
  std::vector<uint8_t> bytes;
  WireAddress sender;
  MessageOrigin origin;
};

// Lends out one message at a time: Receive hands over pointers into current_, and they stay valid
// until Release. The holding flag enforces strict alternation of the two calls.
class CheckingLink : public WorkerLink {
 public:
  explicit CheckingLink(ConnectionState* state) : state_(state) {}

  // Counts causes when they are queued, not when they are handled. The counters are therefore
  // upper limits, and connects or punch starts may stay below them.
  void Queue(Queued message) {
    if (message.origin == MessageOrigin::kLocal && !message.bytes.empty() &&
        message.bytes[0] == kTypePunchSucceeded) {
      ++injectedSuccesses;
    }
    if (message.origin == MessageOrigin::kConnection && IsServerIp(message.sender.ip) &&
        message.bytes.size() == kPeerLookupReplyBytes && message.bytes[0] == kTypePeerLookupReply) {
      ++lookupReplies;
    }
    inbox_.push_back(std::move(message));
  }
  size_t queued() const { return inbox_.size() - next_; }

  // No waiting: a wait for a message ends at once.
  bool Receive(ReceivedMessage* message, uint32_t) override {
    Check(!holding_);
    // The read position moves forward without erasing, and the list is emptied only once it is
    // used up.
    if (next_ == inbox_.size()) {
      inbox_.clear();
      next_ = 0;
      return false;
    }
    // Moved out of the list, so the lent pointers do not depend on what happens to the list later.
    current_ = std::move(inbox_[next_++]);
    holding_ = true;
    message->data = current_.bytes.data();
    message->length = current_.bytes.size();
    message->sender = current_.sender;
    message->origin = current_.origin;
    return true;
  }

  void Wake() override {}

  void Release() override {
    Check(holding_);
    holding_ = false;
    // Notes the peer address as it stands once a message has been handled. The check at the end of
    // the run accepts replies from any address in this list, because the peer may change on the
    // way.
    const WireAddress peer = state_->peerAddress.Load();
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
    // Overwrites the bytes, so a consumer that kept the pointer instead of a copy would see 0xEE
    // and fail the later checks on type and contents.
    std::fill(current_.bytes.begin(), current_.bytes.end(), uint8_t{0xEE});
  }

  bool Send(const uint8_t* data, size_t length, const WireAddress& to) override {
    Check(data != nullptr && length > 0);
    if (data[0] == kTypeFrameRequest) {
      // Only to the logged-in peer, whole records, one batch of at most 32.
      Check(to == state_->peerAddress.Load() && state_->loggedIn.load() != 0);
      // A length that is a whole number of records, at most 32, lets the loop step from record to
      // record and find the type byte at each start.
      Check(length % kFrameRequestRecordBytes == 0 && length <= 32 * kFrameRequestRecordBytes);
      for (size_t i = 0; i < length; i += kFrameRequestRecordBytes) {
        Check(data[i] == kTypeFrameRequest);
      }
    } else {
      // Anything that is not a frame request must be a mapping report; these two are all the
      // worker may send through this link.
      Check(data[0] == kTypePortMappingReport && length == kPortMappingReportBytes);
      Check(IsServerIp(to.ip));
      Check(data[1] == 0x01 || data[1] == 0x11);
    }
    return true;
  }
  bool ConnectToPeer(const WireAddress&) override {
    ++connects;
    // Each connect needs an injected success of its own, so a single success cannot lead to two
    // connects.
    Check(connects <= injectedSuccesses);
    return true;
  }
  void CloseConnection(const WireAddress&) override {}
  bool IsConnected(const WireAddress& address) override {
    return connected && address == state_->peerAddress.Load();
  }
  void SetTimeout(uint32_t ms, const WireAddress&) override { Check(ms == 30000); }
  // The mapping fake relies on these values: the last part, 37, must reappear in the description
  // "dvrclient37", and port 4000 as the internal port.
  WireAddress LocalAddress() override { return WireAddress{Ip(192, 168, 1, 37), 4000}; }
  WireAddress ExternalAddressSeenBy(const WireAddress& peer) override {
    Check(IsServerIp(peer.ip));
    return WireAddress{Ip(203, 0, 113, 5), externalPort};
  }

  bool connected = false;
  uint16_t externalPort = 41234;
  int connects = 0;
  int injectedSuccesses = 0;
  int lookupReplies = 0;
  std::vector<WireAddress> peers{kDvr};  // every address that was the peer after a message

 private:
  ConnectionState* state_;
  std::vector<Queued> inbox_;
  size_t next_ = 0;
  Queued current_;
  bool holding_ = false;
};

class CheckingChannels : public ChannelSink {
 public:
  bool WantsFrame(int position, uint8_t* channel, uint64_t* frameNumber) override {
    Check(position >= 0 && position < 32);
    // The shift binds tighter than the &, so this tests one bit of the mask. Mask 0x05 wants
    // positions 0 and 2, with frame numbers 0 and 6.
    if (position >= 8 || (wantMask >> position & 1) == 0) return false;
    *channel = static_cast<uint8_t>(position);
    *frameNumber = static_cast<uint64_t>(position) * 3;
    return true;
  }
  bool DeliverFrame(uint8_t channel, uint64_t frameNumber, FrameKind kind, const uint8_t* record,
                    size_t recordLength) override {
    Check(recordLength >= kFragmentHeaderBytes && recordLength <= kFrameRecordBytes);
    // The record begins with its fragment header: type in byte 0, channel in byte 3, frame number
    // from byte 4 and frame length from byte 12.
    Check(record[0] == kTypeVideoFragment && record[3] == channel);
    Check(GetU64(record + 4) == frameNumber);
    const uint32_t frameLength = GetU32(record + 12);
    // Header and frame must fill the record exactly, so a frame that is missing its tail or
    // carries extra bytes aborts.
    Check(recordLength == kFragmentHeaderBytes + frameLength);
    if (kind == FrameKind::kEndOfRecording) Check(frameLength == 0);
    // The record is read whole, as the channel's copy would.
    uint32_t sum = 0;
    for (size_t i = 0; i < recordLength; ++i) sum += record[i];
    // Adding the sum to a member gives the reads above a use, so the loop has an effect outside
    // this call.
    checksum += sum;
    // Refuses channels from 8 up, so the worker also meets a sink that does not take the frame.
    return channel < 8;
  }
  uint8_t wantMask = 0;
  uint32_t checksum = 0;
};

class CheckingMapping : public PortMapping {
 public:
  CheckingMapping(bool gateway, bool addWorks) : gateway_(gateway), addWorks_(addWorks) {}
  bool Discover() override { return gateway_; }
  bool AddUdpMapping(const std::string& description, const std::string& internalClient, uint16_t,
                     uint16_t internalPort) override {
    Check(description == "dvrclient37" && internalClient == "192.168.1.37");
    Check(internalPort == 4000);
    return addWorks_;
  }
  bool DeleteMapping(uint16_t) override { return true; }

 private:
  bool gateway_;
  bool addWorks_;
};

class CheckingRouter : public PortMappingFactory {
 public:
  std::unique_ptr<PortMapping> Create() override {
    // The two flags are copied into the new mapping, so they must be set before the worker asks
    // for one.
    return std::make_unique<CheckingMapping>(gateway, addWorks);
  }
  bool gateway = false;
  bool addWorks = false;
};

class CountingPunch : public PunchStarter {
 public:
  explicit CountingPunch(const CheckingLink* link) : link_(link) {}
  bool StartPunching(const WireGuid&, const WireAddress& server) override {
    ++starts;
    // A start must name a server address and be covered by a lookup reply of full length that a
    // server sent over a connection.
    Check(IsServerIp(server.ip) && starts <= link_->lookupReplies);
    return true;
  }
  int starts = 0;

 private:
  const CheckingLink* link_;
};

// The slots that requests would have taken: index i waits for kArmed[i].
struct Armed {
  uint8_t type;
  int subCode;
};
// The order matters: the entry's place is also its slot number, which the main function verifies
// when it acquires the slots.
constexpr Armed kArmed[] = {
    {kTypeLoginCommand, kLoginReply},         {kTypeLoginCommand, kLogoutReply},
    {kTypeQueryCommand, kOpenRecordingReply}, {kTypeQueryCommand, kDayListReply},
    {kTypeQueryCommand, kChannelCountReply},  {kTypeDvrNotice, kAnySubCode},
    {kTypePeerLookupReply, kAnySubCode},      {kTypeQueryCommand, kListBlock},
};
// The place of the list block entry in kArmed; the two must change together.
constexpr uint8_t kListSlot = 7;

std::vector<uint8_t>& RecordingListBuffer() {
  static std::vector<uint8_t> buffer(kRecordingListBufferBytes);
  return buffer;
}

std::vector<uint8_t> BuiltFragment(Script& script) {
  const uint8_t shape = script.Byte();
  FragmentHeader header;
  header.channel = shape & 3;
  header.frame_number = (shape >> 2) & 3;
  header.frame_marker = (shape & 0x10)   ? kMarkerEndOfRecording
                        : (shape & 0x20) ? kMarkerCountedNotShown
                                         : 0;
  const uint16_t units = script.U16();
  // Large frames range from 64 bytes under the longest allowed length to 63 over it, so both sides
  // of the limit are reached.
  header.frame_length = (shape & 0x40) ? kMaxFrameLength - 64 + (units & 127) : units & 0x3ff;
  header.fragment_number = script.Byte() & 7;
  const size_t dataLength = (shape & 0x80) ? 60000 + script.Byte() : script.Byte() * 4u;
  header.fragment_length = static_cast<uint16_t>(kFragmentHeaderBytes + dataLength);
  const uint8_t lengthError = script.Byte();
  // Falsifies the length in the header while the fragment keeps its real size. Draws of 250 to 255
  // give errors of -2 to +3, with 252 giving none.
  if (lengthError >= 250) header.fragment_length += lengthError - 252;
  const auto start = BuildFragmentHeader(header);
  std::vector<uint8_t> fragment(start.begin(), start.end());
  fragment.resize(kFragmentHeaderBytes + dataLength, shape);
  return fragment;
}

std::vector<uint8_t> BuiltReply(Script& script) {
  static constexpr uint8_t kTypes[] = {kTypeDvrNotice, kTypeLoginCommand, kTypeQueryCommand,
                                       kTypePeerLookupReply};
  const uint8_t type = kTypes[script.Byte() & 3];
  const uint8_t subCode = script.Byte();
  // Slots 0 to 39 go well beyond the eight armed ones, so replies to slots nobody waits for occur
  // often.
  const uint8_t slot = script.Byte() % 40;
  size_t length = script.U16() % 600;
  // A random length would rarely match the one fixed size of a lookup reply, so odd sub codes
  // force it.
  if (type == kTypePeerLookupReply && (subCode & 1)) length = kPeerLookupReplyBytes;
  std::vector<uint8_t> m(length, subCode);
  if (length > 0) m[0] = type;
  // Lookup replies have no sub code, so their slot moves up to byte 1. The length tests below keep
  // the writes inside short messages.
  const size_t slotOffset = type == kTypePeerLookupReply ? 1 : 2;
  if (type != kTypePeerLookupReply && length > 1) m[1] = subCode & 0x3f;
  if (length > slotOffset) m[slotOffset] = slot;
  if (type == kTypePeerLookupReply && length > 37) m[34] = subCode & 2;  // online flag
  return m;
}

std::vector<uint8_t> BuiltListBlock(Script& script) {
  ListBlockHeader header;
  // Half the blocks name the slot the list was begun for; the rest are spread over all eight.
  header.slot = (script.Byte() & 1) ? kListSlot : script.Byte() % 8;
  header.total_entries = script.U16();
  header.block_number = script.U16();
  const uint32_t count = script.Byte() % 80;
  std::vector<uint8_t> entries(count * kRecordingEntryBytes, static_cast<uint8_t>(count));
  std::vector<uint8_t> out(kListBlockHeaderBytes + entries.size());
  BuildListBlock(header, entries, out);
  const uint8_t cut = script.Byte();
  // Six of 256 draws remove the last byte, so the block is shorter than its entries need.
  if (cut >= 250 && !out.empty()) out.resize(out.size() - 1);
  return out;
}

Queued Message(Script& script, uint8_t op) {
  Queued q;
  q.sender = kSenders[(op >> 3) & 3];
  // Operations with both top bits set never get here, so the shifted value is 0 to 5 and each of
  // the three origins comes from two of them.
  q.origin = static_cast<MessageOrigin>(((op >> 5) & 7) % 3);
  switch (op & 7) {
    case 1:
    case 6: {
      // At least one byte is assigned, which makes the write to the first byte valid.
      q.bytes.assign(1 + script.Byte() % 12, 0x5A);
      q.bytes[0] = script.Byte();
      break;
    }
    case 2:
    case 5:
      q.bytes = BuiltReply(script);
      break;
    case 3:
      q.bytes = BuiltFragment(script);
      break;
    case 4:
      q.bytes = BuiltListBlock(script);
      break;
    default:
      q.bytes = script.Take(script.U16() % 1100);
      break;
  }
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  // Zero is less than 65,536 ms away, so one or two clock steps can carry the time across the
  // wrap.
  g_now = 0xFFFF0000u + script.Byte();  // near the wrap of the millisecond clock

  ConnectionState state;
  CheckingLink link(&state);
  RequestSlotTable slots;
  // Without slots there is nothing to test, so a failure to create them ends the run quietly and
  // is not reported as a crash.
  if (!slots.Create()) return 0;
  RecordingListCollector list(RecordingListBuffer());
  CheckingChannels channels;
  CheckingRouter router;
  CountingPunch punch(&link);

  const uint8_t flags = script.Byte();
  state.loggedIn.store(flags & 1);
  link.connected = (flags & 2) != 0;
  router.gateway = (flags & 4) != 0;
  router.addWorks = (flags & 8) != 0;
  channels.wantMask = script.Byte();
  // Gives counts from -2 to 37, so negative ones and ones above 32 occur; WantsFrame aborts if the
  // worker then asks for a position outside 0 to 31.
  state.channelCount.store(static_cast<int32_t>(script.Byte() % 40) - 2);
  state.peerAddress.Store(kDvr);

  RequestSlot* armed[std::size(kArmed)];
  for (size_t i = 0; i < std::size(kArmed); ++i) {
    armed[i] = slots.Acquire(kArmed[i].type, kArmed[i].subCode);
    // Later steps address slots by number, so the table must hand them out in the order of kArmed.
    Check(armed[i] != nullptr && armed[i]->index == i);
  }
  if (flags & 16) list.Begin(kListSlot);

  NetworkWorkerParts parts;
  parts.state = &state;
  parts.link = &link;
  parts.slots = &slots;
  parts.recordingList = &list;
  parts.channels = &channels;
  // Without the flag the worker gets no port mapping at all and must cope with the null pointer.
  parts.portMapping = (flags & 32) ? &router : nullptr;
  parts.punch = &punch;
  parts.serverIps = {kServer.ip, kServerTwo.ip};
  parts.nowMs = &Now;
  parts.sleepMs = &Sleep;
  NetworkWorker worker(parts);

  auto pass = [&] {
    worker.RunPass();
    // A pass must empty the queue unless a stop was asked for; in that case messages may remain
    // for the next pass.
    Check(link.queued() == 0 || state.stop.load() != 0);
    Check(worker.assembler().credit() >= 0 && worker.assembler().credit() <= 32);
  };

  int ops = 0;
  while (!script.done() && ops++ < 256) {
    const uint8_t op = script.Byte();
    if ((op & 0xC0) != 0xC0) {
      link.Queue(Message(script, op));
      // Forces a pass at 16 waiting messages, so the queue stays short however many the script
      // adds in a row.
      if (link.queued() >= 16) pass();
      continue;
    }
    switch ((op >> 3) & 7) {
      case 0:
      case 1:
        pass();
        break;
      case 2:
        // Bits 3 to 5 chose this case, so the low three are free to scale the step: the longest is
        // 65535 * 8 = 524,280 ms.
        g_now += static_cast<uint32_t>(script.U16()) * (1u + (op & 7));
        break;
      case 3:
        state.loggedIn.store(state.loggedIn.load() ^ 1);
        break;
      case 4:
        link.connected = !link.connected;
        break;
      case 5:
        channels.wantMask = script.Byte();
        state.channelCount.store(static_cast<int32_t>(script.Byte() % 40) - 2);
        break;
      case 6:
        link.externalPort = script.U16();
        break;
      default:
        // The host stops the library: the pass ends, what is left stays queued.
        state.stop.store(1);
        pass();
        // Cleared again so that later passes can take up the messages left behind.
        state.stop.store(0);
        break;
    }
  }
  // Handles what is still queued, so that the slots are judged after the last message.
  pass();

  // Replies reached only slots waiting for them, and whole.
  for (size_t i = 0; i < std::size(kArmed); ++i) {
    RequestSlot* slot = armed[i];
    // A timeout of zero only asks whether the event is set. Slots without a reply are skipped,
    // since the script need not have answered them.
    if (strova::platform::WaitForSingleObject(slot->event, 0) != strova::platform::WAIT_OBJECT_0) {
      continue;
    }
    Check(slot->replyLength > 0 && slot->replyLength <= kReplyAreaBytes);
    Check(slot->reply[0] == kArmed[i].type);
    // Slots armed for any sub code have nothing to compare, so just the type is checked for them.
    if (kArmed[i].subCode != kAnySubCode) Check(slot->reply[1] == kArmed[i].subCode);
    if (slot->reply[0] == kTypePeerLookupReply) {
      Check(slot->replyLength == kPeerLookupReplyBytes && IsServerIp(slot->sender.ip));
    } else {
      // From an address that was the peer when its message was handled.
      Check(std::find(link.peers.begin(), link.peers.end(), slot->sender) != link.peers.end());
    }
  }
  // Gives back all slots, answered or not, while the table still exists.
  for (RequestSlot* slot : armed) slots.Release(slot);
  return 0;
}
