#ifndef KXBSTREAMTRACE_H
#define KXBSTREAMTRACE_H

#include "KxBStream.h"

class KxDevice;
class KxTrace;

// A KxBStream that also copies the bytes it moves to `trace` while the trace
// is enabled: each chunk read from the device as one record with direction 0,
// each chunk written to it with direction 1. The trace is not owned and must
// outlive the stream; null traces nothing.
class KxBStreamTrace : public KxBStream {
 public:
  KxBStreamTrace(KxDevice& device, KxTrace* trace) : KxBStream(device, trace) {}
};

#endif
