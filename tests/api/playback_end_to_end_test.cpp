// Channels that play, through the C functions against strova-dvrsim on 127.0.0.1 and the
// headless display: pacing, speed, pause, seek and the end of a recording under a held
// playback clock; refusals; the channel count; surfaces and windows across reopens; pictures
// against ffmpeg's decode of the same frames.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "playback_fixture.h"

namespace strova::playback_testing {
namespace {

using platform::WindowMessage;

// The picture in a still and in the window against ffmpeg's decode, converted the same way.
// Our decoder filters its output and ffmpeg's does not. Measured: 42.3 dB at the worst frame
// for stills and windows alike, at most about 8 dB against the neighbouring frame.
constexpr double kStillPsnrFloor = 38.0;
constexpr double kWindowPsnrFloor = 38.0;

class Playback : public ConnectedPlaybackTest {
 protected:
  // Takes the next frame of channel `c` by stepping the held clock: a step one millisecond
  // short of (interval - 1) takes nothing, the last millisecond takes exactly one frame.
  void NextFrame(int c, uint32_t interval) {
    const size_t before = log_.Count(c);
    WaitQueued(c, 1);
    if (interval >= 2) {
      Step(interval - 2);
      EXPECT_EQ(log_.Count(c), before) << "taken before its interval had passed";
    }
    Step(interval >= 2 ? 1 : interval);
    EXPECT_EQ(log_.Count(c), before + 1);
  }

  std::vector<uint8_t> StillOf(int c) {
    const std::string path = (MakeRecordings().folder / ("still-" + std::to_string(c) + ".bmp")).string();
    if (C_Strova_CapImageBmp(c, path.c_str()) != 1) return {};
    int w = 0, h = 0;
    std::vector<uint8_t> bgr = ReadBmpBgr(path, &w, &h);
    if (w != kQcifWidth || h != kQcifHeight) return {};
    return bgr;
  }

