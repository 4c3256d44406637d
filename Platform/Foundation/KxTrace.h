#ifndef KXTRACE_H
#define KXTRACE_H

#include <string>

// Results of the trace calls.
enum KxLineStatus {
  eKX_SUCCESS = 0,
  eKX_FAIL = 1,
  eKX_INVALID_BUFFER_SIZE = 2,
  eKX_SOURCE_BUFFER_EXCEEDS_TRACE_BUFFER_SIZE = 3,
  eKX_PROCESSING = 4,
  eKX_TRACE_ACTIVE = 5,
  eKX_TRACE_INACTIVE = 6,
  eKX_TRACE_ENABLED = 7,
  eKX_TRACE_DISABLED = 8
};

// A sink for traced bytes and text. This base is the null trace: always
// disabled, records nothing. Real traces override every call; they must be
// safe to call from several threads at once.
//
// `direction` tells where traced bytes went: 0 received, anything else sent.
class KxTrace {
 public:
  KxTrace() = default;
  KxTrace(const KxTrace&) = delete;
  KxTrace& operator=(const KxTrace&) = delete;
  virtual ~KxTrace();

  virtual bool isTraceEnabled() const;
  // Records `text` (up to its first NUL) as one record.
  virtual KxLineStatus dataTraceStr(const std::string& text, int direction);
  // Records `nbrBytes` bytes of `buffer` as one record.
  virtual KxLineStatus dataTrace(const char* buffer, unsigned long nbrBytes, int direction);
};

#endif
