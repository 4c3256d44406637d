#ifndef KXBSTREAMTRACE_H
#define KXBSTREAMTRACE_H

#include "KxBStream.h"

class KxDevice;
class KxTrace;

// A KxBStream that also copies the bytes it moves to `trace` while the trace
// is enabled. It records what its reader takes out of the stream and its
// writer puts in, not the device's chunks: bytes of one direction gather
// until the direction changes, the stream is flushed or reset, or it is
// destroyed, and then go out as one record (direction 0 received, 1 sent).
// So a request read whole and then answered is one record, and so is its
// reply, however the device cut them. The trace is not owned and must
// outlive the stream; null traces nothing.
class KxBStreamTrace : public KxBStream {
 public:
  KxBStreamTrace(KxDevice& device, KxTrace* trace) : KxBStream(device, trace) {}
};

#endif
