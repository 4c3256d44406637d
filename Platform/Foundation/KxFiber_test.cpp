#include "KxFiber.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

namespace {

constexpr size_t kStack = 256 * 1024;

// Each frame holds a buffer the compiler must keep; never returns on a
// stack of any size (the bound is out of reach).
volatile int g_fiberTestDepthBound = INT_MAX;
int FiberTestDeepen(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_fiberTestDepthBound) return frame[0];
  return FiberTestDeepen(depth + 1) + frame[0];
}

// Ends an injected guard-page failure, however the test ends.
struct FiberTestGuardFailure {
  explicit FiberTestGuardFailure(int error) { KxFiber::FailGuardPageForTests(error); }
  ~FiberTestGuardFailure() { KxFiber::FailGuardPageForTests(0); }
};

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

// A stack whose guard page cannot be set is not made: nothing runs on it,
// and the maker learns why.
TEST(KxFiberTest, NoFiberWithoutItsGuardPage) {
  {
    const FiberTestGuardFailure failing(ENOMEM);
    try {
      KxFiber fiber(kStack);
      ADD_FAILURE() << "made without its guard page";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(ENOMEM, std::generic_category()));
      EXPECT_NE(std::string(e.what()).find("guard page"), std::string::npos) << e.what();
    }
  }
  KxFiber fiber(kStack);
  bool ran = false;
  EXPECT_TRUE(fiber.Start([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// An overflow of the fiber's stack stops the process at the guard page
// instead of writing over the memory below.
TEST(KxFiberDeathTest, AnOverflowFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KxFiber fiber(64 * 1024);
        fiber.Start([] { FiberTestDeepen(0); });
      },
      "");
}

}  // namespace
