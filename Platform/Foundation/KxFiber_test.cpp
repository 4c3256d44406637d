#include "KxFiber.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The overflow test's fault, taken on an alternate stack: whether it hit the
// page below the stack the body ran on (its start found in /proc/self/maps
// before the overflow, and that page checked to be inaccessible).
constexpr int kFiberTestFaultInGuard = 3;
constexpr int kFiberTestFaultElsewhere = 4;
constexpr int kFiberTestNoGuardMapped = 5;
std::uintptr_t g_fiberTestStackStart = 0;
std::uintptr_t g_fiberTestPage = 0;

void FiberTestOnFault(int, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const bool inGuard = at < g_fiberTestStackStart && at >= g_fiberTestStackStart - g_fiberTestPage;
  ::_exit(inGuard ? kFiberTestFaultInGuard : kFiberTestFaultElsewhere);
}

// The start of the mapping holding `address`, and whether the one right
// below it is mapped without access; 0 when not found.
std::uintptr_t FiberTestMappingStart(std::uintptr_t address, bool& guardBelow) {
  guardBelow = false;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return 0;
  char line[512];
  std::uintptr_t start = 0, previousEnd = 0;
  bool previousNone = false;
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &from, &to, perms) != 3) continue;
    if (address >= from && address < to) {
      start = from;
      guardBelow = previousEnd == from && previousNone;
      break;
    }
    previousEnd = to;
    previousNone = std::strncmp(perms, "---", 3) == 0;
  }
  std::fclose(maps);
  return start;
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

// An overflow of the fiber's stack faults in the guard page below it
// instead of writing over the memory there.
TEST(KxFiberDeathTest, AnOverflowFaultsInTheGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static char altStack[256 * 1024];
        stack_t alt = {};
        alt.ss_sp = altStack;
        alt.ss_size = sizeof altStack;
        ::sigaltstack(&alt, nullptr);
        struct sigaction action = {};
        action.sa_sigaction = FiberTestOnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(SIGSEGV, &action, nullptr);
        ::sigaction(SIGBUS, &action, nullptr);
        g_fiberTestPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        KxFiber fiber(64 * 1024);
        fiber.Start([] {
          volatile char probe = 0;
          bool guardBelow = false;
          g_fiberTestStackStart = FiberTestMappingStart(reinterpret_cast<std::uintptr_t>(&probe), guardBelow);
          if (!guardBelow) ::_exit(kFiberTestNoGuardMapped);
          FiberTestDeepen(probe);
        });
      },
      ::testing::ExitedWithCode(kFiberTestFaultInGuard), "");
}

}  // namespace
