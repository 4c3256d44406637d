/*
 * Checks from a second thread whether the lock is free, since TryLock on the owning thread would
 * succeed anyway.
 */
#include "KxCriticalSection.h"

#include <gtest/gtest.h>

#include <thread>

#include "Mutex.h"

namespace {

TEST(KxCriticalSection, OwnerReentersOthersWaitForTheLastUnlock) {
  KxCriticalSection cs;
  kstr::Lock<KxCriticalSection> outer(cs);
  {
    kstr::Lock<KxCriticalSection> inner(cs);  // a callback re-entering
    bool other = true;
    std::thread([&] { other = cs.TryLock(); }).join();
    EXPECT_FALSE(other);
  }
  bool other = true;
  std::thread([&] { other = cs.TryLock(); }).join();
  EXPECT_FALSE(other) << "still held once by the owner";
  // Releases the hold taken by `outer`, whose destructor will unlock once more; hence the Lock at
  // the end.
  cs.Unlock();
  std::thread([&] {
    other = cs.TryLock();
    if (other) cs.Unlock();
  }).join();
  EXPECT_TRUE(other);
  cs.Lock();  // balance the guard
}

}  // namespace
