#ifndef KXDALTURLLOOKUPOLD_H
#define KXDALTURLLOOKUPOLD_H

#include "KxDALTUrlLookup.h"

// Type 129: the oldest URL lookup, without a user name. The body must be
// exactly 16 bytes plus the URL; the reply is two words, a 0 and the block
// message, and the request is always logged after the reply.
class KxDALTUrlLookupOld : public KxDALTUrlLookup {
 public:
  using KxDALTUrlLookup::KxDALTUrlLookup;
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
