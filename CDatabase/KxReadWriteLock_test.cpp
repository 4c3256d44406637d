#include "KxReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KxMemory.h"
#include "WaitFor.h"

namespace {

TEST(KxReadWriteLock, ScratchpadFollowsTheLockAndIsZero) {
  EXPECT_EQ(56u, KxReadWriteLockGetScratchpadOffset());
  KxReadWriteLock* lock = KxReadWriteLockInit();
  ASSERT_NE(nullptr, lock);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(lock) + 56;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(0, bytes[i]);
  KxReadWriteLockDestroy(lock);
  KxReadWriteLockDestroy(nullptr);
}

TEST(KxReadWriteLock, RecordComesFromTheCurrentPool) {
  alignas(8) unsigned char region[4096];  // the record carries its reader stripes
  KxCEMemoryPool* pool = KxCEMemoryPoolInit(region, sizeof region);
  KxCEMemoryPoolSet(pool);
  KxReadWriteLock* lock = KxReadWriteLockInit();
  KxCEMemoryPoolSet(nullptr);
  EXPECT_EQ(region + 24, reinterpret_cast<unsigned char*>(lock));
  pthread_rwlock_destroy(&lock->m_lock);
}

TEST(KxReadWriteLock, WaitingWriterGoesBeforeANewReader) {
  KxReadWriteLock* lock = KxReadWriteLockInit();
  std::atomic<int> order{0}, writerDone{0}, readerDone{0};
  std::atomic<bool> readerStarted{false};
  KxReadWriteLockLockRead(lock);
  std::thread writer([&] {
    KxReadWriteLockLockWrite(lock);
    writerDone = ++order;
    KxReadWriteLockUnlockWrite(lock);
  });
  // Once the writer queues, even this thread cannot add a read lock.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    if (pthread_rwlock_tryrdlock(&lock->m_lock) != 0) return true;
    pthread_rwlock_unlock(&lock->m_lock);
    return false;
  }, 10000));
  std::thread reader([&] {
    readerStarted = true;
    KxReadWriteLockLockRead(lock);
    readerDone = ++order;
    KxReadWriteLockUnlockRead(lock);
  });
  ASSERT_TRUE(kxtest::WaitFor([&] { return readerStarted.load(); }));
  EXPECT_EQ(0, readerDone.load());
  KxReadWriteLockUnlockRead(lock);
  writer.join();
  reader.join();
  EXPECT_EQ(1, writerDone.load());
  EXPECT_EQ(2, readerDone.load());
  KxReadWriteLockDestroy(lock);
}

// A thread that holds the read lock gets it again while a writer waits (the
// writer then waits for both); another thread's new read waits behind the
// writer, and a try fails.
TEST(KxReadWriteLock, ANestedReadPassesAWaitingWriter) {
  KxReadWriteLock* lock = KxReadWriteLockInit();
  std::atomic<bool> writerIn{false};
  KxReadWriteLockLockRead(lock);
  std::thread writer([&] {
    KxReadWriteLockLockWrite(lock);
    writerIn = true;
    KxReadWriteLockUnlockWrite(lock);
  });
  ASSERT_TRUE(kxtest::WaitFor([&] { return __atomic_load_n(&lock->m_writers, __ATOMIC_SEQ_CST) != 0; }, 10000));
  KxReadWriteLockLockRead(lock);
  EXPECT_EQ(1, KxReadWriteLockTryLockRead(lock));
  int other = -1;
  std::thread([&] { other = KxReadWriteLockTryLockRead(lock); }).join();
  EXPECT_EQ(0, other);
  KxReadWriteLockUnlockRead(lock);
  KxReadWriteLockUnlockRead(lock);
  EXPECT_FALSE(writerIn.load());
  KxReadWriteLockUnlockRead(lock);
  writer.join();
  EXPECT_TRUE(writerIn.load());
  KxReadWriteLockDestroy(lock);
}

// Readers count on their own stripes: the writer still excludes them, and
// a read taken inside the writer's own hold is granted, not waited for.
TEST(KxReadWriteLock, StripedReadersAndTheWritersOwnRead) {
  KxReadWriteLock* lock = KxReadWriteLockInit();
  KxReadWriteLockLockWrite(lock);
  KxReadWriteLockLockRead(lock);
  KxReadWriteLockUnlockRead(lock);
  EXPECT_EQ(1, KxReadWriteLockTryLockRead(lock));  // the writer's own, too
  KxReadWriteLockUnlockRead(lock);
  KxReadWriteLockUnlockWrite(lock);

  int shared = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0 && i % 10 == 0) {
          KxReadWriteLockLockWrite(lock);
          shared = -1;
          shared = i;
          KxReadWriteLockUnlockWrite(lock);
        } else {
          KxReadWriteLockLockRead(lock);
          torn += shared < 0;
          KxReadWriteLockUnlockRead(lock);
        }
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(1, KxReadWriteLockTryLockRead(lock));
  KxReadWriteLockUnlockRead(lock);
  KxReadWriteLockDestroy(lock);
}

}  // namespace
