#include "KxSocketBatch.h"

#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "LoopbackEcho.h"

namespace {

using kxnettest::Fd;

std::map<std::uint64_t, int> ByTag(const std::vector<KxSocketBatch::Result>& results) {
  std::map<std::uint64_t, int> out;
  for (const auto& r : results) out[r.tag] = r.result;
  return out;
}

TEST(KxSocketBatch, CallsNeverWaitAndEachResultKeepsItsTag) {
  KxSocketBatch batch;
  if (!batch.Open(8)) GTEST_SKIP() << "the kernel refuses io_uring here: the servers use plain calls";
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
  Fd a0(a[0]), a1(a[1]), b0(b[0]), b1(b[1]);

  // Nothing to read: -EAGAIN at once, not a wait.
  char in[64];
  ASSERT_TRUE(batch.Recv(a1.Get(), in, sizeof in, 7));
  ASSERT_TRUE(batch.Send(b0.Get(), "hello", 5, 9));
  auto results = ByTag(batch.Run());
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results[7], -EAGAIN);
  EXPECT_EQ(results[9], 5);
  EXPECT_EQ(batch.Queued(), 0u);

  // A full socket takes part of a send, then none of the next.
  const std::string big(4 << 20, 'x');
  ASSERT_TRUE(batch.Send(a0.Get(), big.data(), big.size(), 1));
  ASSERT_TRUE(batch.Recv(b1.Get(), in, sizeof in, 2));
  results = ByTag(batch.Run());
  EXPECT_GT(results[1], 0);
  EXPECT_LT(results[1], static_cast<int>(big.size()));
  EXPECT_EQ(std::string(in, 5), "hello");
  EXPECT_EQ(results[2], 5);
  ASSERT_TRUE(batch.Send(a0.Get(), big.data(), big.size(), 3));
  EXPECT_EQ(ByTag(batch.Run())[3], -EAGAIN);

  // The peer's end reads as 0.
  b0.Reset();
  ASSERT_TRUE(batch.Recv(b1.Get(), in, sizeof in, 4));
  EXPECT_EQ(ByTag(batch.Run())[4], 0);
}

TEST(KxSocketBatch, WithoutARingNothingIsQueued) {
  // What callers see where the kernel refuses io_uring: every call is theirs to make.
  KxSocketBatch batch;
  char in[4];
  EXPECT_FALSE(batch.Ok());
  EXPECT_FALSE(batch.Recv(0, in, sizeof in, 1));
  EXPECT_FALSE(batch.Send(1, in, sizeof in, 2));
  EXPECT_TRUE(batch.Run().empty());
}

TEST(KxSocketBatch, AFullRoundRefusesMore) {
  KxSocketBatch batch;
  if (!batch.Open(2)) GTEST_SKIP() << "the kernel refuses io_uring here";
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s), 0);
  Fd s0(s[0]), s1(s[1]);
  char in[4];
  EXPECT_TRUE(batch.Recv(s1.Get(), in, sizeof in, 0));
  EXPECT_TRUE(batch.Recv(s1.Get(), in, sizeof in, 1));
  EXPECT_FALSE(batch.Recv(s1.Get(), in, sizeof in, 2));
  EXPECT_EQ(batch.Run().size(), 2u);
  EXPECT_TRUE(batch.Recv(s1.Get(), in, sizeof in, 3));
  EXPECT_EQ(batch.Run().size(), 1u);
}

// A kernel that takes fewer calls than were queued (here none, at first):
// Run submits the rest again rather than waiting for results that cannot
// come; one that never takes any closes the ring, each call -EAGAIN.
int g_refusals = 0;
int RefuseSome(io_uring* ring) { return g_refusals-- > 0 ? 0 : io_uring_submit(ring); }

TEST(KxSocketBatch, CallsTheKernelDidNotTakeAreSubmittedAgainOrFail) {
  struct Restore {
    ~Restore() { KxSocketBatch::SetSubmitForTests(nullptr); }
  } restore;
  KxSocketBatch batch;
  if (!batch.Open(4)) GTEST_SKIP() << "the kernel refuses io_uring here";
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s), 0);
  Fd s0(s[0]), s1(s[1]);
  char in[4];
  KxSocketBatch::SetSubmitForTests(RefuseSome);
  g_refusals = 2;
  ASSERT_TRUE(batch.Send(s0.Get(), "ab", 2, 1));
  ASSERT_TRUE(batch.Recv(s1.Get(), in, sizeof in, 2));
  auto results = ByTag(batch.Run());
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], 2);
  EXPECT_TRUE(batch.Ok());

  g_refusals = 1000;
  ASSERT_TRUE(batch.Recv(s1.Get(), in, sizeof in, 3));
  ASSERT_TRUE(batch.Recv(s1.Get(), in, sizeof in, 4));
  results = ByTag(batch.Run());
  EXPECT_EQ(results, (std::map<std::uint64_t, int>{{3, -EAGAIN}, {4, -EAGAIN}}));
  EXPECT_FALSE(batch.Ok());
}

}  // namespace
