/*
 * Exercises the bookkeeping that decides which video frames to ask for next, which arriving ones
 * to take and when to stop waiting. Restart sets the position, NextRequest hands out requests up
 * to a limit, and Accept takes frames in rising order. A request names the frame before the wanted
 * one, so the numbers from AskAll are one lower than the frames later given to Take. The
 * round-trip tests cover the waiting time that follows from measured answers.
 */
#include "dvr/frame_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace strova::dvr {
namespace {

// Asks until the window is full; the request fields in order.
std::vector<uint64_t> AskAll(ChannelWindow& window, int limit, uint32_t now) {
  // The loop ends because each request handed out counts as in flight until the limit is reached.
  std::vector<uint64_t> fields;
  uint64_t field = 0;
  while (window.NextRequest(limit, now, &field)) fields.push_back(field);
  return fields;
}

// Drops the round-trip measurement that Accept also reports, so tests can look at the taking
// alone.
bool Take(ChannelWindow& window, uint64_t frame, uint32_t now = 0) {
  bool measured = false;
  uint32_t roundTrip = 0;
  return window.Accept(frame, now, &measured, &roundTrip);
}

TEST(ChannelWindowTest, AsksAheadWithinTheLimitNamingTheFrameBefore) {
  ChannelWindow window;
  window.Restart(250);
  EXPECT_EQ(AskAll(window, 5, 0), (std::vector<uint64_t>{250, 251, 252, 253, 254}));
  EXPECT_TRUE(AskAll(window, 5, 0).empty()) << "what is asked for is not asked again";
  EXPECT_EQ(window.in_flight(), 5);
  // The limit covers everything in flight and not just new requests: 9 − 5 = 4.
  EXPECT_EQ(AskAll(window, 9, 0).size(), 4u);
  EXPECT_EQ(AskAll(window, 1000, 0).size(), kMaxFramesInFlight - 9u) << "never beyond the cap";
}

TEST(ChannelWindowTest, TakesFramesOnlyInTurnAndNeverTwice) {
  ChannelWindow window;
  window.Restart(0);
  AskAll(window, 5, 0);  // frames 1 to 5
  struct Step {
    uint64_t frame;
    bool taken;
  };
  const Step steps[] = {
      {1, true},  {1, false},  // twice
      {3, true},               // 2 skipped: it would come out of turn now
      {2, false}, {6, false},  // never asked for
      {0, false}, {4, true},  {5, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frame);
    EXPECT_EQ(Take(window, s.frame), s.taken);
  }
  EXPECT_EQ(window.in_flight(), 0) << "2 is forgotten once 3 is taken";
  EXPECT_EQ(window.last(), 5u);
  EXPECT_EQ(AskAll(window, 1, 0), std::vector<uint64_t>{5});
}

TEST(ChannelWindowTest, ARestartVoidsWhatWasAskedBefore) {
  ChannelWindow window;
  window.Restart(500);
  AskAll(window, 5, 0);  // 501 to 505 on their way
  window.Restart(100);   // a seek back
  EXPECT_FALSE(Take(window, 501)) << "a frame of the old position";
  // These two requests ask for frames 101 and 102, the ones taken below; 505 was asked for before
  // the restart and stays refused.
  EXPECT_EQ(AskAll(window, 2, 0), (std::vector<uint64_t>{100, 101}));
  EXPECT_FALSE(Take(window, 505));
  EXPECT_TRUE(Take(window, 101));
  EXPECT_TRUE(Take(window, 102));
}

TEST(ChannelWindowTest, OldAnswersWithinTheNewWindowDoNotSkipTheFramesAfterASeek) {
  ChannelWindow window;
  window.Restart(0);
  AskAll(window, 26, 0);  // 1 to 26
  for (uint64_t frame = 1; frame <= 21; ++frame) ASSERT_TRUE(Take(window, frame));
  window.Forget();        // stopped for the seek; 22 to 26 are still on their way
  window.Restart(10);     // the seek: frames after 10 come next
  // The new requests cover 11 to 26 and so overlap the old 22 to 26. If a late 22 were taken, 11
  // to 21 would count as skipped and be lost.
  ASSERT_EQ(AskAll(window, 16, 0).size(), 16u);  // 11 to 26
  for (uint64_t frame = 22; frame <= 26; ++frame) {
    EXPECT_FALSE(Take(window, frame)) << frame << " answers a request of before the seek";
  }
  for (uint64_t frame = 11; frame <= 13; ++frame) EXPECT_TRUE(Take(window, frame)) << frame;
  // The old answers are through: a frame that never completes (14) is skipped again.
  EXPECT_TRUE(Take(window, 15));
  EXPECT_EQ(window.last(), 15u);
}

TEST(ChannelWindowTest, GivenUpRequestsAreAskedAgainOldestFirst) {
  ChannelWindow window;
  window.Restart(0);
  AskAll(window, 2, 1000);                                       // 1 and 2
  EXPECT_EQ(AskAll(window, 3, 1500), std::vector<uint64_t>{2});  // 3, later
  // The first two requests are 2999 − 1000 = 1999 ms old here and survive. At 2000 ms, the bound
  // itself, they are given up.
  window.GiveUpOlderThan(2999, 2000);
  EXPECT_EQ(window.in_flight(), 3);
  window.GiveUpOlderThan(3000, 2000);
  EXPECT_EQ(window.in_flight(), 1) << "3 is younger";
  EXPECT_EQ(AskAll(window, 3, 3000), (std::vector<uint64_t>{0, 1}));
  // Across the wrap of the millisecond clock.
  ChannelWindow wrapped;
  wrapped.Restart(0);
  // The clock has 256 ms left before it wraps, and 0x6D0 is 1744, so 256 + 1744 = 2000 ms pass in
  // the second check.
  AskAll(wrapped, 1, 0xFFFFFF00u);
  wrapped.GiveUpOlderThan(0x6CFu, 2000);  // 2000 - 1 ms later
  EXPECT_EQ(wrapped.in_flight(), 1);
  wrapped.GiveUpOlderThan(0x6D0u, 2000);
  EXPECT_EQ(wrapped.in_flight(), 0);
}

TEST(ChannelWindowTest, OneEndMarkEndsTheRecordingAndStartingAgainAsksForItAgain) {
  ChannelWindow window;
  window.Restart(97);
  AskAll(window, 5, 0);  // 98 to 102; the recording has 99 frames, the end mark is 100
  EXPECT_TRUE(Take(window, 98));
  EXPECT_TRUE(Take(window, 99));
  EXPECT_TRUE(Take(window, 100));
  window.End(100);
  EXPECT_FALSE(Take(window, 100)) << "the mark that answers a request past the end";
  EXPECT_FALSE(Take(window, 100));
  // A limit of 1 still lets a request through, so End has cleared 101 and 102 from flight. Field
  // 99 asks for the mark, frame 100, again.
  EXPECT_EQ(AskAll(window, 1, 0), std::vector<uint64_t>{99});
  EXPECT_TRUE(Take(window, 100));
}

TEST(FrameRoundTripTest, GiveUpBoundFollowsTheSmoothedRoundTripWithinItsLimits) {
  FrameRoundTrip none;
  EXPECT_EQ(none.GiveUpBound(), kGiveUpFloorMs) << "nothing measured yet";
  struct Case {
    std::vector<uint32_t> samples;
    uint32_t smoothed;
    uint32_t bound;
  };
  // The bound is four times the smoothed value, kept between floor and ceiling: 4 × 40 = 160 is
  // raised to the floor. A first sample counts in full; after that 1000 + (1800 − 1000) / 8 =
  // 1100. The largest sample is cut to the ceiling, so multiplying it cannot overflow unnoticed.
  const Case cases[] = {
      {{40}, 40, kGiveUpFloorMs},
      {{1000}, 1000, 4000},
      {{1000, 1800}, 1100, 4400},  // 7/8 old, 1/8 new
      {{0xFFFFFFFFu}, kGiveUpCeilingMs, kGiveUpCeilingMs},
  };
  for (const Case& c : cases) {
    FrameRoundTrip trip;
    for (uint32_t s : c.samples) trip.Add(s);
    EXPECT_EQ(trip.smoothed_ms(), c.smoothed);
    EXPECT_EQ(trip.GiveUpBound(), c.bound);
  }
}

}  // namespace
}  // namespace strova::dvr
