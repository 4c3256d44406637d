#include "KxReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
