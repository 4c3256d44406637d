#ifndef KXCPUSLOTS_H
#define KXCPUSLOTS_H

// Slots for per-CPU copies of read-mostly state whose readers write memory
// the other readers read (a library's reader lock, a hit counter): threads
// running at once on different CPUs then use different copies, and threads
// that share a CPU take turns on its copy.
//
// Count() is fixed at its first call: the CPUs the process may run on then
// (the main thread's affinity mask), at most kMaxSlots. Those CPUs get slots
// 0..Count()-1 in turn, wrapping past kMaxSlots; a CPU outside the mask
// (gained later) shares a slot. Current() is the slot of the CPU the calling
// thread runs on now; the thread may move at any time, so a slot spreads
// load and never excludes anyone. Thread-safe; Current() makes no system
// call.
class KxCpuSlots {
 public:
  static constexpr unsigned kMaxSlots = 16;

  static unsigned Count();
  static unsigned Current();
};

#endif
