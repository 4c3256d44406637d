#include "KxStripedRWMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Waits (yielding) until `done`; false after 10 s.
template <class Done>
bool Await(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Writers keep two fields equal; readers on many threads never see them
// differ, and a reader's second read lock gets in while a writer waits.
TEST(KxStripedRWMutex, ReadersSeeWholeWritesAndMayReadAgain) {
  KxStripedRWMutex mutex(KxLockLevel::kTest, "test");
  long a = 0, b = 0;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      for (int n = 0; n < 20000 && !done.load(); ++n) {
        KxSemReadLock<KxStripedRWMutex> first(mutex);
        const long seen = a;
        KxSemReadLock<KxStripedRWMutex> second(mutex);  // nested: granted even while a writer waits
        if (b != seen) ++torn;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    KxSemWriteLock<KxStripedRWMutex> w(mutex);
    ++a;
    ++b;
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(200, a);
}

// A reader that comes while a writer holds the lock waits for it to leave;
// the writer's own thread reads at once.
TEST(KxStripedRWMutex, ReaderWaitsForTheWriter) {
  KxStripedRWMutex mutex(KxLockLevel::kTest, "test");
  std::atomic<bool> writerLeft{false};
  mutex.WriteLock();
  {
    KxSemReadLock<KxStripedRWMutex> own(mutex);
  }
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    KxSemReadLock<KxStripedRWMutex> r(mutex);
    EXPECT_TRUE(writerLeft.load());
    readerIn = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(readerIn.load());
  writerLeft = true;
  mutex.WriteUnlock();
  reader.join();
  EXPECT_TRUE(readerIn.load());
}

// The writer's blocking phase: while a reader stays in, the writer steps
// back, then holds new readers back and waits. A new reader then waits for
// the writer; the reader inside still reads again at once; when it leaves,
// the writer goes in, then the new reader.
TEST(KxStripedRWMutex, AWaitingWriterHoldsNewReadersBackButNotNestedReads) {
  KxStripedRWMutex mutex(KxLockLevel::kTest, "test");
  std::atomic<int> step{0};
  std::atomic<bool> nestedIn{false}, writerIn{false}, lateReaderIn{false};
  std::thread inside([&] {
    KxSemReadLock<KxStripedRWMutex> first(mutex);
    step = 1;
    while (step.load() < 2) std::this_thread::yield();
    {
      KxSemReadLock<KxStripedRWMutex> nested(mutex);
      nestedIn = true;
    }
    while (step.load() < 3) std::this_thread::yield();
  });
  ASSERT_TRUE(Await([&] { return step.load() == 1; }));
  std::thread writer([&] {
    KxSemWriteLock<KxStripedRWMutex> w(mutex);
    writerIn = true;
    EXPECT_FALSE(lateReaderIn.load());
  });
  ASSERT_TRUE(Await([&] { return mutex.HoldsReadersBackForTests(); }));
  std::thread late([&] {
    KxSemReadLock<KxStripedRWMutex> r(mutex);
    EXPECT_TRUE(writerIn.load());
    lateReaderIn = true;
  });
  step = 2;
  ASSERT_TRUE(Await([&] { return nestedIn.load(); }));
  EXPECT_FALSE(writerIn.load());
  EXPECT_FALSE(lateReaderIn.load());
  step = 3;
  inside.join();
  writer.join();
  late.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(lateReaderIn.load());
}

#ifndef NDEBUG
// Two threads that each hold a read of one of two locks and ask for the
// other's deadlock once a writer waits on each; the order check stops the
// first step against the order, naming both locks.
TEST(KxStripedRWMutexDeathTest, TakingALockBelowOneHeldAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KxStripedRWMutex outer(KxLockLevel::kRoleData, "outer lock");
  KxStripedRWMutex inner(KxLockLevel::kPolicySet, "inner lock");
  KxStripedRWMutex twin(KxLockLevel::kPolicySet, "twin lock");
  {
    KxSemReadLock<KxStripedRWMutex> first(outer);
    KxSemReadLock<KxStripedRWMutex> second(inner);  // in order
    KxSemReadLock<KxStripedRWMutex> again(outer);   // a lock held, read again
  }
  // Takes `first`, then `second`, each for reading or writing.
  const auto take = [](KxStripedRWMutex& first, bool writeFirst, KxStripedRWMutex& second, bool writeSecond) {
    writeFirst ? first.WriteLock() : first.ReadLock();
    writeSecond ? second.WriteLock() : second.ReadLock();
  };
  const struct {
    KxStripedRWMutex& first;
    bool writeFirst;
    KxStripedRWMutex& second;
    bool writeSecond;
    const char* message;
  } steps[] = {
      {inner, false, outer, false,
       "lock order: outer lock \\(level 40\\) taken while inner lock \\(level 50\\) is held"},
      {inner, true, outer, true, "outer lock .* inner lock"},
      {inner, false, twin, false, "twin lock .* inner lock"},
      {inner, false, inner, true, "inner lock asked for writing by a thread that holds it"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    EXPECT_DEATH(take(step.first, step.writeFirst, step.second, step.writeSecond), step.message);
  }
}
#endif

}  // namespace
