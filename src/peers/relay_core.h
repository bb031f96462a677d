#pragma once
// The relay without sockets or threads. The rendezvous server opens a pair for a punch
// attempt; the pair owns two of the relay's ports, one per side. Each side is told (in its
// punch schedule) to probe its own port. A side's address is learned from its first punch
// probe of the pair's attempt that carries its identifier and comes from the IP the server saw
// it at; from then on only datagrams from the two learned addresses pass, unchanged, from one
// side's port to the other side's address, leaving from the other side's port, so each side
// sees the other at the relay port it probed.
//
// Probes that arrive before the pair's hold time has passed are kept (the latest of each side)
// and passed on when it ends: a punch that works directly is over before the relay offers
// itself. Fed datagrams and the time in milliseconds; sends through RelayOutput.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "peers/peer_output.h"

namespace strova::peers {

struct RelayLimits {
  // Pairs at once, in all and per requesting IP (a client that asks in a loop is capped).
  uint32_t max_pairs = 256;
  uint32_t max_pairs_per_ip = 4;
  // Probes are held until the schedule's start plus this.
  uint32_t hold_ms = 1000;
  // A pair whose two sides have not both been learned by its opening plus this ends.
  uint32_t unlearned_timeout_ms = 10'000;
  // A pair that passed nothing either way for this long ends.
  uint32_t idle_timeout_ms = 30'000;
  // A pair that has passed nothing but punch probes this long after its hold ended ends: the
  // punch went direct, and the pair would only count against the requester's cap.
  uint32_t unused_timeout_ms = 10'000;
  // No pair lives longer than this.
  uint32_t lifetime_ms = 4u * 3600u * 1000u;
  // Per pair and direction: a token bucket of this rate and depth; beyond it datagrams drop.
  uint32_t bytes_per_second = 4'000'000;
  uint32_t burst_bytes = 256 * 1024;
};

struct RelaySide {
  uint32_t ip = 0;  // as the server saw it (network order, as WireAddress)
  WireGuid guid;    // the side's transport identifier, which its probes carry
};

struct RelayPairRequest {
  uint32_t attempt_number = 0;
  RelaySide requester;  // the side that asked for the punch (the library)
  RelaySide target;     // the DVR
  uint32_t start_ms = 0;  // the punch schedule's start, in the relay's clock
};

enum class RelayOpenResult : uint8_t {
  kOpened,
  kPairsFull,    // max_pairs reached
  kRequesterFull,  // max_pairs_per_ip reached for the requester's IP
  kNoPorts,      // every port is taken
};

struct RelayPairPorts {
  uint32_t pair_id = 0;
  uint16_t requester_port = 0;  // the relay port the requester probes and sends to
  uint16_t target_port = 0;     // the relay port the DVR probes and sends to
};

struct RelayCounters {
  uint64_t pairs_opened = 0;
  uint64_t pairs_refused = 0;
  uint64_t datagrams_passed = 0;
  uint64_t bytes_passed = 0;
  uint64_t dropped_strangers = 0;  // from an address that is not a learned side of the port
  uint64_t dropped_over_rate = 0;
  uint64_t dropped_unpaired = 0;   // to a port no pair owns, or to a side not yet learned
  // From a learned side before the hold ends and not a probe (of probes the latest is kept).
  uint64_t dropped_held = 0;
  uint64_t pairs_ended = 0;
  uint64_t sides_learned = 0;
};

class RelayOutput {
 public:
  virtual ~RelayOutput() = default;
  // One datagram, unchanged, from the relay port `from_port` to `to`.
  virtual void SendFrom(uint16_t from_port, const WireAddress& to,
                        std::span<const uint8_t> bytes) = 0;
  // One line for the operator.
  virtual void Log(std::string_view line) = 0;
};

class RelayCore {
 public:
  // `ports`: the relay ports the shell holds, two per pair. `output` must outlive the core.
  RelayCore(const RelayLimits& limits, std::span<const uint16_t> ports, RelayOutput* output);
  ~RelayCore();
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  RelayOpenResult Open(const RelayPairRequest& request, uint32_t now, RelayPairPorts* ports);
  // A datagram that came to `relay_port` from `from`.
  void OnDatagram(uint16_t relay_port, const WireAddress& from, std::span<const uint8_t> bytes,
                  uint32_t now);
  // Passes held probes on when their hold ends and ends pairs past their time-outs. Returns
  // the milliseconds until the next thing Tick has to do (at most `longest_wait_ms`).
  uint32_t Tick(uint32_t now, uint32_t longest_wait_ms);

  size_t PairCount() const;
  // Whether the pair has passed anything but probes (a transport connection runs through it).
  bool Carries(uint32_t pair_id) const;
  const RelayCounters& counters() const;

 private:
  struct State;
  State* state_;
};

}  // namespace strova::peers
