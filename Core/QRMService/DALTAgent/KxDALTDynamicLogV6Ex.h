#ifndef KXDALTDYNAMICLOGV6EX_H
#define KXDALTDYNAMICLOGV6EX_H

#include "KxDALTBody.h"

// Type 174: a transaction the partner decided, in the field order of a
// version-6 log record (16-byte addresses, its own source server, 64-bit
// counts, milliseconds, policy names, role, user name, extended records
// kept raw). Texts have a signed length and no pad. Plain HTTP is logged
// without a protocol name. Answered as soon as the body is read. The
// SrcSvrOverrideIP address, when set, replaces the body's source server.
//
// A fresh log request per message. Without a policy agent the handler
// throws KxException (the connection closes, nothing is logged).
class KxDALTDynamicLogV6Ex : public KxDALTBody {
 public:
  KxDALTDynamicLogV6Ex() = default;
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
