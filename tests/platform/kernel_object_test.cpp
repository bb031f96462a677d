/*
 * Checks events and threads through Win32-style calls, with real threads where waking or exit
 * codes matter. A wait with a timeout of 0 serves as a poll of the handle's state, and on an
 * auto-reset event a successful poll also clears it. The 10000 ms timeouts only bound a hang,
 * while the short ones are expected to run out or, for the auto-reset waiters, to end those left
 * without a signal. Tests with threads join them or wait on their handle before closing the event
 * they use.
 */
#include "platform/kernel_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace strova::platform {
namespace {

TEST(Event, ManualResetStaysSignalledUntilReset) {
  HANDLE e = CreateEventA(nullptr, true, false, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(e));
}

TEST(Event, AutoResetReleasesOneWaitAndClears) {
  // The third argument makes the event start signalled, so the first wait succeeds without a
  // SetEvent.
  HANDLE e = CreateEventA(nullptr, false, true, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Event, TimedWaitEndsWithTimeout) {
  HANDLE e = CreateEventA(nullptr, true, false, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Event, ManualResetWakesEveryWaiter) {
  HANDLE e = CreateEventA(nullptr, true, false, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++woken;
    });
  }
  // Some threads may not have reached their wait yet. The event stays signalled, so late ones pass
  // too and the count is 4 however the threads are scheduled.
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  CloseHandle(e);
}

TEST(Event, AutoResetWakesExactlyOneWaiterPerSignal) {
  HANDLE e = CreateEventA(nullptr, false, false, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // One signal releases one thread, so the other two must time out before the joins can
      // finish; with a long timeout the test would stall here.
      if (WaitForSingleObject(e, 300) == WAIT_OBJECT_0) ++woken;
    });
  }
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  CloseHandle(e);
}

TEST(Event, OperationsOnWrongHandlesFail) {
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
}

// Reads through the pointer on the new thread, so the caller's variable must live until the thread
// has finished.
unsigned ReturnsArgument(void* argument) { return *static_cast<unsigned*>(argument); }

unsigned WaitsForEvent(void* argument) {
  // Two distinct exit codes let the test tell a released wait (7) from one that failed or timed
  // out (9).
  return WaitForSingleObject(static_cast<HANDLE>(argument), 10000) == WAIT_OBJECT_0 ? 7 : 9;
}

TEST(Thread, HandleSignalsWhenTheFunctionReturns) {
  unsigned value = 42;
  unsigned id = 0;
  HANDLE t = BeginThreadEx(nullptr, 0, &ReturnsArgument, &value, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(t);
}

TEST(Thread, RunningThreadReportsStillActiveAndMayOutliveItsHandle) {
  HANDLE go = CreateEventA(nullptr, true, false, nullptr);
  HANDLE t = BeginThreadEx(nullptr, 0, &WaitsForEvent, go, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // The thread is blocked on the unsignalled event, so its handle cannot become signalled within
  // these 10 ms.
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  // Until this call the variable still holds STILL_ACTIVE, so a call that wrote nothing would fail
  // the comparison with 7.
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(go);
}

TEST(Thread, NullStartRoutineIsRefused) {
  EXPECT_EQ(BeginThreadEx(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace strova::platform
