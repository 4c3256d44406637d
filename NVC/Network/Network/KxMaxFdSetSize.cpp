#include "KxMaxFdSetSize.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> g_maxFd{0};

int CurrentLimit() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  return KxMaxFdSetSize::RoundUp(limit > 0 ? limit : 1024);
}

}  // namespace

int KxMaxFdSetSize::RoundUp(long limit) {
  if (limit > INT_MAX - 32) limit = INT_MAX - 32;
  if (limit < 32) limit = 32;
  return static_cast<int>((limit + 31) / 32 * 32);
}

int KxMaxFdSetSize::MaxFD() {
  int value = g_maxFd.load(std::memory_order_relaxed);
  if (value == 0) {
    value = CurrentLimit();
    g_maxFd.store(value, std::memory_order_relaxed);
  }
  return value;
}

void KxMaxFdSetSize::Check(int fd) {
  if (fd < MaxFD()) return;
  // The limit may have been raised since it was read.
  const int now = CurrentLimit();
  g_maxFd.store(now, std::memory_order_relaxed);
  if (fd < now) return;
  std::fprintf(stderr, "ERROR(Kestrion): overflowing fd_set with fd(%d) >= fd_set size(%d)\n", fd, now);
  std::abort();
}
