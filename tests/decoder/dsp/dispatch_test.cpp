// DspInit: detection, forced masks and the order in which instruction sets override.
#include <gtest/gtest.h>

#include "decoder/dsp/dsp_table.h"
#include "decoder/dsp/kernel_check.h"

namespace strova::decoder::kernel_check {
namespace {

class DispatchTest : public testing::Test {
 protected:
  void TearDown() override { DspInit(0); }
};

// Which form each slot of the active table holds: the highest-numbered form whose entry
// it is (0 plain, 1 sse2, 2 avx2).
std::vector<int> ActiveForms() {
  const std::vector<Form> forms = AllForms();
  std::vector<int> result;
  for (int s = 0; s < kSlotCount; ++s) {
    const Slot slot = static_cast<Slot>(s);
    int which = -1;
    for (int f = static_cast<int>(forms.size()) - 1; f >= 0 && which < 0; --f) {
      if (SlotEntry(Dsp(), slot) == SlotEntry(forms[f].table, slot)) which = f;
    }
    result.push_back(which);
  }
  return result;
}

TEST_F(DispatchTest, ForcedMaskSelectsExactlyThatSet) {
  const std::vector<Form> forms = AllForms();
  for (const Form& form : forms) {
    if (!Offered(form)) continue;
    ASSERT_EQ(DspInit(form.mask), 0);
    EXPECT_EQ(DspActiveMask(), form.mask & ~kCpuForced) << form.name;
    for (int s = 0; s < kSlotCount; ++s) {
      const Slot slot = static_cast<Slot>(s);
      EXPECT_EQ(SlotEntry(Dsp(), slot), SlotEntry(form.table, slot))
          << form.name << " " << SlotName(slot);
    }
  }
}

// Every form overrides every kernel slot of the forms below it (SSE2 has no state to
// leave, so its end_simd stays plain).
TEST(DspFill, EachSetOverridesEveryKernelSlot) {
  const std::vector<Form> forms = AllForms();
  for (int s = 0; s < kSlotCount; ++s) {
    const Slot slot = static_cast<Slot>(s);
    const void* plain = SlotEntry(forms[0].table, slot);
    const void* sse2 = SlotEntry(forms[1].table, slot);
    const void* avx2 = SlotEntry(forms[2].table, slot);
    EXPECT_NE(plain, nullptr);
    if (slot != Slot::kEndSimd) {
      EXPECT_NE(sse2, plain) << SlotName(slot);
    }
    EXPECT_NE(avx2, sse2) << SlotName(slot);
    EXPECT_NE(avx2, plain) << SlotName(slot);
  }
}

TEST_F(DispatchTest, MasksWithoutKernelSetsKeepPlainForms) {
  const uint32_t masks[] = {
      kDspMaskPlain,
      kCpuForced | kCpuSse,  // SSE and 3DNow! select nothing
      kCpuForced | kCpu3dNow,
      kCpuForced | kCpuMmx | kCpuMmxExt,
      kCpuForced | kCpuAvx | kCpuAvx2,  // AVX2 builds on SSE2: the chain stops first
  };
  for (uint32_t mask : masks) {
    DspInit(mask);
    DspTable filled;
    DspFill(mask, &filled);
    const DspTable plain = AllForms()[0].table;
    for (int s = 0; s < kSlotCount; ++s) {
      const Slot slot = static_cast<Slot>(s);
      EXPECT_EQ(SlotEntry(Dsp(), slot), SlotEntry(plain, slot)) << "mask " << mask;
      EXPECT_EQ(SlotEntry(filled, slot), SlotEntry(plain, slot)) << "mask " << mask;
    }
  }
}

TEST_F(DispatchTest, ZeroMaskUsesDetectedFeatures) {
  DspInit(0);
  EXPECT_EQ(DspActiveMask(), CpuDetect());
  DspTable expected;
  DspFill(CpuDetect(), &expected);
  for (int s = 0; s < kSlotCount; ++s) {
    EXPECT_EQ(SlotEntry(Dsp(), static_cast<Slot>(s)), SlotEntry(expected, static_cast<Slot>(s)))
        << SlotName(static_cast<Slot>(s));
  }
}

TEST_F(DispatchTest, ForcedMaskNeverExceedsTheProcessor) {
  DspInit(0xFFFFFFFFu);
  EXPECT_EQ(DspActiveMask() & ~CpuDetect(), 0u);
  DspInit(kDspMaskAvx2);
  EXPECT_EQ(DspActiveMask() & ~CpuDetect(), 0u);
  if (!Offered(AllForms()[2])) {
    for (int form : ActiveForms()) EXPECT_NE(form, 2);
  }
}

TEST(CpuDetect, ReportsTheBaselineAndNeverKeepsHistoricBits) {
  const uint32_t mask = CpuDetect();
  EXPECT_EQ(mask & (kCpuTimeStampCounter | kCpu3dNowExt | kCpuForced), 0u);
#if defined(__x86_64__)
  // SSE2 is part of x86-64.
  EXPECT_EQ(mask & (kCpuMmx | kCpuSse | kCpuSse2), kCpuMmx | kCpuSse | kCpuSse2);
#endif
  if (mask & kCpuAvx2) {
    EXPECT_TRUE(mask & kCpuAvx);
  }
  EXPECT_EQ(CpuDetect(), mask);
}

}  // namespace
}  // namespace strova::decoder::kernel_check
