// Every vector form of every slot against the plain form (the checking harness).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "decoder/dsp/kernel_check.h"

namespace strova::decoder::kernel_check {
namespace {

// STROVA_DSP_SEED replays a reported failure; the default keeps runs reproducible.
uint64_t Seed() {
  const char* text = std::getenv("STROVA_DSP_SEED");
  return text ? std::strtoull(text, nullptr, 10) : 20261218u;
}

// STROVA_DSP_TRIALS deepens a run (cases per slot and form).
int Trials() {
  const char* text = std::getenv("STROVA_DSP_TRIALS");
  const long trials = text ? std::strtol(text, nullptr, 10) : 3000;
  return trials > 0 && trials < 100000000 ? static_cast<int>(trials) : 3000;
}

class KernelFormTest : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(KernelFormTest, MatchesPlainForm) {
  const std::vector<Form> forms = AllForms();
  const Form& plain = forms[0];
  const Form& form = forms[std::get<0>(GetParam())];
  const Slot slot = static_cast<Slot>(std::get<1>(GetParam()));
  if (!Offered(form)) GTEST_SKIP() << "the processor does not offer " << form.name;
  ASSERT_NE(SlotEntry(form.table, slot), SlotEntry(plain.table, slot))
      << form.name << " has no form of " << SlotName(slot);
  EXPECT_EQ(CheckSlot(slot, plain.table, form.table, Seed(), Trials()), "");
}

std::string Name(const testing::TestParamInfo<std::tuple<int, int>>& info) {
  static const std::vector<Form> forms = AllForms();
  return std::string(forms[std::get<0>(info.param)].name) + "_" +
         SlotName(static_cast<Slot>(std::get<1>(info.param)));
}

// Forms 1 (sse2) and 2 (avx2); every slot except end_simd, which has nothing to compare.
INSTANTIATE_TEST_SUITE_P(AllSlots, KernelFormTest,
                         testing::Combine(testing::Values(1, 2), testing::Range(0, kSlotCount - 1)),
                         Name);

// The harness itself must see a difference: a deliberately wrong form fails every check.
void WrongIdct(int16_t* block) {
  DspTable plain;
  DspFill(kDspMaskPlain, &plain);
  plain.idct(block);
  block[63] ^= 1;
}
// Leaves out the corner's last row, which a top-left block may have.
void WrongTopLeft(int16_t* block) {
  DspTable plain;
  DspFill(kDspMaskPlain, &plain);
  for (int u = 0; u < 4; ++u) block[24 + u] = 0;
  plain.idct(block);
}
void WrongCopy8(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) dst[i * dst_stride + j] = src[i * src_stride + j];
  }
  dst[8 * dst_stride] ^= 1;  // one byte below the block
}
void WrongVerticalEdge(uint8_t* strip, int stride, int beta, int tc, int rows) {
  DspTable plain;
  DspFill(kDspMaskPlain, &plain);
  plain.filter_vertical_edge(strip, stride, beta, tc, rows > 1 ? rows - 1 : rows);
}

TEST(KernelCheckHarness, ReportsWrongForms) {
  DspTable plain, wrong;
  DspFill(kDspMaskPlain, &plain);
  DspFill(kDspMaskPlain, &wrong);
  wrong.idct = WrongIdct;
  wrong.idct_top_left = WrongTopLeft;
  wrong.copy8 = WrongCopy8;
  wrong.filter_vertical_edge = WrongVerticalEdge;
  EXPECT_NE(CheckSlot(Slot::kIdct, plain, wrong, 1, 20), "");
  EXPECT_NE(CheckSlot(Slot::kIdctTopLeft, plain, wrong, 1, 20), "");
  EXPECT_NE(CheckSlot(Slot::kCopy8, plain, wrong, 1, 20), "");
  EXPECT_NE(CheckSlot(Slot::kFilterVerticalEdge, plain, wrong, 1, 200), "");
  // And the plain form against itself passes.
  EXPECT_EQ(CheckSlot(Slot::kCopy8, plain, plain, 1, 20), "");
}

TEST(KernelCheckHarness, PlainFormWritingOutsideItsBlockIsReported) {
  DspTable plain, wrong;
  DspFill(kDspMaskPlain, &plain);
  DspFill(kDspMaskPlain, &wrong);
  // Used as the reference: the harness must notice that it leaves the block.
  wrong.copy8 = WrongCopy8;
  const std::string report = CheckSlot(Slot::kCopy8, wrong, wrong, 1, 20);
  EXPECT_NE(report.find("outside"), std::string::npos) << report;
}

}  // namespace
}  // namespace strova::decoder::kernel_check
