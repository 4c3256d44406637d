/*
 * Compares SeededRand with the real srand and rand, and checks that the kernel and per-thread
 * sources don't repeat bytes. The random checks rest on chance collisions being too rare to
 * matter, and the fork test passes the child's value back through a pipe.
 */
#include "SystemRandom.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(SeededRandTest, EqualsTheLibrarySequenceWithoutTouchingIt) {
  for (unsigned seed : {0u, 1u, 7u, 1765432100u, 0xFFFFFFFFu}) {
    std::srand(seed);
    for (unsigned n = 1; n <= 8; ++n) {
      // One rand() per round keeps the library at the n-th value, while SeededRand starts again
      // from the seed each time.
      const int expected = std::rand();
      EXPECT_EQ(expected, kstr::SeededRand(seed, n)) << "seed " << seed << " n " << n;
    }
  }
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  (void)kstr::SeededRand(12345, 6);
  // Had SeededRand drawn from the shared generator, this would no longer be the first value after
  // srand(7).
  EXPECT_EQ(first, std::rand());
}

TEST(SystemRandomTest, FillsLargeBuffers) {
  unsigned char a[4096], b[4096];
  kstr::FillSystemRandom(a, sizeof(a));
  kstr::FillSystemRandom(b, sizeof(b));
  EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
  kstr::FillSystemRandom(a, 0);
}

// The per-thread batches: every call gets fresh bytes, across batch ends
// and above the batch size, and a forked child never repeats its parent's.
TEST(SystemRandomTest, ThreadRandomHandsOutEachByteOnce) {
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) {  // 1,600 bytes: several batches
    std::uint64_t v = 0;
    kstr::ThreadRandom(&v, sizeof(v));
    seen.push_back(v);
  }
  // Sorting puts equal values side by side, where adjacent_find sees them.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
  unsigned char big[1000] = {};
  // 1000 bytes exceed the 256-byte batch, so this takes the direct path.
  kstr::ThreadRandom(big, sizeof(big));
  EXPECT_NE(std::count(big, big + sizeof(big), 0), static_cast<long>(sizeof(big)));

  std::uint64_t warm = 0;
  kstr::ThreadRandom(&warm, sizeof(warm));  // the batch now holds unused bytes
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint64_t v = 0;
    kstr::ThreadRandom(&v, sizeof(v));
    const ssize_t wrote = ::write(pipeFds[1], &v, sizeof(v));
    ::_exit(wrote == sizeof(v) ? 0 : 1);
  }
  std::uint64_t mine = 0, theirs = 0;
  // Parent and child both draw right after the fork. If the child kept its copy of the batch, both
  // would get the same 8 bytes.
  kstr::ThreadRandom(&mine, sizeof(mine));
  // Blocks until the child has written its value.
  ASSERT_EQ(static_cast<ssize_t>(sizeof(theirs)), ::read(pipeFds[0], &theirs, sizeof(theirs)));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_NE(mine, theirs);
}

}  // namespace
