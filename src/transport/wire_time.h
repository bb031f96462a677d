#pragma once
// Every comparison of wrapping 32-bit values (millisecond clock, message and ordering
// numbers) lives here, so that each reads as a difference and survives the wrap.
#include <cstdint>

namespace strova::transport {

// The transport's milliseconds: the microsecond clock divided by 1000, low 32 bits.
inline uint32_t ToMilliseconds(uint64_t microseconds) {
  return static_cast<uint32_t>(microseconds / 1000u);
}

// Milliseconds from `earlier` to `later` on the wrapping clock.
inline uint32_t MillisecondsBetween(uint32_t earlier, uint32_t later) { return later - earlier; }

// `later` is at or after `earlier` (within half the clock range).
inline bool IsAtOrAfter(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier) >= 0;
}
inline bool IsAfter(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier) > 0;
}

// Sequence `index` is `expected` or newer (mod 2^32).
inline bool IsSameOrNewer(uint32_t index, uint32_t expected) {
  return static_cast<uint32_t>(index - expected) < 0x80000000u;
}

// Microseconds since our own millisecond time stamp `echoMs` (sent by us, echoed by the
// peer); 0 when the stamp lies in the future.
inline uint64_t MicrosecondsSinceEcho(uint64_t nowUs, uint32_t echoMs) {
  const uint32_t elapsedMs = ToMilliseconds(nowUs) - echoMs;
  if (elapsedMs >= 0x80000000u) return 0;
  const uint64_t elapsed = static_cast<uint64_t>(elapsedMs) * 1000u + nowUs % 1000u;
  return elapsed <= nowUs ? elapsed : 0;
}

}  // namespace strova::transport
