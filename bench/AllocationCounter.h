#ifndef KX_BENCH_ALLOCATIONCOUNTER_H
#define KX_BENCH_ALLOCATIONCOUNTER_H

#include <cstdint>

// Benchmarks that link AllocationCounter.cpp replace the global operator new
// and delete with counting forms over malloc and free. Thread-safe.
namespace kxbench {

// Calls of any operator new since the program started.
std::uint64_t Allocations();
// Calls of any operator new made by the calling thread.
std::uint64_t ThreadAllocations();

}  // namespace kxbench

#endif
