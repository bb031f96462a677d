#pragma once
// The 16-byte identifier of a transport instance, held as four 32-bit words.
#include <cstdint>

namespace strova::transport {

struct PeerGuid {
  uint32_t words[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

  bool IsUnset() const {
    return words[0] == 0xFFFFFFFFu && words[1] == 0xFFFFFFFFu && words[2] == 0xFFFFFFFFu &&
           words[3] == 0xFFFFFFFFu;
  }
  friend bool operator==(const PeerGuid&, const PeerGuid&) = default;
};

inline constexpr PeerGuid kUnsetGuid{};

// Mixes the start time with the jitter of short sleeps, once per transport. The clock gives
// microseconds; `sleep` sleeps milliseconds (0 yields). Injected so tests need not wait.
using GuidClock = uint64_t (*)();
using GuidSleep = void (*)(uint32_t milliseconds);
PeerGuid GeneratePeerGuid(GuidClock clock, GuidSleep sleep);
// With the library clock and the platform's Sleep (about 24 ms of sleeping).
PeerGuid GeneratePeerGuid();

}  // namespace strova::transport
