#pragma once
// The built-in values of the library, kept in one place. A host may change them before
// Init; the library never reads a file or the environment for them, and never logs them.
#include <array>
#include <cstdint>
#include <string>

namespace strova::core {

constexpr int kPasswordBytes = 16;
using Password = std::array<uint8_t, kPasswordBytes>;

struct Ipv4Endpoint {
  std::string address;  // dotted quad
  uint16_t port = 0;
};

// Frames in flight per channel: at most this many (each must also have room to land in the
// channel's buffers), by default enough for 25 fps across a 200 ms round trip with a resend
// in between.
constexpr uint32_t kMaxFramesInFlightSetting = 32;
constexpr uint32_t kDefaultFramesInFlight = 16;

// Decode threads: at most one per channel that can play.
constexpr uint32_t kMaxDecodeThreadsSetting = 32;

struct Settings {
  std::array<std::string, 2> serverAddresses;  // dotted quads, picked by connect-attempt parity
  uint16_t serverPort = 0;
  Password serverPassword{};
  Password peerPassword{};
  std::array<Ipv4Endpoint, 2> ssdpDestinations;
  // Frames each playing channel may have asked the DVR for and not yet received (within its
  // free buffers); 1 is lock-step: one frame per channel per batch.
  uint32_t framesInFlight = 0;
  // The transport's sending rules: the literal original rules, or adaptive (measured round
  // trips, a congestion window, early resends, repeated acknowledgements).
  bool literalTransport = false;
  // Threads that decode and draw the channels; 0 takes one per processor this process may
  // run on (at most kMaxDecodeThreadsSetting). 1 is a single loop serving every channel.
  uint32_t decodeThreads = 0;
};

// The decode threads `settings` asks for, with 0 resolved from the processors.
uint32_t DecodeThreadCount(const Settings& settings);
// With 0 (auto) the threads are a pool of which only as many play channels as the load
// needs; an explicit count shares the channels among all of them.
bool DecodeThreadsFollowLoad(const Settings& settings);

// The values a fresh process starts with.
Settings DefaultSettings();
// A copy of the values now in force (safe from any thread).
Settings CurrentSettings();
// Sets one value by name; false for an unknown name or a value that does not parse.
// Nothing changes on failure.
bool SetSetting(const char* name, const char* value);
// Back to the defaults (tests).
void ResetSettings();

}  // namespace strova::core
