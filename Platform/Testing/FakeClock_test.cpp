#include "FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(FakeClockTest, FixesTheClockAndRestoresThePreviousOne) {
  const std::time_t real = kstr::Clock::Time();
  {
    kxtest::FakeClock outer(1000, 5);
    outer.Advance(KxTimePeriod(0, 0, 0, 2));
    EXPECT_EQ(1002, kstr::Clock::Time());
    {
      kxtest::FakeClock inner(50);
      EXPECT_EQ(50, kstr::Clock::Now().tv_sec);
      outer.Set(2000);  // the outer clock is still kept while hidden
    }
    const timespec now = kstr::Clock::Now();
    EXPECT_EQ(2000, now.tv_sec);
    EXPECT_EQ(0, now.tv_nsec);
  }
  EXPECT_GE(kstr::Clock::Time(), real);
}

// A fixture's clock may end while an agent's thread still reads the clock.
// The reader may have picked up the clock's source just before: under
// ThreadSanitizer and AddressSanitizer this failed while the source was the
// ended clock itself.
TEST(FakeClockTest, MayEndWhileAnotherThreadReadsTheClock) {
  std::atomic<bool> stop{false};
  std::atomic<long> fakeReads{0};
  std::atomic<long> oddReads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::time_t t = kstr::Clock::Time();
      if (t < 2000) {
        ++fakeReads;
        if (t < 1000) ++oddReads;
      }
    }
  });
  for (int i = 0; i < 2000 || fakeReads.load() == 0; ++i) {
    kxtest::FakeClock clock(1000 + i % 1000);
    std::this_thread::yield();
  }
  stop = true;
  reader.join();
  EXPECT_GT(fakeReads.load(), 0);
  EXPECT_EQ(0, oddReads.load());
}

}  // namespace
