#ifndef KXDALTENHANCEDLOG_H
#define KXDALTENHANCEDLOG_H

#include "KxDALTBody.h"
#include "KxLogRequest.h"

// Type 143: an enhanced log of a transaction the partner decided (IPv4
// addresses, disposition, category, counts, URL, user name, keyword; never
// padded). Answered with an empty success reply after the request has been
// handed to the log agent. The source server is the partner.
//
// The handler is itself the log request it fills. One worker thread.
class KxDALTEnhancedLog : public KxDALTBody, public KxLogRequest {
 public:
  KxDALTEnhancedLog() = default;
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
