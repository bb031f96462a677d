// The overlay colour key, lost surfaces and the preview mode of a started renderer.
#include <gtest/gtest.h>

#include "platform/display/direct_draw.h"
#include "platform/display/display_stand_in.h"
#include "video/video_renderer.h"

namespace strova::video {
namespace {

namespace p = strova::platform;

class OverlayRenderer : public ::testing::Test {
 protected:
  // The display has to be reset before the renderer starts, as Start reads the format from it. A
  // failed ASSERT_EQ leaves only this helper, so the calling test would still run on.
  void Start(p::ScreenFormat format, int32_t mode = 0) {
    p::DisplayConfig d;
    d.format = format;
    p::ResetDisplay(d);
    ASSERT_EQ(renderer_.Start(mode), 1);
  }
  // Runs even when a test body ends early on a failed ASSERT, so surfaces don't leak into the next
  // test's counts.
  void TearDown() override { renderer_.Stop(); }
  VideoRenderer renderer_;
};

TEST_F(OverlayRenderer, DefaultKeyOnEachDisplay) {
  struct Case {
    p::ScreenFormat format;
    // The default key RGB(11, 11, 11) as a pixel of each format. In 5-6-5 it is 11>>3 = 1, 11>>2 =
    // 2, 11>>3 = 1, giving 0x0800 + 0x40 + 1 = 0x0841; in 5-5-5 all three parts are 1, giving
    // 0x0421.
    uint32_t key;
  } cases[] = {{p::ScreenFormat::kRgb565, 0x0841},
               {p::ScreenFormat::kRgb555, 0x0421},
               {p::ScreenFormat::kBgr24, 0x0B0B0B},
               {p::ScreenFormat::kBgrx32, 0x0B0B0B}};
  for (const Case& c : cases) {
    // The first pass stops a renderer that was never started, so Stop has to accept that too.
    renderer_.Stop();
    Start(c.format);
    EXPECT_EQ(renderer_.state().renderKind, 2);
    EXPECT_EQ(renderer_.state().surfaceColourKey, c.key);
    const p::OverlayState overlay = p::CurrentOverlayState();
    EXPECT_TRUE(overlay.shown);
    EXPECT_TRUE(overlay.keyed);
    // Low and high value are equal, so the key is one exact colour and not a range.
    EXPECT_EQ(overlay.destKey.dwColorSpaceLowValue, c.key);
    EXPECT_EQ(overlay.destKey.dwColorSpaceHighValue, c.key);
    // Start changes only the format, so these bounds hold for a display of default size.
    EXPECT_EQ(overlay.destRect.right, 1024);
    EXPECT_EQ(overlay.destRect.bottom, 768);
  }
}

TEST_F(OverlayRenderer, SameKeyCallsNothing) {
  Start(p::ScreenFormat::kBgrx32);
  // Start itself makes DirectDraw calls, so the test compares with a count taken after it.
  const int calls = p::CurrentDirectDrawStatistics().calls;
  EXPECT_EQ(renderer_.SetOverlayColourKey(p::RGB(11, 11, 11)), 1);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().calls, calls);
}

TEST_F(OverlayRenderer, NewKeyIsShown) {
  Start(p::ScreenFormat::kBgrx32);
  const int updates = p::CurrentDirectDrawStatistics().overlayUpdates;
  EXPECT_EQ(renderer_.SetOverlayColourKey(p::RGB(255, 0, 128)), 1);
  EXPECT_EQ(renderer_.state().requestedColourKey, p::RGB(255, 0, 128));
  // The requested key stays in p::RGB form, while the surface key is the pixel value with red in
  // the top byte: 255, 0, 128 becomes 0xFF0080.
  EXPECT_EQ(renderer_.state().surfaceColourKey, 0xFF0080u);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().overlayUpdates, updates + 1);
  EXPECT_EQ(p::CurrentOverlayState().destKey.dwColorSpaceLowValue, 0xFF0080u);
}

TEST_F(OverlayRenderer, KeyWithTheSamePixelValueDoesNotUpdateTheOverlay) {
  Start(p::ScreenFormat::kRgb565);
  const int updates = p::CurrentDirectDrawStatistics().overlayUpdates;
  // 12>>3 = 1, 11>>2 = 2 and 13>>3 = 1, the same three parts as the default key.
  EXPECT_EQ(renderer_.SetOverlayColourKey(p::RGB(12, 11, 13)), 1);  // still 0x0841 in 5-6-5
  EXPECT_EQ(renderer_.state().requestedColourKey, p::RGB(12, 11, 13));
  EXPECT_EQ(renderer_.state().surfaceColourKey, 0x0841u);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().overlayUpdates, updates);
}

