/*
 * Supplies random bytes from the kernel, directly or through a batch per thread, and separately
 * replays the C library's rand() sequence. ThreadRandom first drops a batch inherited through
 * fork, then serves small requests from it and refills it with FillSystemRandom.
 */
#include "SystemRandom.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "BasicException.h"

namespace kstr {

void FillSystemRandom(void* buffer, std::size_t n) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SysException("getrandom", errno);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

namespace {

// Bumped in a forked child: buffers filled before the fork are dropped.
std::atomic<unsigned> g_forks{0};

struct RandomBatch {
  static constexpr std::size_t kSize = 256;
  unsigned char bytes[kSize];
  std::size_t used = kSize;  // bytes[used..] not yet handed out
  unsigned forks = 0;
  // Wipes what a thread leaves unused when it ends.
  ~RandomBatch() { explicit_bzero(bytes, sizeof(bytes)); }
};

thread_local RandomBatch t_batch;

}  // namespace

void ThreadRandom(void* buffer, std::size_t n) {
  static std::once_flag registered;
  // Registered once per process, before any batch is filled. Only the child handler is set, so the
  // parent keeps its batch.
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
  RandomBatch& batch = t_batch;
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (batch.forks != forks) {
    explicit_bzero(batch.bytes, sizeof(batch.bytes));
    batch.used = RandomBatch::kSize;
    batch.forks = forks;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  // Large requests skip the batch and leave its unused bytes for later calls.
  if (n >= RandomBatch::kSize) {
    FillSystemRandom(out, n);
    return;
  }
  while (n > 0) {
    if (batch.used == RandomBatch::kSize) {
      FillSystemRandom(batch.bytes, RandomBatch::kSize);
      // Set only after the fill succeeded; if it throws, the batch still counts as used up.
      batch.used = 0;
    }
    // A request may span two batches: with used at 252 and n at 8, it takes 4 bytes, refills, then
    // takes 4 more.
    const std::size_t take = std::min(n, RandomBatch::kSize - batch.used);
    std::memcpy(out, batch.bytes + batch.used, take);
    explicit_bzero(batch.bytes + batch.used, take);
    batch.used += take;
    out += take;
    n -= take;
  }
}

int SeededRand(unsigned seed, unsigned n) {
  // glibc's rand() is random() on the default 128-byte TYPE_3 state.
  char state[128];
  random_data data;
  // initstate_r needs a zeroed random_data, since it looks at the state pointer already in it.
  std::memset(&data, 0, sizeof(data));
  std::memset(state, 0, sizeof(state));
  initstate_r(seed, state, sizeof(state), &data);
  srandom_r(seed, &data);
  std::int32_t value = 0;
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) random_r(&data, &value);
  return value;
}

}  // namespace kstr
