/*
 * Keeps the exit hook in an atomic pointer, where null selects the built-in ending.
 */
#include "KxExit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kstr {
namespace {

std::atomic<ExitHook> g_exitHook{nullptr};

}  // namespace

void Exit(int status) {
  if (ExitHook hook = g_exitHook.load()) {
    hook(status);
    return;
  }
  std::cout.flush();
  std::cerr.flush();
  // Null flushes all open output streams, which _Exit may not do.
  std::fflush(nullptr);
  std::_Exit(status);
}

ExitHook SetExitHook(ExitHook hook) { return g_exitHook.exchange(hook); }

}  // namespace kstr
