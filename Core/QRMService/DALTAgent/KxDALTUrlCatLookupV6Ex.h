#ifndef KXDALTURLCATLOOKUPV6EX_H
#define KXDALTURLCATLOOKUPV6EX_H

#include "KxDALTUrlCatLookupEx.h"

// Type 175: the batch of type 144 with 16-byte addresses (IPv6 form; an
// IPv4-mapped address is looked up as IPv4).
class KxDALTUrlCatLookupV6Ex : public KxDALTUrlCatLookupEx {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override { return HandleBatch(stream, header, 16); }
};

#endif
