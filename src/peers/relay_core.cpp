#include "peers/relay_core.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "dvr/punch_messages.h"
#include "peers/relay_port_index.h"
#include "transport/message_ids.h"
#include "transport/offline_datagram.h"

namespace strova::peers {
namespace {

// Times are milliseconds that wrap: compare by signed difference.
bool HasPassed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) >= 0; }
uint32_t Until(uint32_t now, uint32_t t) {
  const int32_t left = static_cast<int32_t>(t - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// A held probe is a few dozen bytes; anything longer is not one the punch sends.
constexpr size_t kHeldProbeBytes = 64;
constexpr uint32_t kNoOwner = 0;
// Token buckets count thousandths of a byte, so a rate in bytes per second fills them exactly
// per millisecond.
constexpr uint64_t kTokensPerByte = 1000;

// The punch probe an out-of-band datagram carries, and (when asked) its sender's identifier.
std::optional<dvr::PunchProbe> ProbeIn(std::span<const uint8_t> bytes, WireGuid* sender) {
  using transport::kOfflineMessageHeaderBytes;
  if (bytes.size() <= kOfflineMessageHeaderBytes || bytes.size() > kHeldProbeBytes) {
    return std::nullopt;
  }
  const auto length = static_cast<uint32_t>(bytes.size());
  if (bytes[0] != transport::MSG_OFFLINE_MESSAGE ||
      transport::ClassifyDatagram(bytes.data(), length) != transport::DatagramKind::kOffline) {
    return std::nullopt;
  }
  // The probe as the punch code reads it: the inner code, then the data behind the header.
  std::array<uint8_t, kHeldProbeBytes> message{};
  message[0] = bytes[1];
  const size_t data_bytes = bytes.size() - kOfflineMessageHeaderBytes;
  std::memcpy(message.data() + 1, bytes.data() + kOfflineMessageHeaderBytes, data_bytes);
  const auto probe = dvr::ParsePunchProbe(std::span<const uint8_t>(message.data(), data_bytes + 1));
  if (probe && sender != nullptr) {
    const transport::PeerGuid guid = transport::GuidAt(bytes.data(), length, 2);
    std::copy(std::begin(guid.words), std::end(guid.words), sender->words.begin());
  }
  return probe;
}

bool IsProbeOf(std::span<const uint8_t> bytes, uint32_t attempt, const WireGuid& sender) {
  WireGuid guid;
  const auto probe = ProbeIn(bytes, &guid);
  return probe && probe->attempt_number == attempt && guid == sender;
}

enum class EndReason { kUnlearned, kUnused, kIdle, kLifetime };

const char* ReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::kUnlearned:
      return "a side never probed";
    case EndReason::kUnused:
      return "nothing but probes passed";
    case EndReason::kIdle:
      return "idle";
    case EndReason::kLifetime:
      return "lifetime over";
  }
  return "";
}

}  // namespace

struct RelayCore::State {
  struct Side {
    RelaySide who;
    uint32_t port_index = 0;  // of the relay port this side sends to
    bool learned = false;
    WireAddress address;  // once learned
    std::array<uint8_t, kHeldProbeBytes> held{};
    size_t held_length = 0;
    // What this side may still send, in thousandths of a byte, as of `refilled_ms`.
    uint64_t tokens = 0;
    uint32_t refilled_ms = 0;
  };
  struct Pair {
    uint32_t id = 0;
    uint32_t attempt = 0;
    uint32_t opened_ms = 0;
    uint32_t hold_end_ms = 0;
    bool hold_over = false;
    uint32_t last_pass_ms = 0;  // the hold's end until something passes
    bool carries = false;
    uint64_t passed = 0;
    size_t open_position = 0;   // in open_slots
    std::array<Side, 2> sides;  // requester, target
  };

