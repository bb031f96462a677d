// Host threads calling one channel's functions at once, and calls racing Uninit: nothing
// corrupts memory (the address and thread sanitizers watch these runs), every call gives an
// answer, and the channel plays correctly afterwards.
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "core/api_gate.h"
#include "playback_fixture.h"

namespace strova::playback_testing {
namespace {

constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kCallsPerThread = 60;
#else
constexpr int kCallsPerThread = 150;
#endif

using ConcurrentChannelCalls = ConnectedPlaybackTest;

TEST_F(ConcurrentChannelCalls, EightThreadsMixingEveryChannelCallLeaveAChannelThatStillPlays) {
  auto window = platform::CreateStandInWindow(0, 0, kQcifWidth, kQcifHeight);
  HWND host = reinterpret_cast<HWND>(window);
  const fs::path stills = MakeRecordings().folder / "concurrent-stills";
  fs::create_directories(stills);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234u + static_cast<unsigned>(t));
      const std::string still = (stills / ("still-" + std::to_string(t) + ".bmp")).string();
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Both channels share every kind of call; two sizes, so reopens free and make
        // decoders of another size.
        const int channel = static_cast<int>(random() % 2);
        uint32_t result = 0;
        switch (random() % 9) {
          case 0:
          case 1:
            result = C_Strova_OpenFile(channel, random() % 2 == 0 ? kName25 : kNameCif);
            break;
          case 2:
            result = C_Strova_Start(channel);
            break;
          case 3:
            result = C_Strova_Stop(channel);
            break;
          case 4:
            result = C_Strova_Pause(channel, random() % 2);
            break;
          case 5:
            result = C_Strova_SetPlayedTime(channel, static_cast<uint32_t>(random() % 1200));
            break;
          case 6:
            result = static_cast<uint32_t>(C_Strova_CapImageBmp(channel, still.c_str()));
            break;
          case 7:
            result = C_Strova_SetWnd(channel, host, nullptr);
            break;
          default:
            result = C_Strova_Fast(channel, 0);
            break;
        }
        if (result > 1) ++unexpected;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);

  // The channel is sound: a fresh open plays its recording from the first frame. Stopped
  // first, so that no frame of whatever the threads left playing is taken after the log is
  // cleared.
  core::HoldPlaybackClockForTesting(kHeldClockStart);
  ASSERT_EQ(C_Strova_Stop(0), 1u);
  ASSERT_EQ(C_Strova_Stop(1), 1u);
  Settle();
  log_.Clear();
  ASSERT_EQ(C_Strova_OpenFile(0, kName25), 1u);
  ASSERT_EQ(C_Strova_SetWnd(0, host, nullptr), 1u);
  ASSERT_EQ(C_Strova_Start(0), 1u);
  WaitTaken(0, 1);
  EXPECT_EQ(log_.ForChannel(0).front().frame, 1u);
  EXPECT_TRUE(log_.ForChannel(0).front().drawn);
  const std::vector<uint8_t> first = ToBgr(MakeRecordings().qcifReference.frames[0], kQcifWidth,
                                           kQcifHeight, kQcifWidth, kQcifHeight);
  EXPECT_GE(Psnr(platform::ReadWindowBgr(window), first), 38.0) << "the first picture, drawn";
  platform::DestroyStandInWindow(window);
  fs::remove_all(stills);
}

TEST_F(ConcurrentChannelCalls, UninitWaitsForTheCallsInsideWhileOthersHammerTheChannel) {
  // A slow DVR: a query is still waiting for its reply when Uninit comes.
  StopLibrary();
  StartDvr({"--delay", "1000"});
  StartLibrary();
  ASSERT_EQ(C_Strova_OpenFile(2, kName25), 1u);
  ASSERT_EQ(C_Strova_Start(2), 1u);
  std::atomic<bool> returned{false};
  std::atomic<int32_t> channels{-1};
  std::thread query([&] {
    channels = C_Strova_GetTotalChannels();
    returned = true;
  });
  std::atomic<bool> done{false};
  std::vector<std::thread> hammers;
  for (int t = 0; t < 3; ++t) {
    hammers.emplace_back([&, t] {
      // Bounded: the loop ends once Uninit has returned, or after this many calls.
      for (int i = 0; i < 1'000'000 && !done.load(); ++i) {
        switch ((i + t) % 4) {
          case 0:
            C_Strova_Pause(2, static_cast<uint32_t>(i % 2));
            break;
          case 1:
            C_Strova_GetPlayedTime(2);
            break;
          case 2:
            C_Strova_SetWnd(2, nullptr, nullptr);
            break;
          default:
            C_Strova_CapImageBmp(2, nullptr);
            break;
        }
      }
    });
  }
  // The query holds a reply slot while it waits for the DVR.
  ASSERT_TRUE(WaitUntil([] { return core::Library().slots.FreeCount() < 32u; }));
  ASSERT_FALSE(returned.load());
  EXPECT_EQ(C_Strova_Uninit(), 1u);
  started_ = false;
  EXPECT_TRUE(returned.load()) << "Uninit freed the library while a query was inside";
  done = true;
  for (std::thread& hammer : hammers) hammer.join();
  query.join();
  EXPECT_EQ(channels.load(), 16) << "the query got the DVR's own answer";
  EXPECT_EQ(core::TheApiGate().inside(), 0);
}

TEST(ApiGateTest, AClosingGateTurnsCallsAwayAndWaitsForThoseInside) {
  core::ApiGate gate;
  ASSERT_TRUE(gate.Enter());
  std::atomic<bool> closed{false};
  std::thread closer([&] { closed = gate.Close(10'000); });
  // Once the gate is closing new calls are turned away, while the closer still waits for
  // the call inside.
  const auto turnedAway = [&] {
    if (!gate.Enter()) return true;
    gate.Leave();
    return false;
  };
  ASSERT_TRUE(WaitUntil(turnedAway));
  EXPECT_FALSE(closed.load());
  gate.Leave();
  closer.join();
  EXPECT_TRUE(closed.load()) << "the last call out let Close return";
  EXPECT_EQ(gate.inside(), 0);
  EXPECT_TRUE(gate.Close(0)) << "nothing inside: closed at once";
  gate.Reopen();
  EXPECT_TRUE(gate.Enter());
  gate.Leave();
}

}  // namespace
}  // namespace strova::playback_testing
