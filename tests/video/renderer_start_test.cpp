// Which drawing path the renderer chooses at start, for every way a path can fail.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/display/direct_draw.h"
#include "platform/display/display_stand_in.h"
#include "platform/display/modules.h"
#include "platform/display/registry.h"
#include "video/video_renderer.h"

namespace strova::video {
namespace {

namespace p = strova::platform;

// When Start writes the DirectDraw settings, it puts one value under each of these three keys,
// which is why the test below expects a registry count of either 3 or 0.
constexpr const char* kDirectDrawKey = "SOFTWARE\\Microsoft\\DirectDraw";
constexpr const char* kDirect3dKey = "SOFTWARE\\Microsoft\\Direct3D\\Drivers";
constexpr const char* kDciKey = "System\\CurrentControlSet\\Control\\GraphicsDrivers\\DCI";

// Video memory of one 352 x 288 YV12 trial surface in the stand-in (pitch 384).
constexpr uint64_t kYv12TrialBytes = 384ull * 288 + 2ull * 192 * 144;

// One row of the table: what the host asks for, what is broken on the machine, and where Start has
// to end up.
struct StartCase {
  const char* name;
  int32_t requestedMode;
  p::ScreenFormat format;
  // Called twice for each case, before and after the display reset, so it must have the same
  // effect each time and must not count its calls.
  std::function<void(p::DisplayConfig*, p::DirectDrawConfig*)> setUp;
  // The exact drawing path. For YUV the overlay kind is even and the offscreen kind of the same
  // format is one higher: 0 and 1 for YV12, 2 and 3 for YUY2, 4 and 5 for UYVY, 6 and 7 for I420,
  // 10 and 11 for IYUV.
  int32_t expectedKind;
  // The mode left after all fallbacks: 0 overlay, 1 offscreen YUV, 2 offscreen RGB, 3 drawing
  // without DirectDraw.
  int32_t expectedMode;
  // True for rows where creating the DirectDraw object fails or finds no hardware; later failures,
  // such as GetCaps or the primary, leave the registry alone.
  bool expectSettingsWritten;
};

// Stands in for an empty std::function, which would throw when called.
void NoChange(p::DisplayConfig*, p::DirectDrawConfig*) {}

// The requested mode is where the search begins, and a failure moves it on to a higher mode. YUY2
// wins when several formats work. A format counts only if sixteen offscreen trial surfaces of it
// can be made: a YV12 trial takes 110592 + 55296 = 165888 bytes, so memory for fifteen drops
// through to kind 18, while memory for sixteen suits YV12 but not YUY2, which needs two bytes for
// every pixel.
const StartCase kCases[] = {
    {"FullHardwareOverlayYuy2", 0, p::ScreenFormat::kBgrx32, NoChange, 2, 0, false},
    {"NoDdrawLibrary", 0, p::ScreenFormat::kBgrx32,
     [](auto*, auto*) { p::SetModuleLoadable("DDRAW.DLL", false); }, 18, 3, false},
    {"NoDirectDrawCreateEx", 0, p::ScreenFormat::kBgrx32,
     [](auto*, auto*) { p::SetModuleExportAvailable("ddraw.dll", "DirectDrawCreateEx", false); },
     18, 3, false},
    {"CreateFails", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->createFailuresFromCall = 1; }, 18, 3, true},
    {"NoHardwareWritesSettingsAndGoesOn", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->noHardware = true; }, 2, 0, true},
    {"NoHardwareAndSecondCreateFails", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) {
       dd->noHardware = true;
       // The first object is created and reports no hardware, the settings are written, and then
       // the second creation fails. Start falls back to mode 3, but the written settings stay,
       // hence the true below.
       dd->createFailuresFromCall = 2;
     },
     18, 3, true},
    {"GetCapsFails", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->getCapsFails = true; }, 18, 3, false},
    {"PrimaryFails", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->primaryFails = true; }, 18, 3, false},
    {"ClipperFails", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->clipperFails = true; }, 18, 3, false},
    {"NoOverlayGivesOffscreenYuv", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->overlay = false; }, 3, 1, false},
    {"AlignmentAbove8GivesOffscreenYuv", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) {
       // The flag and the value work together: the value counts only while the flag is set. 16 is
       // above the limit of 8, so the overlay is given up but offscreen YUV still works.
       dd->alignBoundaryDest = true;
       dd->alignBoundaryDestValue = 16;
     },
     3, 1, false},
    {"Alignment8KeepsOverlay", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) {
       dd->alignBoundaryDest = true;
       // Exactly at the limit, so a comparison changed from "above 8" to "8 or more" would fail
       // here.
       dd->alignBoundaryDestValue = 8;
     },
     2, 0, false},
    {"UpdateOverlayFails", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->updateOverlayFails = true; }, 3, 1, false},
    {"OverlayOnlyYv12", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->overlayFourCcs = {p::kFourCcYv12}; }, 0, 0, false},
    {"OverlayOnlyUyvy", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->overlayFourCcs = {p::kFourCcUyvy}; }, 4, 0, false},
    {"OverlayOnlyI420", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->overlayFourCcs = {p::kFourCcI420}; }, 6, 0, false},
    {"OverlayOnlyIyuv", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->overlayFourCcs = {p::kFourCcIyuv}; }, 10, 0, false},
    {"OverlayNeedsSixteenOffscreenOfItsFormat", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->offscreenFourCcs = {p::kFourCcI420}; }, 6, 0, false},
    {"NoOverlayFormatGivesOffscreen", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->overlayFourCcs = {}; }, 3, 1, false},
    {"OffscreenOnlyYv12", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->offscreenFourCcs = {p::kFourCcYv12}; }, 1, 1, false},
    {"OffscreenOnlyUyvy", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->offscreenFourCcs = {p::kFourCcUyvy}; }, 5, 1, false},
    {"OffscreenOnlyI420", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->offscreenFourCcs = {p::kFourCcI420}; }, 7, 1, false},
    {"OffscreenOnlyIyuv", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->offscreenFourCcs = {p::kFourCcIyuv}; }, 11, 1, false},
    {"NoYuvGivesOffscreenRgb", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->offscreenFourCcs = {}; }, 16, 2, false},
    {"NoYuvNoRgbGivesDrawDib", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) {
       // Both settings are needed to get past DirectDraw: without YUV formats the search leaves
       // mode 1, and without offscreen RGB it leaves mode 2 as well.
       dd->offscreenFourCcs = {};
       dd->offscreenRgb = false;
     },
     18, 3, false},
    {"VideoMemoryForFifteenSurfaces", 0, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->videoMemoryBytes = 15 * kYv12TrialBytes; }, 18, 3,
     false},
    {"VideoMemoryForSixteenYv12Only", 1, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->videoMemoryBytes = 16 * kYv12TrialBytes; }, 1, 1,
     false},
    {"RequestedMode2StaysWithoutOverlay", 2, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) {
       // Either of these faults moves a mode 0 request to mode 1. A request for mode 2 must not be
       // pulled back to 1 by them.
       dd->overlay = false;
       dd->alignBoundaryDest = true;
       dd->alignBoundaryDestValue = 16;
     },
     16, 2, false},
    {"Mode3SkipsDirectDraw", 3, p::ScreenFormat::kBgrx32,
     [](auto*, p::DirectDrawConfig* dd) { dd->createFailuresFromCall = 1; }, 18, 3, false},
    {"Mode7CountsAs1", 7, p::ScreenFormat::kBgrx32, NoChange, 3, 1, false},
    {"Mode3On24BitWithoutDrawDib", 3, p::ScreenFormat::kBgr24,
     [](auto*, auto*) { p::SetModuleLoadable("msvfw32.dll", false); }, 21, 3, false},
    {"Mode3On24BitWithoutDrawDibDraw", 3, p::ScreenFormat::kBgr24,
     [](auto*, auto*) { p::SetModuleExportAvailable("msvfw32.dll", "DrawDibDraw", false); }, 21,
     3, false},
    {"Rgb565WithoutDirectDraw", 0, p::ScreenFormat::kRgb565,
     [](auto*, auto*) { p::SetModuleLoadable("DDRAW.DLL", false); }, 22, 3, false},
    {"Rgb555WithDrawDib", 3, p::ScreenFormat::kRgb555, NoChange, 19, 3, false},
    {"Rgb555ReportedAsBiRgb", 3, p::ScreenFormat::kRgb555,
     [](p::DisplayConfig* d, auto*) { d->dibReports555AsBiRgb = true; }, 19, 3, false},
    {"Rgb555WithoutDrawDib", 3, p::ScreenFormat::kRgb555,
     [](auto*, auto*) { p::SetModuleLoadable("msvfw32.dll", false); }, 23, 3, false},
    {"Rgb565OffscreenRgb", 2, p::ScreenFormat::kRgb565, NoChange, 16, 2, false},
    {"EightBitWithDrawDib", 0, p::ScreenFormat::kPalette332, NoChange, 18, 3, false},
    {"EightBitWithoutDrawDib", 0, p::ScreenFormat::kPalette332,
     [](auto*, auto*) { p::SetModuleLoadable("msvfw32.dll", false); }, 24, 3, false},
};