  State(const RelayLimits& l, std::span<const uint16_t> given_ports, RelayOutput* out)
      : limits(l), output(out) {
    for (const uint16_t port : given_ports) {
      if (port_index.Has(port)) continue;
      port_index.Set(port, static_cast<uint32_t>(ports.size()));
      ports.push_back(port);
    }
    port_owner.assign(ports.size(), kNoOwner);
    free_ports.resize(ports.size());
    for (uint32_t i = 0; i < ports.size(); ++i) free_ports[i] = i;
    free_count = ports.size();
    const size_t slots = std::min<size_t>(limits.max_pairs, ports.size() / 2);
    pairs.resize(slots);
    free_slots.reserve(slots);
    for (size_t i = slots; i > 0; --i) free_slots.push_back(static_cast<uint32_t>(i - 1));
    open_slots.reserve(slots);
    slot_of_id.reserve(slots);
  }

  // Freed ports go to the back, so a port rests as long as possible before its next pair
  // and late datagrams of its last pair meet no one.
  uint32_t TakePort() {
    const uint32_t index = free_ports[free_head];
    free_head = (free_head + 1) % free_ports.size();
    --free_count;
    return index;
  }
  void GivePort(uint32_t index) {
    free_ports[(free_head + free_count) % free_ports.size()] = index;
    ++free_count;
    port_owner[index] = kNoOwner;
  }

  void Refill(Side& side, uint32_t now) {
    const int32_t elapsed = static_cast<int32_t>(now - side.refilled_ms);
    if (elapsed <= 0) return;
    const uint64_t depth = uint64_t{limits.burst_bytes} * kTokensPerByte;
    side.tokens = std::min(depth, side.tokens + uint64_t(elapsed) * limits.bytes_per_second);
    side.refilled_ms = now;
  }

  void Forward(Pair& pair, int from, std::span<const uint8_t> bytes, uint32_t now) {
    Side& sender = pair.sides[from];
    const Side& receiver = pair.sides[1 - from];
    if (!receiver.learned) {
      ++counters.dropped_unpaired;
      return;
    }
    Refill(sender, now);
    const uint64_t cost = bytes.size() * kTokensPerByte;
    if (sender.tokens < cost) {
      ++counters.dropped_over_rate;
      return;
    }
    sender.tokens -= cost;
    output->SendFrom(ports[receiver.port_index], receiver.address, bytes);
    ++counters.datagrams_passed;
    counters.bytes_passed += bytes.size();
    ++pair.passed;
    pair.last_pass_ms = now;
    if (!pair.carries && !ProbeIn(bytes, nullptr)) pair.carries = true;
  }

  void EndHold(Pair& pair, uint32_t now) {
    pair.hold_over = true;
    pair.last_pass_ms = pair.hold_end_ms;
    for (int s = 0; s < 2; ++s) {
      Side& side = pair.sides[s];
      if (side.held_length == 0) continue;
      const size_t length = std::exchange(side.held_length, 0);
      Forward(pair, s, std::span<const uint8_t>(side.held.data(), length), now);
    }
  }

  void End(Pair& pair, EndReason reason) {
    const auto slot = static_cast<uint32_t>(&pair - pairs.data());
    Log("relay pair " + std::to_string(pair.id) + " (punch attempt " +
        std::to_string(pair.attempt) + ") ended: " + ReasonText(reason) + ", " +
        std::to_string(pair.passed) + " datagrams passed");
    for (const Side& side : pair.sides) GivePort(side.port_index);
    const uint32_t ip = pair.sides[0].who.ip;
    if (auto it = pairs_per_ip.find(ip); it != pairs_per_ip.end() && --it->second == 0) {
      pairs_per_ip.erase(it);
    }
    slot_of_id.erase(pair.id);
    const size_t position = pair.open_position;
    open_slots[position] = open_slots.back();
    pairs[open_slots[position]].open_position = position;
    open_slots.pop_back();
    free_slots.push_back(slot);
    ++counters.pairs_ended;
  }

  void Log(const std::string& line) { output->Log(line); }

