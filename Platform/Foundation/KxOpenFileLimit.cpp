/*
 * Reads and raises the process's soft limit on open files.
 */
#include "KxOpenFileLimit.h"

#include <sys/resource.h>

std::uint64_t KxOpenFileLimit::Soft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

std::uint64_t KxOpenFileLimit::RaiseToHard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read again rather than assumed, so a refused setrlimit returns the old limit.
  return Soft();
}