class RendererStart : public ::testing::TestWithParam<StartCase> {};

// Sets up the broken machine, starts the renderer, and checks the choice together with what is
// still held: live objects, library references and registry values. It then stops the renderer and
// expects all of these resources back at zero, so a path that fails halfway can't leak unnoticed.
TEST_P(RendererStart, ChoosesKindAndReleasesWhatItDoesNotUse) {
  const StartCase& c = GetParam();
  p::DisplayConfig display;
  display.format = c.format;
  p::DirectDrawConfig dd;
  // This first call matters for the display settings, which ResetDisplay takes as its argument.
  // Its module and DirectDraw changes are lost or thrown away below.
  c.setUp(&display, &dd);
  // The display reset clears every module and device knob: set them again after it.
  p::ResetDisplay(display);
  // Starts again from defaults, so the configuration holds the effect of one setUp call only.
  dd = p::DirectDrawConfig{};
  c.setUp(&display, &dd);
  p::ConfigureDirectDraw(dd);

  VideoRenderer renderer;
  // Start returns 1 on each fallback path too; only the kind and mode show how far it had to fall
  // back.
  EXPECT_EQ(renderer.Start(c.requestedMode), 1);
  const RendererState& s = renderer.state();
  EXPECT_EQ(s.renderKind, c.expectedKind);
  EXPECT_EQ(s.displayMode, c.expectedMode);
  EXPECT_EQ(renderer.PreviewMode(), c.expectedMode);

  const p::DirectDrawStatistics stats = p::CurrentDirectDrawStatistics();
  // In mode 3 no trace of an abandoned DirectDraw attempt may remain, even if the failure came
  // after the object or the primary had been made.
  if (c.expectedMode == 3) {
    EXPECT_EQ(s.directDraw, nullptr);
    EXPECT_EQ(s.primary, nullptr);
    EXPECT_EQ(stats.liveObjects, 0);
    EXPECT_EQ(stats.liveSurfaces, 0);
    EXPECT_EQ(stats.liveClippers, 0);
  } else {
    EXPECT_EQ(stats.liveObjects, 1);
    EXPECT_EQ(stats.liveClippers, 1);
    // The primary, and the overlay for overlay kinds; every trial surface is gone.
    EXPECT_EQ(stats.liveSurfaces, c.expectedMode == 0 ? 2 : 1);
    EXPECT_EQ(p::CurrentOverlayState().shown, c.expectedMode == 0);
  }
  // Only kinds 18 and 19 draw through DrawDib and keep the library. In the rows where the library
  // loads but DrawDibDraw is missing, the reference must already have been given back.
  EXPECT_EQ(p::ModuleReferenceCount("msvfw32.dll"),
            (c.expectedKind == 18 || c.expectedKind == 19) ? 1 : 0);

  // This is false as soon as one value is missing or different, so it can't tell a partial write
  // from none. The count of 0 or 3 below settles that.
  const bool written = p::RegistryDword(kDirectDrawKey, "EmulationOnly") == 0u &&
                       p::RegistryDword(kDirect3dKey, "SoftwareOnly") == 0u &&
                       p::RegistryDword(kDciKey, "Timeout") == 7u;
  EXPECT_EQ(written, c.expectSettingsWritten);
  EXPECT_EQ(p::RegistryValueCount(), c.expectSettingsWritten ? 3 : 0);
  // Holds for all rows: a key opened for writing must be closed again before Start returns.
  EXPECT_EQ(p::OpenRegistryKeyCount(), 0);

  // Stop reports 0 where Start reports 1.
  EXPECT_EQ(renderer.Stop(), 0);
  const p::DirectDrawStatistics after = p::CurrentDirectDrawStatistics();
  EXPECT_EQ(after.liveObjects, 0);
  EXPECT_EQ(after.liveSurfaces, 0);
  EXPECT_EQ(after.liveClippers, 0);
  // Catches trial surfaces whose memory was never returned, next to the plain object counts.
  EXPECT_EQ(after.videoMemoryInUse, 0u);
  EXPECT_EQ(p::ModuleReferenceCount("DDRAW.DLL"), 0);
  EXPECT_EQ(p::ModuleReferenceCount("msvfw32.dll"), 0);
  // COM is initialised by Start in every mode, so Stop has to balance it even where DirectDraw was
  // never used.
  EXPECT_EQ(p::ComInitialisationCount(), 0);
}

