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

struct Settings {
  std::array<std::string, 2> serverAddresses;  // dotted quads, picked by connect-attempt parity
  uint16_t serverPort = 0;
  Password serverPassword{};
  Password peerPassword{};
  std::array<Ipv4Endpoint, 2> ssdpDestinations;
};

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
