#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

#include <signal.h>

// SIGINT and SIGTERM stop a service program. BlockStopSignals blocks them in
// the calling thread; call it before any thread exists (threads inherit the
// mask), so that no thread is interrupted and the signals stay pending until
// WaitForStopSignal takes one. `previous`, when given, receives the mask
// before the call.
void BlockStopSignals(sigset_t* previous = nullptr);

// Blocks until SIGINT or SIGTERM is pending and returns its number.
int WaitForStopSignal();

// True when SIGINT or SIGTERM is pending, blocked, for the process: a stop
// asked while the service is still opening. The signal stays pending, for
// WaitForStopSignal.
bool StopSignalPending();

// Writes to a closed socket or pipe fail with EPIPE instead of ending the
// process.
void IgnoreBrokenPipes();

#endif