  std::vector<uint8_t> ReferenceBgr(int frameIndex) {
    return ToBgr(MakeRecordings().qcifReference.frames[frameIndex], kQcifWidth, kQcifHeight,
                 kQcifWidth, kQcifHeight);
  }
};

TEST_F(Playback, OpenByNameReportsTheRecordingAndTheFieldsOpenTheSame) {
  ASSERT_EQ(C_Strova_OpenFile(0, kName25), 1u);
  EXPECT_EQ(C_Strova_GetTotalFrames(0), 30u);
  EXPECT_EQ(C_Strova_GetCurrentFrameRate(0), 25);
  EXPECT_EQ(C_Strova_GetTotalTime(0), 1200);
  EXPECT_EQ(C_Strova_GetPlayedFrames(0), 0u);
  EXPECT_EQ(Channel(0).frameInterval.load(), 40u);
  EXPECT_EQ(Channel(0).playing.load(), 0u) << "opened, stopped";

  ASSERT_EQ(C_Strova_OpenFile(1, kName12), 1u);
  EXPECT_EQ(C_Strova_GetCurrentFrameRate(1), 12);
  EXPECT_EQ(C_Strova_GetTotalTime(1), 2400);
  EXPECT_EQ(Channel(1).frameInterval.load(), 80u);

  // The example name is recording channel 3, disk C (2), type ALC (9), 2010-08-17 15:13:12.
  ASSERT_EQ(C_Strova_OpenFileInternal(2, 3, 2, 9, 2010, 8, 17, 15, 13, 12), 1u);
  EXPECT_EQ(C_Strova_GetTotalFrames(2), 30u);
  EXPECT_NE(dvr_->WaitForLine("on channel 2 from"), "");
  EXPECT_NE(dvr_->AllOutput().find("15-13-12-C03-ALC.avi on channel 2"), std::string::npos)
      << dvr_->AllOutput();
}

TEST_F(Playback, FramesComeOneIntervalApartAtEachRateAndSpeed) {
  struct Case {
    const char* what;
    const char* recording;
    std::function<void(int)> speed;
    uint32_t interval;
  };
  const std::vector<Case> cases = {
      {"25 fps", kName25, [](int) {}, 40},
      {"12.5 fps", kName12, [](int) {}, 80},
      {"slow at 25 fps", kName25, [](int c) { EXPECT_EQ(C_Strova_Slow(c, 7), 1u); }, 80},
      {"slow at 12.5 fps", kName12, [](int c) { EXPECT_EQ(C_Strova_Slow(c, 0), 1u); }, 160},
      {"normal after slow", kName25,
       [](int c) {
         EXPECT_EQ(C_Strova_Slow(c, 0), 1u);
         EXPECT_EQ(C_Strova_Normal(c), 1u);
       },
       40},
  };
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  // A channel of its own for each case, so no frame of one case is in flight in the next.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const int c = static_cast<int>(i);
    ASSERT_EQ(C_Strova_OpenFile(c, cases[i].recording), 1u);
    cases[i].speed(c);
    EXPECT_EQ(Channel(c).frameInterval.load(), cases[i].interval);
    ASSERT_EQ(C_Strova_Start(c), 1u);
    WaitTaken(c, 1);
    for (int k = 0; k < 4; ++k) NextFrame(c, cases[i].interval);
    ASSERT_EQ(C_Strova_Stop(c), 1u);

    const auto taken = log_.ForChannel(c);
    ASSERT_EQ(taken.size(), 5u);
    for (size_t k = 0; k < taken.size(); ++k) {
      EXPECT_EQ(taken[k].frame, k + 1) << "in the recording's order";
      EXPECT_TRUE(taken[k].drawn);
      if (k > 0) {
        EXPECT_EQ(taken[k].now - taken[k - 1].now, cases[i].interval - 1);
      }
    }
  }
}

TEST_F(Playback, FastTakesAFrameOnEveryPassWithoutTheClockMoving) {
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  ASSERT_EQ(C_Strova_OpenFile(3, kName25), 1u);
  ASSERT_EQ(C_Strova_Fast(3, 0), 1u);
  EXPECT_EQ(Channel(3).frameInterval.load(), 0u);
  ASSERT_EQ(C_Strova_Start(3), 1u);
  WaitTaken(3, 12);
  const auto taken = log_.ForChannel(3);
  for (size_t k = 0; k < taken.size(); ++k) {
    EXPECT_EQ(taken[k].frame, k + 1);
    EXPECT_EQ(taken[k].now, kHeldClockStart);
    if (k > 0) {
      EXPECT_GT(taken[k].pass, taken[k - 1].pass) << "one frame a pass at most";
    }
  }
  // Back to the recording's rate.
  ASSERT_EQ(C_Strova_Normal(3), 1u);
  Settle();
  const size_t count = log_.Count(3);
  NextFrame(3, 40);
  EXPECT_EQ(log_.Count(3), count + 1);
}

TEST_F(Playback, PauseKeepsTheQueuedFramesAndResumeShowsThemOldestFirst) {
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  ASSERT_EQ(C_Strova_OpenFile(0, kName25), 1u);
  ASSERT_EQ(C_Strova_Start(0), 1u);
  WaitTaken(0, 1);
  WaitQueued(0, 5);  // frames 2 to 6 at least

  ASSERT_EQ(C_Strova_Pause(0, 1), 1u);
  Step(1000);
  EXPECT_EQ(log_.Count(0), 1u) << "nothing taken while paused";
  EXPECT_GE(Channel(0).buffers.QueuedCount(), 5);

  ASSERT_EQ(C_Strova_Pause(0, 0), 1u);
  Settle();  // long overdue: taken at once
  EXPECT_EQ(log_.Count(0), 2u);
  for (int k = 0; k < 4; ++k) NextFrame(0, 40);
  EXPECT_EQ(FrameLog::Frames(log_.ForChannel(0)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));

  // Stop holds the same way; Start plays the opened channel on.
  ASSERT_EQ(C_Strova_Stop(0), 1u);
  Step(500);
  EXPECT_EQ(log_.Count(0), 6u);
  ASSERT_EQ(C_Strova_Start(0), 1u);
  Settle();
  EXPECT_EQ(FrameLog::Frames(log_.ForChannel(0)).back(), 7u);
}

TEST_F(Playback, SetPlayedTimeContinuesFromTheFrameOfThatTimeAndClampsToTheEnd) {
  auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  ASSERT_EQ(C_Strova_SetFileEndMsg(2, reinterpret_cast<HWND>(window), kEndMessage), 1u);
  ASSERT_EQ(C_Strova_OpenFile(2, kName25), 1u);
  ASSERT_EQ(C_Strova_Start(2), 1u);
  WaitTaken(2, 1);
  WaitQueued(2, 5);  // nothing left on order

  // 400 ms at 25 fps is frame 10: the DVR goes on with its eleventh frame, an I-VOP.
  ASSERT_EQ(C_Strova_SetPlayedTime(2, 400), 1u);
  EXPECT_NE(dvr_->WaitForLine("seek on channel 2 to frame 10 "), "") << dvr_->AllOutput();
  NextFrame(2, 40);
  EXPECT_GE(Psnr(StillOf(2), ReferenceBgr(10)), kStillPsnrFloor) << "the picture of frame 11";
  for (int k = 0; k < 2; ++k) NextFrame(2, 40);
  EXPECT_EQ(FrameLog::Frames(log_.ForChannel(2)), (std::vector<uint64_t>{1, 11, 12, 13}))
      << "the queued frames 2 to 6 were dropped";
  EXPECT_GE(C_Strova_GetPlayedTime(2), 13 * 40) << "from the frames received";

  // 10 s would be frame 250 of a 30-frame recording: the seek asks for frame 30, the end.
  ASSERT_EQ(C_Strova_SetPlayedTime(2, 10'000), 1u);
  EXPECT_NE(dvr_->WaitForLine("seek on channel 2 to frame 30 "), "") << dvr_->AllOutput();
  ASSERT_TRUE(WaitUntil([&] { return Channel(2).endPending.load() != 0; }));
  WindowMessage message;
  Settle();
  EXPECT_FALSE(platform::TakeWindowMessage(window, &message)) << "not before the frame is due";
  // Frames asked for before the seek may still be queued ahead of the marker; they are shown
  // first, a frame interval apart, and the end comes a frame after the last of them.
  bool ended = false;
  for (int step = 0; step < 8 && !ended; ++step) {
    Step(40);
    ended = platform::TakeWindowMessage(window, &message);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(Channel(2).buffers.QueuedCount(), 0) << "nothing left queued at the end";
  EXPECT_EQ(message.message, kEndMessage);
  EXPECT_EQ(message.wParam, 2u);
  EXPECT_EQ(Channel(2).playing.load(), 0u);
  EXPECT_EQ(C_Strova_GetPlayedFrames(2), 31u) << "the end marker's number";
  platform::DestroyStandInWindow(window);
}

TEST_F(Playback, SetPlayedTimeWithoutTheDvrFlushesAndPlaysButSendsNothing) {
  // The DVR closes the connection after its sixth frame. Frames are asked for one at a time,
  // so the first five have arrived by then; the sixth may be cut off by the close.
  StopLibrary();
  StartDvr({"--close-after-frames", "6"});
  StartLibrary();
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  ASSERT_EQ(C_Strova_OpenFile(3, kName25), 1u);
  ASSERT_EQ(C_Strova_Start(3), 1u);
  WaitTaken(3, 1);
  ASSERT_TRUE(WaitUntil([] { return core::Library().connection.loggedIn.load() == 0; }))
      << "the closed connection ends the login";
  ASSERT_GE(Channel(3).buffers.QueuedCount(), 4);
  ASSERT_EQ(C_Strova_Pause(3, 1), 1u);
  EXPECT_EQ(C_Strova_SetPlayedTime(3, 400), 0u);
  EXPECT_EQ(Channel(3).buffers.QueuedCount(), 0) << "flushed all the same";
  EXPECT_EQ(Channel(3).playing.load(), 1u) << "and playing, though it was paused";
  Step(100);
  EXPECT_EQ(log_.Count(3), 1u) << "nothing left to take";
}

// With frames in flight (the default) and in lock-step (`playback.frames_in_flight` 1).
TEST_F(Playback, EndOfTheRecordingPostsOnceWithTheChannelAndStopsIt) {
  struct RestoreDefault {
    ~RestoreDefault() { C_Strova_SetSetting("playback.frames_in_flight", "5"); }
  } restore;
  for (const char* inFlight : {"5", "1"}) {
    SCOPED_TRACE(std::string("frames in flight ") + inFlight);
    if (std::string(inFlight) == "1") {
      StopLibrary();
      ASSERT_EQ(C_Strova_SetSetting("playback.frames_in_flight", inFlight), 1u);
      StartLibrary();
    }
    EXPECT_EQ(core::Library().parts->worker->lock_step(), std::string(inFlight) == "1");
    auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
    ASSERT_EQ(C_Strova_SetFileEndMsg(7, reinterpret_cast<HWND>(window), kEndMessage), 1u);
    ASSERT_EQ(C_Strova_OpenFile(7, kName12), 1u);
    ASSERT_EQ(C_Strova_Fast(7, 0), 1u);
    ASSERT_EQ(C_Strova_Start(7), 1u);
    WindowMessage message;
    ASSERT_TRUE(WaitUntil([&] { return platform::TakeWindowMessage(window, &message); }, 10'000))
        << dvr_->AllOutput();
    EXPECT_EQ(message.message, kEndMessage);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_EQ(message.lParam, 0);
    EXPECT_EQ(Channel(7).playing.load(), 0u);
    EXPECT_EQ(Channel(7).buffers.QueuedCount(), 0) << "nothing left queued";
    Settle();
    const size_t taken = log_.Count(7);
    // Nothing more is asked for or taken, and the message is not posted again.
    Settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(platform::TakeWindowMessage(window, &message)) << "posted once";
    EXPECT_EQ(log_.Count(7), taken);
    EXPECT_EQ(C_Strova_GetPlayedFrames(7), 31u);
    // The frames queued ahead of the end marker are shown before the end.
    EXPECT_EQ(taken, static_cast<size_t>(kQcifFrames));
    std::vector<uint64_t> expected;
    for (uint64_t f = 1; f <= taken; ++f) expected.push_back(f);
    EXPECT_EQ(FrameLog::Frames(log_.ForChannel(7)), expected) << "no frame lost or repeated";
    platform::DestroyStandInWindow(window);
  }
}

TEST_F(Playback, RefusedOpenPostsTheMessageAndSetsTheDvrsCode) {
  auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
  ASSERT_EQ(C_Strova_SetFileEndMsg(4, reinterpret_cast<HWND>(window), kEndMessage), 1u);
  EXPECT_EQ(C_Strova_OpenFile(4, kNameMissing), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), 3) << "the DVR's code for no such recording";
  WindowMessage message;
  ASSERT_TRUE(platform::TakeWindowMessage(window, &message));
  EXPECT_EQ(message.message, kEndMessage);
  EXPECT_EQ(message.wParam, 4u);
  EXPECT_FALSE(platform::TakeWindowMessage(window, &message)) << "posted once";
  EXPECT_EQ(C_Strova_Start(4), 1u);
  EXPECT_EQ(Channel(4).playing.load(), 0u) << "never opened: Start leaves it stopped";

  // The example name with C04 in the second place is refused before anything is sent.
  const int32_t code = C_GetNetLocalPort();
  EXPECT_EQ(C_Strova_OpenFile(4, "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C04-ALC.avi"), 0u);
  EXPECT_EQ(C_GetNetLocalPort(), code);
  EXPECT_FALSE(platform::TakeWindowMessage(window, &message));

  // A refused open of a playing channel leaves it playing its recording.
  ASSERT_EQ(C_Strova_OpenFile(5, kName25), 1u);
  ASSERT_EQ(C_Strova_Start(5), 1u);
  WaitTaken(5, 1);
  EXPECT_EQ(C_Strova_OpenFile(5, kNameMissing), 0u);
  EXPECT_EQ(Channel(5).playing.load(), 1u);
  WaitTaken(5, 2);
  EXPECT_EQ(FrameLog::Frames(log_.ForChannel(5)), (std::vector<uint64_t>{1, 2}));
  platform::DestroyStandInWindow(window);
}

TEST_F(Playback, ChannelCountLoweredToFourStopsTheChannelsAboveIt) {
  StopLibrary();
  StartDvr({"--channels", "4"});
  StartLibrary();
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  const int above[] = {4, 31};  // the first and the last channel beyond the count
  for (int c : {1, 4, 31}) {
    ASSERT_EQ(C_Strova_OpenFile(c, kName25), 1u);
    ASSERT_EQ(C_Strova_Start(c), 1u);
    WaitTaken(c, 1);
  }
  for (int k = 0; k < 2; ++k) {
    for (int c : above) WaitQueued(c, 1);
    NextFrame(1, 40);
  }
  for (int c : above) EXPECT_EQ(log_.Count(c), 3u) << c << " played while the count was 32";

  EXPECT_EQ(C_Strova_GetTotalChannels(), 4);
  Settle();
  size_t before[2] = {log_.Count(above[0]), log_.Count(above[1])};
  for (int k = 0; k < 4; ++k) NextFrame(1, 40);
  for (int i = 0; i < 2; ++i) {
    const int c = above[i];
    EXPECT_EQ(log_.Count(c), before[i]) << "channel " << c << " is no longer decoded";
    EXPECT_EQ(Channel(c).playing.load(), 1u) << "though its flag is untouched";
    EXPECT_EQ(C_Strova_Start(c), 0u);
    EXPECT_EQ(C_Strova_GetTotalFrames(c), 0u);
    EXPECT_EQ(C_Strova_GetCurrentFrameRate(c), 0);
  }
  EXPECT_EQ(C_Strova_GetTotalFrames(1), 30u);
}

TEST_F(Playback, StillsAndTheWindowShowTheRecordingsFrames) {
  for (int32_t mode : {1, 3}) {
    StopLibrary();
    StartLibrary(mode);
    SCOPED_TRACE("display mode " + std::to_string(mode) + ", preview mode " +
                 std::to_string(C_Strova_GetPreviewMode()));
    auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
    core::HoldPlaybackClockForTesting(kHeldClockStart);
    ASSERT_EQ(C_Strova_OpenFile(0, kName25), 1u);
    ASSERT_EQ(C_Strova_SetWnd(0, reinterpret_cast<HWND>(window), nullptr), 1u);
    ASSERT_EQ(C_Strova_Start(0), 1u);
    WaitTaken(0, 1);
    double stillMin = 99, windowMin = 99, stillSum = 0, windowSum = 0;
    for (int frame = 1; frame <= 7; ++frame) {
      if (frame > 1) NextFrame(0, 40);
      ASSERT_EQ(log_.ForChannel(0).back().frame, static_cast<uint64_t>(frame));
      const std::vector<uint8_t> reference = ReferenceBgr(frame - 1);
      const double still = Psnr(StillOf(0), reference);
      const double shown = Psnr(platform::ReadWindowBgr(window), reference);
      // Against the neighbouring frame the picture is clearly worse: it is this frame.
      const double neighbour = Psnr(StillOf(0), ReferenceBgr(frame));
      EXPECT_GT(still, neighbour + 3) << "frame " << frame;
      stillMin = std::min(stillMin, still);
      windowMin = std::min(windowMin, shown);
      stillSum += still;
      windowSum += shown;
    }
    std::printf(
        "display mode %d (preview %d): PSNR still min %.2f mean %.2f dB, window min %.2f "
        "mean %.2f dB\n",
        mode, C_Strova_GetPreviewMode(), stillMin, stillSum / 7, windowMin, windowSum / 7);
    EXPECT_GE(stillMin, kStillPsnrFloor);
    EXPECT_GE(windowMin, kWindowPsnrFloor);
    platform::DestroyStandInWindow(window);
    core::ReleasePlaybackClockForTesting();
  }
}

// Stills taken while the channel decodes as fast as it can: each is one whole frame of the
// recording, never parts of two (the sanitizer builds also see any read under a decode).
TEST_F(Playback, StillsTakenWhilePlayingAreWholeFrames) {
  auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
  ASSERT_EQ(C_Strova_SetFileEndMsg(0, reinterpret_cast<HWND>(window), kEndMessage), 1u);
  ASSERT_EQ(C_Strova_OpenFile(0, kName25), 1u);
  ASSERT_EQ(C_Strova_Fast(0, 0), 1u);
  ASSERT_EQ(C_Strova_Start(0), 1u);
  WaitTaken(0, 1);
  std::vector<std::vector<uint8_t>> references;
  for (int f = 0; f < kQcifFrames; ++f) references.push_back(ReferenceBgr(f));
  platform::WindowMessage message;
  int stills = 0;
  double worst = 99;
  while (!platform::TakeWindowMessage(window, &message) && stills < 200) {
    const std::vector<uint8_t> still = StillOf(0);
    ASSERT_FALSE(still.empty());
    double best = 0;
    for (const auto& reference : references) best = std::max(best, Psnr(still, reference));
    worst = std::min(worst, best);
    ++stills;
  }
  std::printf("%d stills while playing: worst match %.2f dB\n", stills, worst);
  EXPECT_GT(stills, 0);
  EXPECT_GE(worst, kStillPsnrFloor);
  platform::DestroyStandInWindow(window);
}

// Opening a channel again while it decodes replaces its decoder only after the decode that
// runs has finished with it; the channel then plays the recording from its start.
TEST_F(Playback, ReopenWhilePlayingReplacesTheDecoderSafely) {
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(C_Strova_OpenFile(1, round % 2 == 0 ? kName25 : kNameCif), 1u) << round;
    ASSERT_EQ(C_Strova_Fast(1, 0), 1u);
    ASSERT_EQ(C_Strova_Start(1), 1u);
    const size_t before = log_.Count(1);
    WaitTaken(1, before + 3);
  }
  size_t starts = 0;
  for (const auto& t : log_.ForChannel(1)) starts += t.frame == 1 ? 1 : 0;
  EXPECT_EQ(starts, 6u) << "each open begins at the recording's first frame";
  EXPECT_EQ(C_Strova_GetTotalFrames(1), static_cast<uint32_t>(kCifFrames));
}

TEST_F(Playback, ReopenOfTheSameSizeKeepsTheWindowAnotherSizeNeedsSetWnd) {
  auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
  HWND host = reinterpret_cast<HWND>(window);
  const platform::COLORREF fill = platform::RGB(1, 2, 3);
  auto showsOnlyTheFill = [&] {
    const std::vector<uint8_t> bgr = platform::ReadWindowBgr(window);
    for (size_t i = 0; i + 2 < bgr.size(); i += 3) {
      if (bgr[i] != 3 || bgr[i + 1] != 2 || bgr[i + 2] != 1) return false;
    }
    return true;
  };
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  ASSERT_EQ(C_Strova_OpenFile(0, kName25), 1u);
  ASSERT_EQ(C_Strova_SetWnd(0, host, nullptr), 1u);
  ASSERT_EQ(C_Strova_Start(0), 1u);
  WaitTaken(0, 1);
  EXPECT_GE(Psnr(platform::ReadWindowBgr(window), ReferenceBgr(0)), kWindowPsnrFloor);

  // Another recording of the same size: the surface and its window stay bound.
  ASSERT_EQ(C_Strova_Stop(0), 1u);
  platform::PaintWindow(window, fill);
  ASSERT_TRUE(showsOnlyTheFill());
  ASSERT_EQ(C_Strova_OpenFile(0, kNameSameSize), 1u);
  // Until the new recording's first picture the window shows black, not the old picture.
  const std::vector<uint8_t> reopened = platform::ReadWindowBgr(window);
  EXPECT_TRUE(std::all_of(reopened.begin(), reopened.end(), [](uint8_t v) { return v <= 8; }))
      << "the reopened window is black";
  ASSERT_EQ(C_Strova_Start(0), 1u);
  Step(40);
  WaitTaken(0, 2);
  EXPECT_EQ(log_.ForChannel(0).back().frame, 1u) << "the new recording from its start";
  EXPECT_GE(Psnr(platform::ReadWindowBgr(window), ReferenceBgr(0)), kWindowPsnrFloor);

  // Another size: the picture is drawn to a new surface that has no window yet.
  ASSERT_EQ(C_Strova_Stop(0), 1u);
  platform::PaintWindow(window, fill);
  ASSERT_EQ(C_Strova_OpenFile(0, kNameCif), 1u);
  EXPECT_EQ(C_Strova_GetTotalFrames(0), static_cast<uint32_t>(kCifFrames));
  ASSERT_EQ(C_Strova_Start(0), 1u);
  Step(40);
  WaitTaken(0, 3);
  EXPECT_TRUE(log_.ForChannel(0).back().drawn);
  EXPECT_TRUE(showsOnlyTheFill()) << "no window until SetWnd";
  ASSERT_EQ(C_Strova_SetWnd(0, host, nullptr), 1u);
  NextFrame(0, 40);
  EXPECT_TRUE(log_.ForChannel(0).back().drawn);
  EXPECT_FALSE(showsOnlyTheFill()) << "drawn once bound";
  platform::DestroyStandInWindow(window);
}

// Calls that change a channel wake every decode thread (a frame arriving wakes only the
// one that waits for it), so each such call is seen at once, not at the next due frame.
class DecodeThreadWakes : public PlaybackTest {
 protected:
  static constexpr int kThreads = 3;

  void SetUp() override {
    PlaybackTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(C_Strova_SetSetting("playback.decode_threads", std::to_string(kThreads).c_str()), 1u);
    StartDvr();
    if (HasFatalFailure()) return;
    StartLibrary();
  }
  void TearDown() override {
    PlaybackTest::TearDown();
    core::ResetSettings();
  }

  // Runs `call` with every thread asleep and tells whether it woke all of them.
  bool WokeEveryThread(const std::function<void()>& call) {
    Settle();
    if (!WaitUntil([&] { return Loop().AllThreadsAsleep(); })) return false;
    const uint64_t before = Loop().SignalledWakeups();
    call();
    return WaitUntil([&] { return Loop().SignalledWakeups() >= before + kThreads; });
  }
};

TEST_F(DecodeThreadWakes, StillsAndChannelCallsWakeEveryThread) {
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  ASSERT_EQ(C_Strova_OpenFile(0, kName25), 1u);
  ASSERT_EQ(C_Strova_Start(0), 1u);
  WaitTaken(0, 1);
  WaitQueued(0, 5);  // nothing left on order, so no frame arrives meanwhile
  ASSERT_EQ(Loop().Threads(), kThreads);
  const std::string still = (MakeRecordings().folder / "still-wake.bmp").string();
  EXPECT_TRUE(WokeEveryThread([&] { EXPECT_EQ(C_Strova_CapImageBmp(0, still.c_str()), 1); }))
      << "a still's end";
  EXPECT_TRUE(WokeEveryThread([] { EXPECT_EQ(C_Strova_Pause(0, 1), 1u); })) << "pause";
  EXPECT_TRUE(WokeEveryThread([] { EXPECT_EQ(C_Strova_Pause(0, 0), 1u); })) << "resume";
  EXPECT_TRUE(WokeEveryThread([] { EXPECT_EQ(C_Strova_Slow(0, 0), 1u); })) << "speed";
  EXPECT_EQ(log_.Count(0), 1u) << "the held clock did not move: nothing more was due";
}

}  // namespace
}  // namespace strova::playback_testing