TEST_F(OverlayRenderer, FailedLockKeepsTheKeyInForce) {
  Start(p::ScreenFormat::kRgb565);
  // The pixel value is found through a lock of the primary. When that fails, the call still
  // returns 1 and the old key stays; black would otherwise have given 0.
  p::FailNextPrimaryLocks(1);
  EXPECT_EQ(renderer_.SetOverlayColourKey(p::RGB(0, 0, 0)), 1);
  EXPECT_EQ(renderer_.state().surfaceColourKey, 0x0841u);
  EXPECT_EQ(p::CurrentOverlayState().destKey.dwColorSpaceLowValue, 0x0841u);
}

TEST_F(OverlayRenderer, KeyOutsideOverlayKindsOnlyStored) {
  // Mode 1 draws through offscreen surfaces, so there is no overlay to update and the key is
  // merely remembered.
  Start(p::ScreenFormat::kBgrx32, 1);
  ASSERT_EQ(renderer_.state().renderKind, 3);
  const int calls = p::CurrentDirectDrawStatistics().calls;
  EXPECT_EQ(renderer_.SetOverlayColourKey(p::RGB(1, 2, 3)), 1);
  EXPECT_EQ(renderer_.state().requestedColourKey, p::RGB(1, 2, 3));
  EXPECT_EQ(p::CurrentDirectDrawStatistics().calls, calls);
}

TEST_F(OverlayRenderer, RequestedKeyBeforeStartIsUsedAtStart) {
  // The fixture's Start helper would reset and start in one go; here the key must be set in
  // between.
  p::ResetDisplay(p::DisplayConfig{});
  renderer_.SetOverlayColourKey(p::RGB(1, 2, 3));
  ASSERT_EQ(renderer_.Start(0), 1);
  EXPECT_EQ(renderer_.state().surfaceColourKey, 0x010203u);
}

TEST_F(OverlayRenderer, RestoreAfterLostSurfacesShowsTheOverlayAgain) {
  Start(p::ScreenFormat::kRgb565);
  // A key other than the default shows that the restore reapplies the current one: in 5-6-5
  // magenta is 0xF800 + 0x1F = 0xF81F.
  renderer_.SetOverlayColourKey(p::RGB(255, 0, 255));
  p::LoseAllSurfaces();
  EXPECT_FALSE(p::CurrentOverlayState().shown);
  EXPECT_EQ(renderer_.state().primary->IsLost(), p::DDERR_SURFACELOST);
  EXPECT_EQ(renderer_.RestoreSurfaces(), 1);
  EXPECT_EQ(renderer_.state().primary->IsLost(), p::DD_OK);
  EXPECT_EQ(renderer_.state().overlay->IsLost(), p::DD_OK);
  const p::OverlayState overlay = p::CurrentOverlayState();
  EXPECT_TRUE(overlay.shown);
  EXPECT_EQ(overlay.destKey.dwColorSpaceLowValue, 0xF81Fu);
}

TEST_F(OverlayRenderer, RestoreWithNothingLostChangesNothing) {
  Start(p::ScreenFormat::kBgrx32);
  const int updates = p::CurrentDirectDrawStatistics().overlayUpdates;
  EXPECT_EQ(renderer_.RestoreSurfaces(), 1);
  EXPECT_EQ(p::CurrentDirectDrawStatistics().overlayUpdates, updates);
}

TEST_F(OverlayRenderer, RestoreWithoutDirectDraw) {
  Start(p::ScreenFormat::kBgrx32, 3);
  EXPECT_EQ(renderer_.RestoreSurfaces(), 1);
  // Compared with zero and not with an earlier count, because in mode 3 neither Start nor
  // RestoreSurfaces may call DirectDraw.
  EXPECT_EQ(p::CurrentDirectDrawStatistics().calls, 0);
}

// PreviewMode can be asked before Start and then answers 3, the mode that holds no DirectDraw
// objects.
TEST(RendererPreview, ModeBeforeStartIsTheDefaultKind) {
  VideoRenderer renderer;
  EXPECT_EQ(renderer.PreviewMode(), 3);
}

}  // namespace
}  // namespace strova::video
