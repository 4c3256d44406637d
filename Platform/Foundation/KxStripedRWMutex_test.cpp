#include "KxStripedRWMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Writers keep two fields equal; readers on many threads never see them
// differ, and a reader's second read lock gets in while a writer waits.
TEST(KxStripedRWMutex, ReadersSeeWholeWritesAndMayReadAgain) {
  KxStripedRWMutex mutex;
  long a = 0, b = 0;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      // Bounded: readers are preferred, so endless readers could starve the writer.
      for (int n = 0; n < 20000 && !done.load(); ++n) {
        KxSemReadLock<KxStripedRWMutex> first(mutex);
        const long seen = a;
        KxSemReadLock<KxStripedRWMutex> second(mutex);  // nested, as the reader-preferring lock allows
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

// A reader that comes while a writer holds the lock waits for it to leave.
TEST(KxStripedRWMutex, ReaderWaitsForTheWriter) {
  KxStripedRWMutex mutex;
  std::atomic<bool> writerLeft{false};
  mutex.WriteLock();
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

}  // namespace
