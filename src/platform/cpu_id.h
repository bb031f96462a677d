#pragma once
// The processor's identification instruction and the OS's saved-state mask (x86-64).
#include <cstdint>

namespace strova::platform {

struct CpuIdRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// False when the instruction or the leaf is not available; the registers are then zero.
bool CpuId(uint32_t leaf, uint32_t subleaf, CpuIdRegisters* out);
// XCR0 through XGETBV; 0 when the OS has not enabled XSAVE (then no AVX state is saved).
uint64_t ExtendedControlRegister0();

}  // namespace strova::platform
