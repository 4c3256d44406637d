#ifndef KXDALTLOGEX_H
#define KXDALTLOGEX_H

#include "KxDALTBody.h"

// Types 164 and 165: a transaction the partner decided, to be logged, with
// result type, protocol id and port (texts with a signed length, padded at
// header version 0x0400). The protocol name comes from the live policy set;
// plain HTTP is logged without a name and with port 0. The reserved word
// 181 marks an enhanced log. Type 164 is answered as soon as the body is
// read; 165 never. The source server is the SrcSvrOverrideIP address when
// set, else the partner.
//
// A fresh log request per message. Without a policy agent the handler
// throws KxException (the connection closes, nothing is logged).
class KxDALTLogEx : public KxDALTBody {
 public:
  KxDALTLogEx() = default;
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
