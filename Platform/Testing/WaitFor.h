#ifndef KXTEST_WAITFOR_H
#define KXTEST_WAITFOR_H

#include <chrono>
#include <thread>

namespace kxtest {

// Polls `done` every 2 ms until it returns true (true) or `ms` milliseconds
// have passed (false). For work that real threads finish shortly; the default
// is generous because sanitizer builds on a busy machine are slow, and a wait
// that succeeds returns at once anyway.
template <class F>
bool WaitFor(F done, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kxtest

#endif
