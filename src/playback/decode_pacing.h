#pragma once
// When a playing channel is due for its next frame.
#include <cstdint>

namespace strova::playback {

// Due once at least (interval - 1) ms have passed since the last frame was taken; an
// interval of 0 is due on every pass. Unsigned 32-bit arithmetic, so the wrap of the tick
// count after about 49.7 days does not stop playback.
inline bool IsChannelDue(uint32_t now, uint32_t lastDecodeTime, uint32_t interval) {
  return !(now - lastDecodeTime + 1u < interval);
}

}  // namespace strova::playback
