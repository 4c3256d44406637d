/*
 * Checks nested reading against a waiting writer, then plain locking and unlocking by hand. Events
 * fix the order in the first test: reader in, writer starting, nested read done, reader leaves,
 * writer done.
 */
#include "KxRWMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "KxEvent.h"
#include "KxOS.h"

namespace {

// Gives up the whole process rather than hang when a lock deadlocks.
void ExpectPostedOrAbort(KxEvent& event, const char* what) {
  if (!event.Wait(KxTimePeriod(0, 0, 0, 5))) {
    ADD_FAILURE() << what;
    // Skips destructors, as a std::thread destroyed while still joinable would call
    // std::terminate.
    std::_Exit(1);
  }
}

TEST(KxRWMutex, SecondReadLockWhileAWriterWaitsDoesNotDeadlock) {
  KxRWMutex mutex("test");
  std::atomic<bool> writerIn{false};
  KxEvent readerIn, writerStarting, nestedDone, writerDone, readerMayLeave;

  std::thread reader([&] {
    KxSemReadLock<KxRWMutex> first(mutex);
    readerIn.Post();
    writerStarting.Wait();
    KxOS::Sleep(50);  // let the writer block in its lock
    {
      KxSemReadLock<KxRWMutex> second(mutex);
      EXPECT_FALSE(writerIn);
      nestedDone.Post();
    }
    readerMayLeave.Wait();
  });
  readerIn.Wait();
  std::thread writer([&] {
    // Posted before asking for the lock, since a blocked writer could not signal; hence the
    // reader's short sleep.
    writerStarting.Post();
    KxSemWriteLock<KxRWMutex> w(mutex);
    writerIn = true;
    writerDone.Post();
  });
  ExpectPostedOrAbort(nestedDone, "nested read lock deadlocked behind a waiting writer");
  // The reader keeps its first lock until readerMayLeave is posted, so the writer cannot have
  // finished yet.
  EXPECT_FALSE(writerDone.Posted()) << "writer got in while a reader held the lock";
  readerMayLeave.Post();
  reader.join();
  ExpectPostedOrAbort(writerDone, "writer never got the lock after the readers left");
  writer.join();
  EXPECT_TRUE(writerIn);
}

TEST(KxRWMutex, ExplicitReleaseReadTakeWrite) {
  KxRWMutex mutex("explicit");
  EXPECT_EQ(mutex.GetName(), "explicit");
  mutex.ReadLock();
  mutex.ReadUnlock();
  mutex.WriteLock();
  mutex.WriteUnlock();
  mutex.ReadLock();  // a writer's unlock leaves the lock free for readers
  mutex.ReadUnlock();
}

}  // namespace
