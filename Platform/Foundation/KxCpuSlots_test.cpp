#include "KxCpuSlots.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <set>
#include <thread>

namespace {

// Threads pinned to different CPUs of the process's mask get different
// slots (up to the slot count), so per-CPU copies are not shared.
TEST(KxCpuSlots, EachCpuOfTheMaskHasASlotOfItsOwn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  const unsigned count = KxCpuSlots::Count();
  EXPECT_EQ(std::min<unsigned>(static_cast<unsigned>(CPU_COUNT(&allowed)), KxCpuSlots::kMaxSlots), count);
  std::set<unsigned> slots;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    std::thread pinned([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
      const unsigned slot = KxCpuSlots::Current();
      EXPECT_LT(slot, count);
      slots.insert(slot);
    });
    pinned.join();
  }
  EXPECT_EQ(count, slots.size());
}

}  // namespace