// The case name becomes part of the test name, so gtest needs it to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Paths, RendererStart, ::testing::ValuesIn(kCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Mode 0 is asked for, yet the palette display alone sends Start to mode 3, before the DirectDraw
// library is even loaded.
TEST(RendererStartDetails, EightBitDisplayNeverTouchesDirectDraw) {
  p::DisplayConfig display;
  display.format = p::ScreenFormat::kPalette332;
  p::ResetDisplay(display);
  VideoRenderer renderer;
  renderer.Start(0);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().calls, 0);
  EXPECT_EQ(p::ModuleReferenceCount("DDRAW.DLL"), 0);
  renderer.Stop();
}

// A host that asks for mode 3 gets no DirectDraw probing at all, so nothing can trigger the
// settings write either.
TEST(RendererStartDetails, Mode3CallsNoDirectDrawAndWritesNoSettings) {
  p::ResetDisplay(p::DisplayConfig{});
  VideoRenderer renderer;
  renderer.Start(3);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().calls, 0);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().objectsCreated, 0);
  EXPECT_EQ(p::RegistryValueCount(), 0);
  renderer.Stop();
}

TEST(RendererStartDetails, NoHardwareCreatesTheObjectAgain) {
  p::ResetDisplay(p::DisplayConfig{});
  p::DirectDrawConfig dd;
  dd.noHardware = true;
  p::ConfigureDirectDraw(dd);
  VideoRenderer renderer;
  renderer.Start(0);
  // Two objects were made in total but one is alive: the first, which reported no hardware, is
  // released before its replacement is used.
  EXPECT_EQ(p::CurrentDirectDrawStatistics().objectsCreated, 2);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().liveObjects, 1);
  renderer.Stop();
}

