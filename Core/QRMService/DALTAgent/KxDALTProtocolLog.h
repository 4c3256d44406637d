#ifndef KXDALTPROTOCOLLOG_H
#define KXDALTPROTOCOLLOG_H

#include "KxDALTBody.h"
#include "KxLogger.h"
#include "KxLogRequest.h"

// Type 161: a non-HTTP connection the partner decided, to be logged as a
// protocol request (category 1801, protocol id 0) with the protocol's name.
// No DNS step; the source server is the partner. Answered with an empty
// success reply after the request has been handed to the log agent.
//
// The protocol name travels as a u16 count of characters, each a 32-bit
// big-endian code point (the binary stream's wide-text read), the same for
// every partner; a count of 0 leaves the name empty.
//
// The handler is itself the log request it fills. One worker thread.
class KxDALTProtocolLog : public KxDALTBody, public KxLogRequest {
 public:
  KxDALTProtocolLog() = default;
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;

 private:
  kstr::diag::KxLogger m_logger{"FilteringService.DALT"};
};

#endif
