#ifndef KXDALTLOG_H
#define KXDALTLOG_H

#include "KxDALTBody.h"
#include "KxLogRequest.h"

// Types 132 and 142: a transaction that the partner decided itself, to be
// logged (IPv4 addresses, disposition, category, counts, URL, user name,
// keyword; texts padded at header version 0x0400). Type 132 is answered
// with an empty success reply as soon as the body is read, before the DNS
// step; 142 never gets a reply. The source server is the partner.
//
// The handler is itself the log request it fills; fields the body does not
// carry keep their initial values. One worker thread.
class KxDALTLog : public KxDALTBody, public KxLogRequest {
 public:
  KxDALTLog() = default;
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
