#ifndef KXDALTPROTOCOLLOOKUPV6_H
#define KXDALTPROTOCOLLOOKUPV6_H

#include "KxDALTPortLookup.h"

// Type 176: the question of type 160 with 16-byte addresses (IPv6 form; an
// IPv4-mapped address reaches the lookup as IPv4).
class KxDALTProtocolLookupV6 : public KxDALTPortLookup {
 public:
  int ReadRequest(KxBStream& stream, KxDALTHeader&) override {
    return ReadFields(stream, true, "KxDALTProtocolLookupV6::readRequest: exception ", m_v6Logger);
  }

 private:
  kstr::diag::KxLogger m_v6Logger{"FilteringService.DALT.KxDALTProtocolLookupV6"};
};

#endif
