#ifndef KXEXTENDEDTHREATINFOLOG_H
#define KXEXTENDEDTHREATINFOLOG_H

#include <cstdint>

#include "KxUTF8String.h"

class KxBStream;

// The threat information of a sandbox log request. Written directly on the
// stream, with no frame: u16 severity, string analysis assessment, string
// report URL. No lock: shared read-only between copies of a request.
class KxExtendedThreatInfoLog {
 public:
  KxExtendedThreatInfoLog() = default;
  virtual ~KxExtendedThreatInfoLog() = default;

  // 1, or 0 when the input ended first (the fields read so far are kept).
  virtual int ReadStream(KxBStream& stream);
  // Writes the fields and flushes: 1, or 0 when the stream failed.
  virtual int WriteStream(KxBStream& stream) const;

  std::uint16_t m_severity = 0;
  KxUTF8String m_analyAssess;
  KxUTF8String m_reportURL;
};

#endif
