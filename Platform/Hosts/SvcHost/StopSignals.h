#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

// SIGINT and SIGTERM stop the host. BlockStopSignals blocks them in the
// calling thread; call it first in main, before any thread exists (threads
// inherit the mask), so that no thread is interrupted and the signals stay
// pending until WaitForStopSignal takes one.
void BlockStopSignals();

// Blocks until SIGINT or SIGTERM is pending and returns its number.
int WaitForStopSignal();

// Writes to a closed socket or pipe fail with EPIPE instead of ending the
// process.
void IgnoreBrokenPipes();

#endif
