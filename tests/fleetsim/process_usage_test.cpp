#include "process_usage.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace strova::fleetsim {
namespace {

constexpr const char* kStatus =
    "Name:\tstrova-rendezvo\n"
    "VmPeak:\t  120000 kB\n"
    "VmHWM:\t   15224 kB\n"
    "VmRSS:\t   14000 kB\n"
    "RssAnon:\t    9000 kB\n";

TEST(ProcessUsage, StatusFieldsAreReadByTheirExactName) {
  EXPECT_EQ(StatusFieldKb(kStatus, "VmRSS"), 14000u);
  EXPECT_EQ(StatusFieldKb(kStatus, "VmHWM"), 15224u);
  EXPECT_EQ(StatusFieldKb(kStatus, "RssAnon"), 9000u);
  EXPECT_FALSE(StatusFieldKb(kStatus, "Vm"));  // a prefix is not a field
  EXPECT_FALSE(StatusFieldKb(kStatus, "VmSwap"));
  EXPECT_FALSE(StatusFieldKb("VmRSS:\t kB\n", "VmRSS"));
}

TEST(ProcessUsage, ProcessorTimeIsUserPlusSystemCountedFromTheLastParenthesis) {
  struct Case {
    const char* stat;
    std::optional<uint64_t> ticks;
  };
  const Case cases[] = {
      {"1234 (strova-rendezvo) S 1 1234 1234 0 -1 4194560 500 0 0 0 70 30 0 0 20 0 1 0", 100},
      // A command name with spaces and a parenthesis of its own.
      {"99 (a) b (c) R 1 99 99 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0", 11},
      {"99 (short) R 1 2 3", std::nullopt},
      {"no parenthesis 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpuTicksOfStat(c.stat), c.ticks) << c.stat;
}

TEST(ProcessUsage, ThisProcessReadsAndAGoneOneDoesNot) {
  const auto self = ReadProcessUsage(0);
  ASSERT_TRUE(self);
  EXPECT_GT(self->rss_kb, 0u);
  EXPECT_GE(self->peak_rss_kb, self->rss_kb);
  // Beyond the largest process number Linux hands out.
  EXPECT_FALSE(ReadProcessUsage(0x3FFFFFFF));
}

TEST(ProcessUsage, SeveralProcessesAreSummedAndOneGoneSpoilsTheSum) {
  const auto self = ReadProcessUsage(0);
  ASSERT_TRUE(self);
  const auto pid = static_cast<uint32_t>(getpid());
  const auto twice = ReadProcessesUsage({pid, pid});
  ASSERT_TRUE(twice);
  // The peak only grows: read after, each term is at least the peak read before.
  EXPECT_GE(twice->peak_rss_kb, 2 * self->peak_rss_kb);
  EXPECT_GE(twice->cpu_ticks, 2 * self->cpu_ticks);
  EXPECT_FALSE(ReadProcessesUsage({}));
  EXPECT_FALSE(ReadProcessesUsage({pid, 0x3FFFFFFF}));
}

}  // namespace
}  // namespace strova::fleetsim
