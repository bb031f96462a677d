// Feature detection from CPUID; the YMM sets also need the OS to save their state.
#include "decoder/dsp/dsp_table.h"
#include "platform/cpu_id.h"

namespace strova::decoder {
namespace {

inline bool Bit(uint32_t value, int bit) { return (value >> bit) & 1u; }

}  // namespace

uint32_t CpuDetect() {
  using platform::CpuId;
  using platform::CpuIdRegisters;
  uint32_t mask = 0;
  CpuIdRegisters leaf1;
  if (!CpuId(1, 0, &leaf1)) return 0;
  // The time-stamp counter (EDX bit 4) is detected historically but never kept.
  if (Bit(leaf1.edx, 23)) mask |= kCpuMmx;
  if (Bit(leaf1.edx, 25)) mask |= kCpuSse | kCpuMmxExt;
  if (Bit(leaf1.edx, 26)) mask |= kCpuSse2;
  if (Bit(leaf1.ecx, 0)) mask |= kCpuSse3;
  if (Bit(leaf1.ecx, 9)) mask |= kCpuSsse3;
  if (Bit(leaf1.ecx, 19)) mask |= kCpuSse41;

  CpuIdRegisters extended;
  if (CpuId(0x80000001u, 0, &extended)) {
    if (Bit(extended.edx, 31)) mask |= kCpu3dNow;
    if (Bit(extended.edx, 22)) mask |= kCpuMmxExt;
    // 3DNow! extensions (EDX bit 30) are never kept.
  }

  // AVX needs the instruction set, XSAVE enabled by the OS and XMM and YMM state saved.
  constexpr uint64_t kXmmYmmState = 0x6;
  const bool os_saves_ymm =
      Bit(leaf1.ecx, 27) && (platform::ExtendedControlRegister0() & kXmmYmmState) == kXmmYmmState;
  if (Bit(leaf1.ecx, 28) && os_saves_ymm) {
    mask |= kCpuAvx;
    CpuIdRegisters leaf7;
    if (CpuId(7, 0, &leaf7) && Bit(leaf7.ebx, 5)) mask |= kCpuAvx2;
  }
  return mask;
}

}  // namespace strova::decoder
