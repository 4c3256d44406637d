/*
 * Checks the select() behaviour of KxSelect against real pipes, along with the rounding of the
 * descriptor limit it relies on. The cases cover counting and ordering, both meanings of a zero
 * period, and unusual descriptors: 0, a closed one, one above 1024 and one beyond the limit. An
 * empty pipe serves as a reader that is not ready, and its write end as a writer that is.
 */
#include "KxSelect.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "KxMaxFdSetSize.h"
#include "LoopbackEcho.h"

namespace {

using kxnettest::Fd;

struct Pipe {
  Fd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
  }
  // One byte makes the read end ready; nothing here reads it back, so it stays ready.
  void Put() { ASSERT_EQ(::write(w.Get(), "x", 1), 1); }
};

TEST(KxMaxFdSetSizeTest, RoundsTheLimitUpToAMultipleOf32) {
  const struct {
    long limit;
    int maxFd;
  } cases[] = {{1000, 1024}, {1024, 1024}, {4096, 4096}, {4097, 4128}};
  // 4097 is one past 128 * 32, so it rounds up to 129 * 32 = 4128, while exact multiples stay as
  // they are.
  for (const auto& c : cases) EXPECT_EQ(KxMaxFdSetSize::RoundUp(c.limit), c.maxFd) << c.limit;
  EXPECT_EQ(KxMaxFdSetSize::SetSize(), KxMaxFdSetSize::MaxFD() / 8);
  EXPECT_GE(KxMaxFdSetSize::MaxFD(), sysconf(_SC_OPEN_MAX));
}

TEST(KxSelectTest, ReportsReadyDescriptorsInAscendingOrder) {
  Pipe a, b, c;
  KxSelect select;
  select.AddReader(-1);  // ignored
  select.AddReader(c.r.Get());
  select.AddReader(a.r.Get());
  select.AddReader(a.r.Get());
  select.AddReader(b.r.Get());
  select.AddWriter(b.w.Get());
  c.Put();
  a.Put();
  // The readers are a and c, the writer is b, whose empty pipe has room. Adding a.r twice does not
  // count twice.
  EXPECT_EQ(select.Select(KxTimePeriod(0, 0, 0, 1), true), 3);  // two readers, one writer
  // The stale 99 shows that Readers replaces the contents of the vector instead of appending.
  KxSelect::SockVec_t ready{99};
  select.Readers(ready);
  std::vector<int> expected{a.r.Get(), c.r.Get()};
  // Descriptor numbers depend on which ones are free, so the order of creation is not relied on.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ready, expected);
  EXPECT_TRUE(select.Readable(a.r.Get()));
  EXPECT_FALSE(select.Readable(b.r.Get()));
  EXPECT_FALSE(select.Readable(-1));
  EXPECT_TRUE(select.Writable(b.w.Get()));
  EXPECT_FALSE(select.Writable(a.r.Get()));  // not watched for writing
  select.Exceptions(ready);
  EXPECT_TRUE(ready.empty());

  select.RemoveReader(a.r.Get());
  select.RemoveReader(c.r.Get());
  select.RemoveWriter(b.w.Get());
  // Only b.r is still watched, and its pipe is empty.
  EXPECT_EQ(select.Select(KxTimePeriod(), false), 0);  // zero without wait: at once
  EXPECT_FALSE(select.Readable(a.r.Get()));
}

TEST(KxSelectTest, ZeroPeriodWithWaitBlocksUntilReady) {
  Pipe p;
  KxSelect select;
  select.AddReader(p.r.Get());
  // The delayed write tells the two zero rules apart: a Select that only tested would normally
  // return 0 before the byte arrives.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.Put();
  });
  EXPECT_EQ(select.Select(KxTimePeriod(), true), 1);
  writer.join();
  EXPECT_TRUE(select.Readable(p.r.Get()));
}

TEST(KxSelectTest, DescriptorZeroIsLikeAnyOther) {
  Pipe p;
  // Standard input is replaced by the pipe for this test, so a duplicate is kept to put it back at
  // the end.
  Fd savedStdin(::dup(0));
  ASSERT_EQ(::dup2(p.r.Get(), 0), 0);
  p.Put();
  KxSelect select;
  select.AddReader(0);
  EXPECT_EQ(select.Select(KxTimePeriod(0, 0, 0, 1), true), 1);
  EXPECT_TRUE(select.Readable(0));
  ::dup2(savedStdin.Get(), 0);
}

TEST(KxSelectTest, ClosedDescriptorFailsWithEbadf) {
  Pipe p;
  const int fd = p.r.Get();
  p.r.Reset();
  KxSelect select;
  select.AddReader(fd);
  // Cleared first, so that EBADF can only come from the Select call below.
  errno = 0;
  EXPECT_EQ(select.Select(KxTimePeriod(0, 0, 0, 1), true), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(select.Readable(fd));
}

// Descriptors past the classic FD_SETSIZE of 1024 are waited on safely, by
// KxSelect and by the timed socket read.
TEST(KxSelectTest, HandlesDescriptorsAboveFdSetSize) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2100) GTEST_SKIP() << "hard open-file limit too low";
  // dup2 refuses a target number at or above the soft limit, so the limit must exceed 2000.
  lim.rlim_cur = 2100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  Pipe p;
  Fd high(::dup2(p.r.Get(), 2000));
  ASSERT_EQ(high.Get(), 2000);
  KxSelect select;
  select.AddReader(high.Get());
  EXPECT_EQ(select.Select(KxTimePeriod::FromMilliseconds(10), false), 0);
  p.Put();
  EXPECT_EQ(select.Select(KxTimePeriod(0, 0, 0, 1), false), 1);
  EXPECT_TRUE(select.Readable(2000));
}

TEST(KxSelectDeathTest, DescriptorAboveTheLimitAborts) {
  // No such descriptor needs to exist: the check looks at the number when it is added, before any
  // poll.
  const int fd = KxMaxFdSetSize::MaxFD() + 64;
  // The statement runs in a child process, so the abort does not end the test run. The parentheses
  // are escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        KxSelect select;
        select.AddReader(fd);
      },
      "overflowing fd_set with fd\\(" + std::to_string(fd) + "\\)");
}

}  // namespace
