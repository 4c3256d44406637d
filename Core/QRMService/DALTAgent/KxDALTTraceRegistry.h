#ifndef KXDALTTRACEREGISTRY_H
#define KXDALTTRACEREGISTRY_H

class KxTrace;

// The protocol trace (1 MiB, off until enabled) and its decoder: made once
// for the process and kept to its end, since the diagnostics registration
// points at them. Thread-safe.
class KxDALTTraceRegistry {
 public:
  // Registers the pair as "DALT" with the registration manager, making it
  // on the first call.
  static void Register();
  // The trace registered as "DALT", or null.
  static KxTrace* Find();
};

#endif