  RelayLimits limits;
  RelayOutput* output;
  std::vector<uint16_t> ports;  // distinct, in the order given
  RelayPortIndex port_index;    // port number -> index into ports
  // Per port: 0 when free, else 1 + pair slot * 2 + side.
  std::vector<uint32_t> port_owner;
  std::vector<uint32_t> free_ports;  // a ring of port indices
  size_t free_head = 0;
  size_t free_count = 0;
  std::vector<Pair> pairs;  // slots, allocated once
  std::vector<uint32_t> free_slots;
  std::vector<uint32_t> open_slots;
  std::unordered_map<uint32_t, uint32_t> slot_of_id;
  std::unordered_map<uint32_t, uint32_t> pairs_per_ip;  // of requesters
  uint32_t next_id = 1;
  // When Tick has to look at the pairs again, unless deadlines_moved says sooner.
  uint32_t next_deadline = 0;
  bool deadlines_moved = true;
  RelayCounters counters;
};

RelayCore::RelayCore(const RelayLimits& limits, std::span<const uint16_t> ports,
                     RelayOutput* output)
    : state_(new State(limits, ports, output)) {}

RelayCore::~RelayCore() { delete state_; }

RelayOpenResult RelayCore::Open(const RelayPairRequest& request, uint32_t now,
                                RelayPairPorts* ports) {
  State& s = *state_;
  const auto refuse = [&](RelayOpenResult result, const std::string& why) {
    ++s.counters.pairs_refused;
    s.Log("relay refused punch attempt " + std::to_string(request.attempt_number) + " of " +
          IpForLog(request.requester.ip).data() + ": " + why);
    return result;
  };
  if (s.open_slots.size() >= s.limits.max_pairs) {
    return refuse(RelayOpenResult::kPairsFull,
                  std::to_string(s.open_slots.size()) + " pairs open, the most");
  }
  const auto per_ip = s.pairs_per_ip.find(request.requester.ip);
  if (per_ip != s.pairs_per_ip.end() && per_ip->second >= s.limits.max_pairs_per_ip) {
    return refuse(RelayOpenResult::kRequesterFull,
                  std::to_string(per_ip->second) + " pairs open for that address, the most");
  }
  if (s.limits.max_pairs_per_ip == 0) {
    return refuse(RelayOpenResult::kRequesterFull, "no pairs allowed per address");
  }
  if (s.free_count < 2 || s.free_slots.empty()) {
    return refuse(RelayOpenResult::kNoPorts, "every port is taken");
  }
  const uint32_t slot = s.free_slots.back();
  s.free_slots.pop_back();
  State::Pair& pair = s.pairs[slot];
  pair = State::Pair{};
  pair.id = s.next_id++;
  if (s.next_id == 0) s.next_id = 1;
  pair.attempt = request.attempt_number;
  pair.opened_ms = now;
  pair.hold_end_ms = request.start_ms + s.limits.hold_ms;
  pair.last_pass_ms = pair.hold_end_ms;
  const RelaySide* who[2] = {&request.requester, &request.target};
  for (int side = 0; side < 2; ++side) {
    State::Side& own = pair.sides[side];
    own.who = *who[side];
    own.port_index = s.TakePort();
    own.tokens = uint64_t{s.limits.burst_bytes} * kTokensPerByte;
    own.refilled_ms = now;
    s.port_owner[own.port_index] = 1 + slot * 2 + static_cast<uint32_t>(side);
  }
  pair.open_position = s.open_slots.size();
  s.open_slots.push_back(slot);
  s.slot_of_id[pair.id] = slot;
  ++s.pairs_per_ip[request.requester.ip];
  ++s.counters.pairs_opened;
  s.deadlines_moved = true;

  const RelayPairPorts opened{pair.id, s.ports[pair.sides[0].port_index],
                              s.ports[pair.sides[1].port_index]};
  if (ports != nullptr) *ports = opened;
  s.Log("relay pair " + std::to_string(pair.id) + " opened for punch attempt " +
        std::to_string(pair.attempt) + ": " + IpForLog(request.requester.ip).data() + " on port " +
        std::to_string(opened.requester_port) + ", " + IpForLog(request.target.ip).data() +
        " on port " + std::to_string(opened.target_port));
  return RelayOpenResult::kOpened;
}

