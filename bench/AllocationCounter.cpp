#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// Each thread counts on a line of its own (one writer, no locked
// instruction), so counting adds no shared write to what a benchmark
// measures; Allocations() sums the live threads' counts and those of the
// threads that ended. The list is intrusive: linking allocates nothing.
struct alignas(64) ThreadCount {
  std::atomic<std::uint64_t> count{0};
  ThreadCount* prev = nullptr;
  ThreadCount* next = nullptr;
};

std::mutex g_mutex;  // guards g_threads and the links
ThreadCount* g_threads = nullptr;
// The counts of ended threads, and allocations a thread makes after its own
// count was retired (other thread-local destructors).
std::atomic<std::uint64_t> g_ended{0};
thread_local bool t_ended = false;

struct ThreadEntry {
  ThreadCount c;
  ThreadEntry() {
    std::lock_guard<std::mutex> g(g_mutex);
    c.next = g_threads;
    if (g_threads) g_threads->prev = &c;
    g_threads = &c;
  }
  ~ThreadEntry() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_ended.fetch_add(c.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (c.prev) c.prev->next = c.next;
    else g_threads = c.next;
    if (c.next) c.next->prev = c.prev;
    t_ended = true;
  }
};

ThreadCount& Mine() {
  thread_local ThreadEntry entry;
  return entry.c;
}

void Count() {
  if (t_ended) {
    g_ended.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::atomic<std::uint64_t>& n = Mine().count;
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t kxbench::Allocations() {
  std::lock_guard<std::mutex> g(g_mutex);
  std::uint64_t n = g_ended.load(std::memory_order_relaxed);
  for (const ThreadCount* t = g_threads; t; t = t->next) n += t->count.load(std::memory_order_relaxed);
  return n;
}

std::uint64_t kxbench::ThreadAllocations() { return t_ended ? 0 : Mine().count.load(std::memory_order_relaxed); }

// The replacements pair malloc with free; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  Count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer): otherwise they come from
// the run-time's allocator and are freed by the ones above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  Count();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
