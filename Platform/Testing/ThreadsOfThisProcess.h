#ifndef KXTEST_THREADSOFTHISPROCESS_H
#define KXTEST_THREADSOFTHISPROCESS_H

#include <dirent.h>

#include <cstddef>

namespace kxtest {

// The threads the process has now (its entries in /proc/self/task), for
// tests that bound the threads a component starts.
inline std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(tasks);
  }
  return n;
}

}  // namespace kxtest

#endif
