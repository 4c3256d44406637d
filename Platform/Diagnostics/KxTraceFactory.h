#ifndef KXTRACEFACTORY_H
#define KXTRACEFACTORY_H

class KxTrace;

// Hands out the trace objects that components write their traffic to.
class KxTraceFactory {
 public:
  // A new trace for one user. Traces are off: this is the null trace, which
  // is always disabled and records nothing. The factory owns every trace it
  // hands out (never delete one); they live to the end of the process, so a
  // registration may outlive its component. Never null. Thread-safe.
  static KxTrace* getTrace();
  // Tests: while set, getTrace() hands out `trace` (not owned; null ends
  // it). Not for the service.
  static void SetTraceForTests(KxTrace* trace);
};

#endif
