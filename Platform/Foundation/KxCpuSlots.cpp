#include "KxCpuSlots.h"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace {

struct SlotMap {
  unsigned count = 1;
  std::array<std::uint8_t, CPU_SETSIZE> slotOfCpu{};

  SlotMap() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned usable = 0;
    if (sched_getaffinity(getpid(), sizeof set, &set) == 0) usable = static_cast<unsigned>(CPU_COUNT(&set));
    if (usable == 0) {
      // No mask: every CPU the system has.
      const long online = sysconf(_SC_NPROCESSORS_ONLN);
      usable = online > 0 ? static_cast<unsigned>(online) : 1;
      CPU_ZERO(&set);
    }
    count = usable < KxCpuSlots::kMaxSlots ? usable : KxCpuSlots::kMaxSlots;
    unsigned next = 0;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      // The mask's CPUs in turn; any other (gained later) by its number.
      const unsigned slot = CPU_ISSET(cpu, &set) ? next++ % count : cpu % count;
      slotOfCpu[cpu] = static_cast<std::uint8_t>(slot);
    }
  }
};

const SlotMap& Slots() {
  static const SlotMap slots;
  return slots;
}

}  // namespace

unsigned KxCpuSlots::Count() { return Slots().count; }

unsigned KxCpuSlots::Current() {
  const SlotMap& slots = Slots();
  // glibc reads the CPU number from the thread's restartable-sequence area.
  const int cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return 0;
  return slots.slotOfCpu[static_cast<unsigned>(cpu)];
}