TEST(RendererStartDetails, OnlyTheLookupFailingFreesTheLibraryAgain) {
  p::ResetDisplay(p::DisplayConfig{});
  p::SetModuleExportAvailable("DDRAW.DLL", "DirectDrawCreateEx", false);
  VideoRenderer renderer;
  renderer.Start(1);
  // Checked before Stop, so it is Start itself that must free the loaded library and clear the
  // handle when the lookup fails.
  EXPECT_EQ(renderer.state().directDrawLibrary, nullptr);
  EXPECT_EQ(p::ModuleReferenceCount("DDRAW.DLL"), 0);
  renderer.Stop();
}

// Pairs what the driver reports with the alignment the renderer should store.
struct AlignmentCase {
  bool flag;
  uint32_t driverValue;
  int32_t expected;
};

TEST(RendererStartDetails, DestinationAlignment) {
  // Without the flag the driver's 16 is ignored and 2 is used; with the flag a value of 0 becomes
  // 1, and other values are taken as they are.
  const AlignmentCase cases[] = {{false, 16, 2}, {true, 0, 1}, {true, 4, 4}, {true, 8, 8},
                                 {true, 16, 16}};
  for (const AlignmentCase& c : cases) {
    p::ResetDisplay(p::DisplayConfig{});
    p::DirectDrawConfig dd;
    dd.alignBoundaryDest = c.flag;
    dd.alignBoundaryDestValue = c.driverValue;
    p::ConfigureDirectDraw(dd);
    VideoRenderer renderer;
    // Mode 1 keeps the overlay choice out of it: 16 would rule out an overlay, but the value is
    // still stored.
    renderer.Start(1);
    EXPECT_EQ(renderer.state().destinationAlignment, c.expected)
        << "flag " << c.flag << " value " << c.driverValue;
    renderer.Stop();
  }
}

// Both 16-bit formats report 16 bits, so rgb555 is the only one of the two fields that tells them
// apart. Mode 1 is used so that there is a primary to read the format from.
TEST(RendererStartDetails, PrimaryFormatFlags) {
  struct Case {
    p::ScreenFormat format;
    int32_t bits;
    bool rgb555;
  } cases[] = {{p::ScreenFormat::kRgb555, 16, true},
               {p::ScreenFormat::kRgb565, 16, false},
               {p::ScreenFormat::kBgr24, 24, false},
               {p::ScreenFormat::kBgrx32, 32, false}};
  for (const Case& c : cases) {
    p::DisplayConfig display;
    display.format = c.format;
    p::ResetDisplay(display);
    VideoRenderer renderer;
    renderer.Start(1);
    EXPECT_EQ(renderer.state().displayBits, c.bits);
    EXPECT_EQ(renderer.state().rgb555, c.rgb555);
    renderer.Stop();
  }
}

TEST(RendererStartDetails, ScreenSizeAndScalerFlags) {
  p::DisplayConfig display;
  // A width other than the default shows that the size is read from the display and isn't fixed.
  display.width = 1366;
  display.height = 768;
  p::ResetDisplay(display);
  VideoRenderer renderer;
  renderer.Start(3);
  EXPECT_EQ(renderer.state().screenWidth, 1366);
  EXPECT_EQ(renderer.state().screenHeight, 768);
  EXPECT_EQ(renderer.state().scalerFlags, 1);  // SWS_FAST_BILINEAR and nothing else
  EXPECT_EQ(p::ComInitialisationCount(), 1);
  renderer.Stop();
}

}  // namespace
}  // namespace strova::video