void RelayCore::OnDatagram(uint16_t relay_port, const WireAddress& from,
                           std::span<const uint8_t> bytes, uint32_t now) {
  State& s = *state_;
  const int index = s.port_index.Find(relay_port);
  if (index < 0 || s.port_owner[static_cast<size_t>(index)] == kNoOwner) {
    ++s.counters.dropped_unpaired;
    return;
  }
  const uint32_t owner = s.port_owner[static_cast<size_t>(index)] - 1;
  State::Pair& pair = s.pairs[owner / 2];
  const int side_number = static_cast<int>(owner % 2);
  State::Side& side = pair.sides[side_number];
  if (!side.learned) {
    // Only the side itself can name its address: its own probe, from the IP the server saw.
    if (from.ip != side.who.ip || !IsProbeOf(bytes, pair.attempt, side.who.guid)) {
      ++s.counters.dropped_strangers;
      return;
    }
    side.learned = true;
    side.address = from;
    ++s.counters.sides_learned;
    s.deadlines_moved = true;  // the pair's idle time-out may now apply
  } else if (from != side.address) {
    ++s.counters.dropped_strangers;
    return;
  }
  if (!pair.hold_over) {
    if (!HasPassed(now, pair.hold_end_ms)) {
      if (IsProbeOf(bytes, pair.attempt, side.who.guid)) {
        std::memcpy(side.held.data(), bytes.data(), bytes.size());
        side.held_length = bytes.size();
      } else {
        ++s.counters.dropped_held;
      }
      return;
    }
    // The hold ended before Tick saw it: what was held goes first.
    s.EndHold(pair, now);
  }
  s.Forward(pair, side_number, bytes, now);
}

uint32_t RelayCore::Tick(uint32_t now, uint32_t longest_wait_ms) {
  State& s = *state_;
  // Until the next deadline nothing is due, unless a pair opened or a side was learned since
  // (the only events that can bring a deadline forward): no walk over the pairs then.
  if (!s.deadlines_moved && !HasPassed(now, s.next_deadline)) {
    return std::min(longest_wait_ms, Until(now, s.next_deadline));
  }
  uint32_t wait = longest_wait_ms;
  for (size_t i = 0; i < s.open_slots.size();) {
    State::Pair& pair = s.pairs[s.open_slots[i]];
    if (!pair.hold_over && HasPassed(now, pair.hold_end_ms)) s.EndHold(pair, now);
    const bool learned = pair.sides[0].learned && pair.sides[1].learned;
    const uint32_t lifetime_end = pair.opened_ms + s.limits.lifetime_ms;
    const uint32_t unlearned_end = pair.opened_ms + s.limits.unlearned_timeout_ms;
    const uint32_t idle_end = pair.last_pass_ms + s.limits.idle_timeout_ms;
    const uint32_t unused_end = pair.hold_end_ms + s.limits.unused_timeout_ms;
    // Idle counts only once both sides are known: until then the unlearned time-out rules.
    std::optional<EndReason> reason;
    if (HasPassed(now, lifetime_end)) {
      reason = EndReason::kLifetime;
    } else if (!learned && HasPassed(now, unlearned_end)) {
      reason = EndReason::kUnlearned;
    } else if (learned && pair.hold_over && HasPassed(now, idle_end)) {
      reason = EndReason::kIdle;
    } else if (pair.hold_over && !pair.carries && HasPassed(now, unused_end)) {
      reason = EndReason::kUnused;
    }
    if (reason) {
      s.End(pair, *reason);  // moves the last open pair to position i
      continue;
    }
    wait = std::min(wait, Until(now, lifetime_end));
    if (!learned) wait = std::min(wait, Until(now, unlearned_end));
    if (!pair.hold_over) {
      wait = std::min(wait, Until(now, pair.hold_end_ms));
    } else {
      if (learned) wait = std::min(wait, Until(now, idle_end));
      if (!pair.carries) wait = std::min(wait, Until(now, unused_end));
    }
    ++i;
  }
  s.deadlines_moved = false;
  s.next_deadline = now + wait;
  return wait;
}

size_t RelayCore::PairCount() const { return state_->open_slots.size(); }

bool RelayCore::Carries(uint32_t pair_id) const {
  const auto it = state_->slot_of_id.find(pair_id);
  return it != state_->slot_of_id.end() && state_->pairs[it->second].carries;
}

const RelayCounters& RelayCore::counters() const { return state_->counters; }

}  // namespace strova::peers
