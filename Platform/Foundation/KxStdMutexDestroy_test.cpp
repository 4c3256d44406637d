#include "KxStdMutexDestroy.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Two mutexes built at the same stack addresses on each call: the first call
// takes them in one order, the second in the other. Under ThreadSanitizer's
// deadlock detector a mutex that outlives its destruction turns the two calls
// into a lock-order cycle; this test is for that build.
__attribute__((noinline)) void TakeAPairOfFreshMutexes(bool reversed, const void** firstAddress) {
  std::mutex first;
  std::mutex second;
  *firstAddress = &first;
  {
    std::lock_guard<std::mutex> outer(reversed ? second : first);
    std::lock_guard<std::mutex> inner(reversed ? first : second);
  }
  KxDestroyStdMutex(first);
  KxDestroyStdMutex(second);
}

TEST(KxDestroyStdMutex, ADestroyedMutexLeavesNoLockOrderBehind) {
  const void* before = nullptr;
  const void* after = nullptr;
  TakeAPairOfFreshMutexes(false, &before);
  TakeAPairOfFreshMutexes(true, &after);
#ifdef __SANITIZE_THREAD__
  // Without a stack of its own per call (as AddressSanitizer may keep), the
  // second pair sits where the first did.
  EXPECT_EQ(before, after);
#endif
}

}  // namespace
