/*
 * Exercises the Windows-style critical section: re-entry by its owner, exclusion of other threads,
 * and the initialiser that takes a spin count. Each test initialises its own section before use
 * and deletes it once every entry has been left.
 */
#include "platform/critical_section.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace strova::platform {
namespace {

TEST(CriticalSection, IsRecursiveForItsOwner) {
  CriticalSection section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // would dead-lock on a plain mutex
  // The third entry by the same thread, hence three leaves below before the delete.
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, OtherThreadCannotEnterWhileOwned) {
  CriticalSection section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  EXPECT_EQ(section.spinCount, 4000u);
  EnterCriticalSection(&section);
  bool entered = true;
  // The try needs a second thread, since the owner's own would succeed. The join makes the write
  // to `entered` visible to the check.
  std::thread other([&] {
    entered = TryEnterCriticalSection(&section);
    if (entered) LeaveCriticalSection(&section);
  });
  other.join();
  EXPECT_FALSE(entered);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, SerialisesIncrements) {
  CriticalSection section;
  InitializeCriticalSection(&section);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CriticalSectionLock lock(&section);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 10000; a lost update would leave less.
  EXPECT_EQ(counter, 80000);
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, SpinCountVariantIsOffered) {
  InitializeWithSpinCountFn fn = LookupInitializeCriticalSectionAndSpinCount();
  ASSERT_NE(fn, nullptr);
  CriticalSection section;
  EXPECT_TRUE(fn(&section, 123));
  EXPECT_EQ(section.spinCount, 123u);
  DeleteCriticalSection(&section);
}

}  // namespace
}  // namespace strova::platform
