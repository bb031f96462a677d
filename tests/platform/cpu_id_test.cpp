/*
 * Checks the CPUID and XCR0 wrappers against facts common to x86-64 processors; for other targets
 * it holds no tests.
 */
#include "platform/cpu_id.h"

#include <gtest/gtest.h>

#include <cstring>

namespace strova::platform {
namespace {

#if defined(__x86_64__)
TEST(CpuId, VendorLeafAndSse2OnX86_64) {
  CpuIdRegisters r;
  ASSERT_TRUE(CpuId(0, 0, &r));
  EXPECT_GE(r.eax, 1u);
  char vendor[13] = {};
  // Leaf 0 spells the vendor in the order EBX, EDX, ECX; the thirteenth byte stays zero and ends
  // the string.
  std::memcpy(vendor, &r.ebx, 4);
  std::memcpy(vendor + 4, &r.edx, 4);
  std::memcpy(vendor + 8, &r.ecx, 4);
  EXPECT_GT(std::strlen(vendor), 0u);
  ASSERT_TRUE(CpuId(1, 0, &r));
  EXPECT_NE(r.edx & (1u << 26), 0u) << "every x86-64 processor has SSE2";
}

TEST(CpuId, LeafAboveTheHighestIsRefused) {
  CpuIdRegisters r;
  ASSERT_TRUE(CpuId(0, 0, &r));
  const uint32_t highest = r.eax;
  // A refused call must also clear r, which still held the highest leaf.
  EXPECT_FALSE(CpuId(highest + 1, 0, &r));
  EXPECT_EQ(r.eax, 0u);
}

TEST(CpuId, OsSavesSseStateWhenXsaveIsOn) {
  const uint64_t xcr0 = ExtendedControlRegister0();
  if (xcr0 != 0) {
    EXPECT_NE(xcr0 & 0x2, 0u);  // bit 1: SSE state
  }
}
#endif

}  // namespace
}  // namespace strova::platform
