/*
 * Checks that KxMutex is re-entrant for its owner yet shuts out other threads until each Lock has
 * been matched by an Unlock.
 */
#include "KxMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

TEST(KxMutexTest, ReentrantAndExclusive) {
  KxMutex mutex("named");
  EXPECT_EQ("named", mutex.GetName());
  mutex.Lock();
  mutex.Lock();  // the owner may lock again
  std::atomic<bool> taken{false};
  // Tried from a second thread, since the owner itself would succeed.
  std::thread other([&] { taken = mutex.TryLock(); });
  other.join();
  EXPECT_FALSE(taken);
  mutex.Unlock();
  mutex.Unlock();
  std::thread after([&] {
    std::lock_guard<KxMutex> lock(mutex);
    taken = true;
  });
  after.join();
  EXPECT_TRUE(taken);
}

}  // namespace
