#include "video/display_environment.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/display/display_stand_in.h"
#include "platform/display/gdi.h"
#include "platform/display/registry.h"

namespace strova::video {
namespace {

namespace p = strova::platform;

// A processor described by its CPUID answers.
struct FakeProcessor {
  // The cases below fill these fields by position, so their order matters. `{false}` sets this one
  // and leaves the rest at their defaults.
  bool hasCpuId = true;
  const char* vendor = "GenuineIntel";
  uint32_t maxStandard = 1;
  uint32_t leaf1Edx = 0;
  // The default announces no extended leaf beyond this one, so extendedEdx counts only in cases
  // that raise it.
  uint32_t maxExtended = 0x80000000u;
  uint32_t extendedEdx = 0;
};
// FakeCpuId is a plain function without state of its own, so the processor it describes has to be
// set here before each call.
FakeProcessor gProcessor;

// Zeroes the registers first, so a leaf it does not know answers with zeros.
bool FakeCpuId(uint32_t leaf, uint32_t, p::CpuIdRegisters* out) {
  *out = p::CpuIdRegisters{};
  if (!gProcessor.hasCpuId) return false;
  if (leaf == 0) {
    out->eax = gProcessor.maxStandard;
    // CPUID spreads the vendor over EBX, EDX and ECX in that order: "Genu", "ineI", "ntel".
    std::memcpy(&out->ebx, gProcessor.vendor, 4);
    std::memcpy(&out->edx, gProcessor.vendor + 4, 4);
    std::memcpy(&out->ecx, gProcessor.vendor + 8, 4);
  } else if (leaf == 1) {
    out->edx = gProcessor.leaf1Edx;
  } else if (leaf == 0x80000000u) {
    out->eax = gProcessor.maxExtended;
  } else if (leaf == 0x80000001u) {
    out->edx = gProcessor.extendedEdx;
  }
  return true;
}

// Features add up in the word: MMX 0x20, SSE 0x2400 and SSE2 0x4000 make 0x6420. Flags count only
// if the processor announces their leaf. With a highest standard leaf of 0, the MMX bit is
// ignored, and the extended flags need a highest leaf above 0x80000000. The extended 3DNow bit
// also needs the AMD vendor string.
TEST(ProcessorCheck, CapabilityWordFromCpuId) {
  struct Case {
    const char* name;
    FakeProcessor processor;
    uint32_t expected;
  } cases[] = {
      {"no instruction", {false}, 0},
      {"no standard leaf", {true, "GenuineIntel", 0, 1u << 23}, 0},
      {"mmx", {true, "GenuineIntel", 1, 1u << 23}, 0x20},
      {"sse", {true, "GenuineIntel", 1, 1u << 25}, 0x2400},
      {"sse2", {true, "GenuineIntel", 1, 1u << 26}, 0x4000},
      {"all intel", {true, "GenuineIntel", 1, (1u << 23) | (1u << 25) | (1u << 26)}, 0x6420},
      {"3dnow on amd", {true, "AuthenticAMD", 1, 0, 0x80000001u, (1u << 31) | (1u << 30)},
       0x180},
      {"extended 3dnow only on amd", {true, "GenuineIntel", 1, 0, 0x80000001u, 1u << 30}, 0},
      {"extended leaf not above 0x80000000", {true, "AuthenticAMD", 1, 0, 0x80000000u, 1u << 31},
       0},
  };
  for (const Case& c : cases) {
    gProcessor = c.processor;
    EXPECT_EQ(ProcessorCapabilityWord(&FakeCpuId), c.expected) << c.name;
  }
}

// Called without an argument, the function asks the processor the test runs on, so this also
// covers the real CPUID path.
TEST(ProcessorCheck, ThisMachineHasSse2) {
  EXPECT_NE(ProcessorCapabilityWord() & kCapabilitySse2, 0u);
}

// Rgb555 and Rgb565 both take two bytes a pixel, so size alone cannot tell 15 from 16. The rows
// vary what the system reports for the same layout, and the answer must not change, even when
// enumerating the display settings fails.
TEST(DisplayDepthProbe, TellsTheSixteenBitLayouts) {
  struct Case {
    p::ScreenFormat format;
    uint32_t reported;
    bool biRgb;
    bool enumFails;
    int32_t expected;
  } cases[] = {
      {p::ScreenFormat::kPalette332, 0, false, false, 8},
      {p::ScreenFormat::kRgb565, 0, false, false, 16},
      {p::ScreenFormat::kRgb555, 0, false, false, 15},
      {p::ScreenFormat::kRgb555, 0, true, false, 15},
      {p::ScreenFormat::kRgb555, 15, false, false, 15},
      {p::ScreenFormat::kBgr24, 0, false, false, 24},
      {p::ScreenFormat::kBgrx32, 0, false, false, 32},
      {p::ScreenFormat::kBgrx32, 0, false, true, 32},
      {p::ScreenFormat::kRgb565, 0, false, true, 16},
  };
  for (const Case& c : cases) {
    p::DisplayConfig d;
    d.format = c.format;
    d.reportedBits = c.reported;
    d.dibReports555AsBiRgb = c.biRgb;
    d.enumDisplaySettingsFails = c.enumFails;
    p::ResetDisplay(d);
    EXPECT_EQ(DisplayDepth(), c.expected) << static_cast<int>(c.format) << " " << c.biRgb;
  }
}

class PrimarySurface : public ::testing::Test {
 protected:
  void Open(p::ScreenFormat format) {
    p::DisplayConfig d;
    d.format = format;
    p::ResetDisplay(d);
    void* object = nullptr;
    ASSERT_EQ(p::DirectDrawCreateEx(nullptr, &object, p::IID_IDirectDraw7, nullptr), p::DD_OK);
    directDraw_ = static_cast<p::IDirectDraw7*>(object);
    p::DDSURFACEDESC2 desc;
    desc.dwFlags = p::DDSD_CAPS;
    desc.ddsCaps.dwCaps = p::DDSCAPS_PRIMARYSURFACE;
    ASSERT_EQ(directDraw_->CreateSurface(&desc, &primary_, nullptr), p::DD_OK);
  }
  // Releases the surface before the object that made it. The null checks cover a test that broke
  // off before Open was done.
  void TearDown() override {
    if (primary_ != nullptr) primary_->Release();
    if (directDraw_ != nullptr) directDraw_->Release();
  }
  p::IDirectDraw7* directDraw_ = nullptr;
  p::IDirectDrawSurface7* primary_ = nullptr;
};

// The key is the colour cut to the layout's bits. In 5-6-5, 11 becomes 1, 2 and 1, so the pixel is
// 0x0800 + 0x0040 + 0x0001 = 0x0841. In 5-5-5 it becomes 1, 1 and 1, giving 0x0421.
TEST_F(PrimarySurface, DefaultKeyOnEveryRgbLayout) {
  struct Case {
    p::ScreenFormat format;
    uint32_t expected;
  } cases[] = {{p::ScreenFormat::kRgb565, 0x0841},
               {p::ScreenFormat::kRgb555, 0x0421},
               {p::ScreenFormat::kBgr24, 0x0B0B0B},
               {p::ScreenFormat::kBgrx32, 0x0B0B0B}};
  for (const Case& c : cases) {
    // TearDown does not clear the pointers and gtest calls it once more at the end. Without
    // setting them to null here, an Open that fails would lead to a second release of the same
    // objects.
    TearDown();
    primary_ = nullptr;
    directDraw_ = nullptr;
    Open(c.format);
    const SurfaceKey key = SurfaceColourKey(primary_, p::RGB(11, 11, 11));
    EXPECT_TRUE(key.valid);
    EXPECT_EQ(key.value, c.expected);
  }
}

// A COLORREF holds red in its lowest byte, while a 5-6-5 pixel has red in its top five bits.
// Swapped components would exchange 0xF800 and 0x001F.
TEST_F(PrimarySurface, ColourOrderIsRedLowBlueHigh) {
  Open(p::ScreenFormat::kRgb565);
  EXPECT_EQ(SurfaceColourKey(primary_, p::RGB(255, 0, 0)).value, 0xF800u);
  EXPECT_EQ(SurfaceColourKey(primary_, p::RGB(0, 0, 255)).value, 0x001Fu);
}

TEST_F(PrimarySurface, DriverTranslatesOtherFormatsAndThePixelIsPutBack) {
  Open(p::ScreenFormat::kPalette332);
  p::HDC dc = p::GetDC(nullptr);
  // Makes the pixel green first, so that a red one left behind by the translation would be
  // noticed.
  p::SetPixel(dc, 0, 0, p::RGB(0, 255, 0));
  const uint32_t before = p::ReadScreenPixel(0, 0);
  const SurfaceKey key = SurfaceColourKey(primary_, p::RGB(255, 0, 0));
  EXPECT_TRUE(key.valid);
  EXPECT_EQ(key.value, 0xE0u);  // 3-3-2: red at the top
  EXPECT_EQ(p::ReadScreenPixel(0, 0), before);
  p::ReleaseDC(nullptr, dc);
  // This value is passed through untranslated. An 8-bit screen pixel could never be that large.
  EXPECT_EQ(SurfaceColourKey(primary_, 0xFFFFFFFFu).value, 0xFFFFFFFFu);
}

// A failed lock and a missing surface give the same answer, a key that is not valid.
TEST_F(PrimarySurface, FailedLockGivesNoKey) {
  Open(p::ScreenFormat::kRgb565);
  p::FailNextPrimaryLocks(1);
  EXPECT_FALSE(SurfaceColourKey(primary_, p::RGB(11, 11, 11)).valid);
  EXPECT_FALSE(SurfaceColourKey(nullptr, p::RGB(11, 11, 11)).valid);
}

TEST_F(PrimarySurface, SecondLockOfTheDriverPathFailing) {
  Open(p::ScreenFormat::kPalette332);
  const uint32_t before = p::ReadScreenPixel(0, 0);
  // The format read passes, the read-back of the translated pixel fails: no key, and the
  // pixel is put back all the same.
  p::FailNextPrimaryLocks(1, 1);
  EXPECT_FALSE(SurfaceColourKey(primary_, p::RGB(255, 255, 255)).valid);
  EXPECT_EQ(p::ReadScreenPixel(0, 0), before);
  // The injected failure is used up by now, so the same call succeeds.
  EXPECT_TRUE(SurfaceColourKey(primary_, p::RGB(255, 255, 255)).valid);
}

TEST(AccelerationSettings, WrittenWhetherOrNotTheKeysExist) {
  p::ResetDisplay(p::DisplayConfig{});
  EXPECT_EQ(WriteAccelerationSettings(), 1);
  EXPECT_EQ(p::RegistryDword("SOFTWARE\\Microsoft\\DirectDraw", "EmulationOnly"), 0u);
  EXPECT_EQ(p::RegistryDword("SOFTWARE\\Microsoft\\Direct3D\\Drivers", "SoftwareOnly"), 0u);
  EXPECT_EQ(p::RegistryDword("System\\CurrentControlSet\\Control\\GraphicsDrivers\\DCI",
                             "Timeout"),
            7u);
  EXPECT_EQ(p::OpenRegistryKeyCount(), 0);
  // Existing keys are opened and written again.
  EXPECT_EQ(WriteAccelerationSettings(), 1);
  // Still three values after the second run, so they were written over and not added again.
  EXPECT_EQ(p::RegistryValueCount(), 3);
  EXPECT_EQ(p::OpenRegistryKeyCount(), 0);
}

TEST(AccelerationSettings, FailuresAreIgnored) {
  p::ResetDisplay(p::DisplayConfig{});
  // All three kinds of registry failure at once: nothing gets written, yet the function still
  // answers 1 and leaves no key open.
  p::SetRegistryFailures({true, true, true});
  EXPECT_EQ(WriteAccelerationSettings(), 1);
  p::SetRegistryFailures({});
  EXPECT_EQ(p::RegistryValueCount(), 0);
  EXPECT_EQ(p::OpenRegistryKeyCount(), 0);
}

TEST(AccelerationSettings, OpenFailingFallsBackToCreate) {
  p::ResetDisplay(p::DisplayConfig{});
  // Only opening fails here. The keys are then reached by creating them, and all three values
  // arrive.
  p::SetRegistryFailures({true, false, false});
  EXPECT_EQ(WriteAccelerationSettings(), 1);
  EXPECT_EQ(p::RegistryValueCount(), 3);
  EXPECT_EQ(p::OpenRegistryKeyCount(), 0);
}

}  // namespace
}  // namespace strova::video
