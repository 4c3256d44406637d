/*
 * Builds one set of SIGINT and SIGTERM that blocking and waiting share, so the signals held back
 * are the ones sigwait takes. Blocking must come first, or a signal's default action could end the
 * process before the wait.
 */
#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace stopsignals {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace stopsignals

void BlockStopSignals(sigset_t* previous) {
  const sigset_t set = stopsignals::StopSet();
  pthread_sigmask(SIG_BLOCK, &set, previous);
}

int WaitForStopSignal() {
  const sigset_t set = stopsignals::StopSet();
  int signal = 0;
  // sigwait returns an error number on failure, so the wait repeats until a signal is really
  // taken.
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

bool StopSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

void IgnoreBrokenPipes() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}
