#ifndef KX_BENCH_ALLOCATIONCOUNTER_H
#define KX_BENCH_ALLOCATIONCOUNTER_H

#include <cstdint>

// Benchmarks that link AllocationCounter.cpp replace the global operator new
// and delete with counting forms over malloc and free. Thread-safe; each
// thread counts on its own cache line, so counting writes nothing another
// allocating thread writes.
namespace kxbench {

// Calls of any operator new since the program started, by every thread,
// those that ended included (takes a lock; sums the live threads' counts).
std::uint64_t Allocations();
// Calls of any operator new made on the calling thread.
std::uint64_t ThreadAllocations();

}  // namespace kxbench

#endif
