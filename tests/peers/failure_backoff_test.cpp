// The per-address back-off after failed password checks, on a virtual clock.
#include "peers/failure_backoff.h"

#include <gtest/gtest.h>

namespace strova::peers {
namespace {

constexpr uint32_t kIp = 0x0701A8C0u;
constexpr uint32_t kOtherIp = 0x0801A8C0u;

// With these limits the fourth failure holds an address for 1000 ms and the seventh reaches the
// 8000 ms ceiling.
BackoffRules Rules() {
  BackoffRules rules;
  rules.free_failures = 3;
  rules.first_wait_ms = 1000;
  rules.max_wait_ms = 8000;
  rules.forget_after_ms = 60000;
  rules.max_addresses = 4;
  return rules;
}

TEST(FailureBackoffTest, WaitsStartAfterTheFreeFailuresAndDoubleUpToTheCeiling) {
  FailureBackoff backoff(Rules());
  uint32_t now = 5000;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(backoff.WaitLeft(kIp, now), 0u);
    EXPECT_EQ(backoff.RecordFailure(kIp, now), 0u) << "failure " << i + 1 << " is free";
  }
  const uint32_t expected_waits[] = {1000, 2000, 4000, 8000, 8000, 8000};
  for (const uint32_t wait : expected_waits) {
    EXPECT_EQ(backoff.RecordFailure(kIp, now), wait);
    EXPECT_EQ(backoff.WaitLeft(kIp, now), wait);
    // The wait runs from the failure itself: 1 ms is left just before its end and nothing at now +
    // wait.
    EXPECT_EQ(backoff.WaitLeft(kIp, now + wait - 1), 1u);
    EXPECT_EQ(backoff.WaitLeft(kOtherIp, now), 0u) << "another address is not held";
    // The next failure comes exactly when the wait ends, well inside the 60000 ms after which the
    // count would start over.
    now += wait;
    EXPECT_EQ(backoff.WaitLeft(kIp, now), 0u);
  }
  // Three free failures and six held ones: counting goes on after the ceiling is reached.
  EXPECT_EQ(backoff.FailureCount(kIp), 9u);
}

TEST(FailureBackoffTest, AQuietAddressStartsOver) {
  FailureBackoff backoff(Rules());
  uint32_t now = 0;
  for (int i = 0; i < 6; ++i) backoff.RecordFailure(kIp, now);
  EXPECT_GT(backoff.WaitLeft(kIp, now), 0u);
  now += 59999;
  EXPECT_EQ(backoff.FailureCount(kIp), 6u);
  now += 1;
  EXPECT_EQ(backoff.WaitLeft(kIp, now), 0u);
  EXPECT_EQ(backoff.FailureCount(kIp), 0u);
  EXPECT_EQ(backoff.RecordFailure(kIp, now), 0u) << "free failures again";
  // Sweep forgets the quiet addresses without being asked about them.
  backoff.RecordFailure(kOtherIp, now);
  backoff.Sweep(now + 60000);
  EXPECT_EQ(backoff.AddressCount(), 0u);
}

TEST(FailureBackoffTest, TheClockMayWrap) {
  FailureBackoff backoff(Rules());
  uint32_t now = 0xFFFFFF00u;
  for (int i = 0; i < 4; ++i) backoff.RecordFailure(kIp, now);
  // The clock wraps 256 ms after the failures, so this moment reads 743, a smaller number than the
  // start.
  EXPECT_EQ(backoff.WaitLeft(kIp, now + 999), 1u);
  EXPECT_EQ(backoff.WaitLeft(kIp, now + 1000), 0u);
}

TEST(FailureBackoffTest, HoldsABoundedNumberOfAddressesDroppingTheQuietestFirst) {
  FailureBackoff backoff(Rules());
  uint32_t now = 1000;
  for (uint32_t ip = 1; ip <= 4; ++ip) {
    for (int i = 0; i < 5; ++i) backoff.RecordFailure(ip, now);
    // The 10 ms steps make address 1 the quietest of the four.
    now += 10;
  }
  // The whole run spans about two seconds, so addresses leave because of the limit of four and not
  // because of their age.
  for (uint32_t ip = 100; ip < 1100; ++ip) backoff.RecordFailure(ip, now++);
  EXPECT_EQ(backoff.AddressCount(), 4u);
  EXPECT_EQ(backoff.FailureCount(1099), 1u) << "the newest is kept";
  EXPECT_EQ(backoff.FailureCount(1), 0u) << "the quietest went first";
}

}  // namespace
}  // namespace strova::peers
