#include "SystemRandom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(SeededRandTest, EqualsTheLibrarySequenceWithoutTouchingIt) {
  for (unsigned seed : {0u, 1u, 7u, 1765432100u, 0xFFFFFFFFu}) {
    std::srand(seed);
    for (unsigned n = 1; n <= 8; ++n) {
      const int expected = std::rand();
      EXPECT_EQ(expected, kstr::SeededRand(seed, n)) << "seed " << seed << " n " << n;
    }
  }
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  (void)kstr::SeededRand(12345, 6);
  EXPECT_EQ(first, std::rand());
}

TEST(SystemRandomTest, FillsLargeBuffers) {
  unsigned char a[4096], b[4096];
  kstr::FillSystemRandom(a, sizeof(a));
  kstr::FillSystemRandom(b, sizeof(b));
  EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
  kstr::FillSystemRandom(a, 0);
}

}  // namespace
