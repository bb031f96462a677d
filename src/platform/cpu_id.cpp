/*
 * Runs CPUID and reads XCR0 on x86, and on other processors reports that neither is available.
 */
#include "platform/cpu_id.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace strova::platform {

bool CpuId(uint32_t leaf, uint32_t subleaf, CpuIdRegisters* out) {
  *out = CpuIdRegisters{};
#if defined(__x86_64__) || defined(__i386__)
  // The top bit picks the leaf range: 0x80000001 is checked against the highest extended leaf, 7
  // against the highest basic one.
  const uint32_t highest = __get_cpuid_max(leaf & 0x80000000u, nullptr);
  if (highest == 0 || leaf > highest) return false;
  __cpuid_count(leaf, subleaf, out->eax, out->ebx, out->ecx, out->edx);
  return true;
#else
  (void)leaf;
  (void)subleaf;
  return false;
#endif
}

uint64_t ExtendedControlRegister0() {
#if defined(__x86_64__) || defined(__i386__)
  CpuIdRegisters r;
  constexpr uint32_t kOsXsave = 1u << 27;
  // XGETBV faults unless the OS has set this bit, so it is tested first.
  if (!CpuId(1, 0, &r) || (r.ecx & kOsXsave) == 0) return 0;
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
#else
  return 0;
#endif
}

}  // namespace strova::platform
