#include "KxFiber.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t kStack = 256 * 1024;

TEST(KxFiberTest, ABodyStopsWhereItSuspendsAndGoesOnWhereItStopped) {
  KxFiber fiber(kStack);
  std::vector<std::string> seen;
  // Several bodies in turn on one stack, each suspended twice.
  for (int round = 0; round < 3; ++round) {
    seen.clear();
    std::string kept = "local " + std::to_string(round);  // lives on the fiber's stack across suspensions
    const bool ended = fiber.Start([&] {
      std::string mine = kept;
      seen.push_back("a");
      KxFiber::Suspend();
      seen.push_back(mine);
      EXPECT_EQ(KxFiber::Current(), &fiber);
      KxFiber::Suspend();
      seen.push_back("c");
    });
    EXPECT_FALSE(ended);
    EXPECT_TRUE(fiber.Suspended());
    EXPECT_EQ(KxFiber::Current(), nullptr);
    EXPECT_EQ(seen, std::vector<std::string>({"a"}));
    EXPECT_FALSE(fiber.Resume());
    EXPECT_EQ(seen, std::vector<std::string>({"a", kept}));
    EXPECT_TRUE(fiber.Resume());
    EXPECT_FALSE(fiber.Suspended());
    EXPECT_EQ(seen, std::vector<std::string>({"a", kept, "c"}));
  }
}

TEST(KxFiberTest, ExceptionsAreCaughtInsideOrComeOutOfTheRunThatEndedTheBody) {
  KxFiber fiber(kStack);
  int caughtInside = 0;
  // Thrown and caught after a suspension: the unwinder walks the fiber's stack.
  EXPECT_TRUE(fiber.Start([&] {
    KxFiber::Suspend();
    try {
      throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
      ++caughtInside;
    }
  }) == false);
  EXPECT_TRUE(fiber.Resume());
  EXPECT_EQ(caughtInside, 1);

  EXPECT_FALSE(fiber.Start([] {
    KxFiber::Suspend();
    throw std::runtime_error("out");
  }));
  EXPECT_THROW(fiber.Resume(), std::runtime_error);
  EXPECT_FALSE(fiber.Suspended());
  EXPECT_THROW(fiber.Start([] { throw 7; }), int);
  EXPECT_TRUE(fiber.Start([] {}));  // usable again
}

TEST(KxFiberTest, InterleavedFibersAndOneRunFromAnother) {
  KxFiber a(kStack), b(kStack), inner(kStack);
  std::string order;
  a.Start([&] {
    order += "a1";
    KxFiber::Suspend();
    order += "a2";
  });
  b.Start([&] {
    order += "b1";
    // A fiber run from within another suspends back to it.
    EXPECT_FALSE(inner.Start([&] {
      order += "i1";
      KxFiber::Suspend();
      order += "i2";
    }));
    EXPECT_EQ(KxFiber::Current(), &b);
    KxFiber::Suspend();
    order += "b2";
  });
  EXPECT_TRUE(a.Resume());
  EXPECT_TRUE(inner.Resume());
  EXPECT_TRUE(b.Resume());
  EXPECT_EQ(order, "a1b1i1a2i2b2");
}

}  // namespace
