#pragma once
// Services the renderer uses while it picks and runs its drawing path: the processor check,
// the display depth, the overlay key as a pixel of the primary surface, and the machine
// settings that switch display acceleration back on.
#include <cstdint>

#include "platform/cpu_id.h"
#include "platform/display/direct_draw.h"
#include "platform/display/win_types.h"

namespace strova::video {

// Bits of the processor capability word.
constexpr uint32_t kCapabilityMmx = 0x20;
constexpr uint32_t kCapability3dNow = 0x80;
constexpr uint32_t kCapability3dNowExtended = 0x100;
constexpr uint32_t kCapabilitySse = 0x400 | 0x2000;
constexpr uint32_t kCapabilitySse2 = 0x4000;

using CpuIdFunction = bool (*)(uint32_t leaf, uint32_t subleaf, platform::CpuIdRegisters* out);
// A function that returns false for leaf 0 stands for a processor without the instruction.
uint32_t ProcessorCapabilityWord(CpuIdFunction cpuId = &platform::CpuId);

// Bits per pixel of the display: 8, 15 (5-5-5), 16 (5-6-5), 24, 32 or what it reports.
int32_t DisplayDepth();

struct SurfaceKey {
  bool valid = false;  // false: no primary surface or it could not be locked
  uint32_t value = 0;
};
// The COLORREF `colour` as a pixel value of `primary`.
SurfaceKey SurfaceColourKey(platform::IDirectDrawSurface7* primary, platform::COLORREF colour);

// The three machine values; failures are ignored. Returns 1.
int32_t WriteAccelerationSettings();

}  // namespace strova::video
