#pragma once
// The SSDP search for a gateway, free of sockets and clocks: the caller gives the channel
// that sends and receives, the pause, and what to do with each location found.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace strova::upnp {

struct SsdpDestination {
  std::string address;  // dotted quad
  uint16_t port = 1900;
};
using SsdpDestinations = std::array<SsdpDestination, 2>;

class SsdpChannel {
 public:
  virtual ~SsdpChannel() = default;
  virtual void Send(std::string_view message, const SsdpDestination& to) = 0;
  // One queued answer, without waiting; false when none is queued.
  virtual bool Receive(std::string* answer) = 0;
};

struct SearchTiming {
  int tries = 4;           // search attempts, the two texts in turn
  uint32_t pauseMs = 150;  // after an attempt that found nothing usable
  // The pause after the last attempt is spent looking for answers this long, in steps, so
  // a gateway that answers late or only the second text is still found; 0: a plain pause.
  // As long as the pause, the whole search takes the four attempts' 600 ms.
  uint32_t finalPollMs = 150;
  uint32_t pollStepMs = 50;
};

// At most this many distinct locations are fetched in one search, and none twice: a LAN
// host cannot keep the caller busy with answers.
constexpr int kLocationTrialLimit = 4;
// Answers read per look at the socket.
constexpr int kAnswersPerDrain = 64;

using Sleeper = std::function<void(uint32_t milliseconds)>;
// True once the caller wants the search (or an exchange) to end; empty: never.
using StopCheck = std::function<bool()>;
// Fetches and walks the description at a location; true when a service was found.
using LocationTrial = std::function<bool(const std::string& location)>;

// Ends with false soon after `stopped` holds (checked before every look and pause; the
// sleeper is expected to cut its pauses short too).
bool SearchGateway(SsdpChannel& channel, const SsdpDestinations& destinations,
                   const SearchTiming& timing, const Sleeper& sleep, const LocationTrial& trial,
                   const StopCheck& stopped = {});

}  // namespace strova::upnp
