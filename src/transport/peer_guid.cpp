/*
 * Builds an identifier from a start time and three later clock readings, each stirred by the
 * jitter of seven measured sleeps.
 */
#include "transport/peer_guid.h"

#include "core/monotonic_clock.h"
#include "platform/tick_clock.h"

namespace strova::transport {

PeerGuid GeneratePeerGuid(GuidClock clock, GuidSleep sleep) {
  PeerGuid guid;
  auto now = [clock] { return static_cast<uint32_t>(clock()); };
  guid.words[0] = now();
  for (int w = 1; w < 4; ++w) {
    sleep(1);
    sleep(0);
    guid.words[w] = now();
    for (int shift = 0; shift <= 24; shift += 4) {
      const uint32_t t = now();
      sleep(1);
      sleep(0);
      const uint32_t d = now() - t;
      // The low four bits of d land at bits 28..31, then 24..27, down to 4..7.
      guid.words[w] ^= ((d << 28) & 0xF0000000u) >> shift;
    }
  }
  return guid;
}

PeerGuid GeneratePeerGuid() {
  return GeneratePeerGuid(&core::LibraryClockMicroseconds, &platform::Sleep);
}

}  // namespace strova::transport
