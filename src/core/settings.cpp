/*
 * Keeps the one set of runtime settings behind a mutex and parses text values into it by name.
 * Readers take a whole copy, so a copy made earlier does not follow later changes. Each parser
 * checks form and range first and writes its output only on success, which lets SetSetting hand
 * out pointers straight into the shared struct. The decode-thread helpers work on the settings
 * they are given and look at the processors only when the count is automatic.
 */
#include "core/settings.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#if !defined(_WIN32)
#include <sched.h>
#endif

#include "upnp/dotted_quad.h"

namespace strova::core {
namespace {

// Default rendezvous servers: the local machine, where `strova-rendezvous` runs unless the
// host names its own servers.
constexpr const char* kDefaultServerAddress0 = "127.0.0.1";
constexpr const char* kDefaultServerAddress1 = "127.0.0.1";
constexpr uint16_t kDefaultServerPort = 5191;
// 16 bytes each: "StrovaRendezvous" and "StrovaPeerAccess".
constexpr Password kDefaultServerPassword = {'S', 't', 'r', 'o', 'v', 'a', 'R', 'e',
                                             'n', 'd', 'e', 'z', 'v', 'o', 'u', 's'};
constexpr Password kDefaultPeerPassword = {'S', 't', 'r', 'o', 'v', 'a', 'P', 'e',
                                           'e', 'r', 'A', 'c', 'c', 'e', 's', 's'};
constexpr uint16_t kSsdpPort = 1900;

// Guards g_settings; every read and write of it after start-up holds this lock.
std::mutex g_mutex;
// Filled during dynamic initialisation, so static initialisers in other source files must not
// count on it being ready.
Settings g_settings = DefaultSettings();

bool ParsePort(std::string_view text, uint16_t* port) {
  // Five digits keep the value at or below 99,999, so it cannot overflow before the range test.
  // "65536" passes the loop and is refused there, while "00080" is taken as 80.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParsePassword(std::string_view text, Password* password) {
  if (text.size() != 2 * kPasswordBytes) return false;
  // Built aside, so that a bad digit halfway leaves the caller's password as it was.
  Password parsed{};
  for (int i = 0; i < kPasswordBytes; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte, high half first: "a5" gives 10 * 16 + 5 = 165.
    parsed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  *password = parsed;
  return true;
}

bool ParseCount(std::string_view text, uint32_t min, uint32_t max, uint32_t* count) {
  // Three digits hold every limit in use here (at most 32) and rule out overflow.
  if (text.empty() || text.size() > 3) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < min || value > max) return false;
  *count = value;
  return true;
}

bool ParseEndpoint(std::string_view text, Ipv4Endpoint* endpoint) {
  // The split is at the first colon; a second one ends up in the port text and fails there as a
  // non-digit.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // IsDottedQuad takes a null-terminated string, which a slice of a string_view is not, hence the
  // copy.
  const std::string address(text.substr(0, colon));
  uint16_t port = 0;
  if (!upnp::IsDottedQuad(address.c_str()) || !ParsePort(text.substr(colon + 1), &port)) {
    return false;
  }
  endpoint->address = address;
  endpoint->port = port;
  return true;
}

// The processors this process may run on: its affinity (taskset, a cpuset) where the
// system tells it, else all of them.
uint32_t UsableProcessors() {
#if !defined(_WIN32)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's processor mask is larger than cpu_set_t; the count below
  // then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency return 0 when the number is unknown.
  return count > 0 ? count : 1;
}

}  // namespace

uint32_t DecodeThreadCount(const Settings& settings) {
  const uint32_t wanted = settings.decodeThreads != 0 ? settings.decodeThreads : UsableProcessors();
  // The clamp matters for the automatic count, which no parser has limited: 64 usable processors
  // give 32 threads.
  return std::clamp<uint32_t>(wanted, 1, kMaxDecodeThreadsSetting);
}

bool DecodeThreadsFollowLoad(const Settings& settings) { return settings.decodeThreads == 0; }

Settings DefaultSettings() {
  Settings s;
  s.serverAddresses = {kDefaultServerAddress0, kDefaultServerAddress1};
  s.serverPort = kDefaultServerPort;
  s.serverPassword = kDefaultServerPassword;
  s.peerPassword = kDefaultPeerPassword;
  s.ssdpDestinations = {Ipv4Endpoint{"255.255.255.255", kSsdpPort},
                        Ipv4Endpoint{"239.255.255.250", kSsdpPort}};
  s.framesInFlight = kDefaultFramesInFlight;
  s.literalTransport = false;
  s.decodeThreads = 0;
  return s;
}

Settings CurrentSettings() {
  std::lock_guard lock(g_mutex);
  return g_settings;
}

bool SetSetting(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return false;
  const std::string_view key(name);
  const std::string_view text(value);
  // Held across the parsing as well, because the parsers write directly into the shared struct.
  std::lock_guard lock(g_mutex);
  Settings& s = g_settings;
  if (key == "server.address.0" || key == "server.address.1") {
    if (!upnp::IsDottedQuad(value)) return false;
    // The last character of the key picks the slot: '1' - '0' is 1. The test above admits only 0
    // and 1, so the index stays inside the array.
    s.serverAddresses[key.back() - '0'] = text;
    return true;
  }
  if (key == "server.port") return ParsePort(text, &s.serverPort);
  if (key == "server.password") return ParsePassword(text, &s.serverPassword);
  if (key == "peer.password") return ParsePassword(text, &s.peerPassword);
  if (key == "playback.frames_in_flight") {
    return ParseCount(text, 1, kMaxFramesInFlightSetting, &s.framesInFlight);
  }
  if (key == "playback.decode_threads") {
    // The only text that stores 0: a literal "0" falls below the minimum of 1 and is refused.
    if (text == "auto") {
      s.decodeThreads = 0;
      return true;
    }
    return ParseCount(text, 1, kMaxDecodeThreadsSetting, &s.decodeThreads);
  }
  if (key == "transport.mode") {
    if (text != "literal" && text != "adaptive") return false;
    s.literalTransport = text == "literal";
    return true;
  }
  if (key == "ssdp.destination.0" || key == "ssdp.destination.1") {
    return ParseEndpoint(text, &s.ssdpDestinations[key.back() - '0']);
  }
  return false;
}

void ResetSettings() {
  std::lock_guard lock(g_mutex);
  g_settings = DefaultSettings();
}

}  // namespace strova::core
