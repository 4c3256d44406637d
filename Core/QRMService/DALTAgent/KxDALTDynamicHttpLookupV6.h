#ifndef KXDALTDYNAMICHTTPLOOKUPV6_H
#define KXDALTDYNAMICHTTPLOOKUPV6_H

#include "KxDALTDynamicHttpLookup.h"

// Type 172: the dynamic lookup with 16-byte addresses, feature flags, the
// content's true-file-type codes and (flag 0x2, extension kind 2) a referrer
// URL. The reply adds the blocking file-type code, the role, the category
// reason and the policy name. With the LOG flag a request whose logging
// code is 1 is logged before the reply, with the disposition as decided
// (before any real-time raise). Never padded. A host name may resolve to an
// IPv6 destination.
class KxDALTDynamicHttpLookupV6 : public KxDALTDynamicHttpLookup {
 public:
  explicit KxDALTDynamicHttpLookupV6(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTDynamicHttpLookupV6() override = default;

 protected:
  int Lookup() override;
  int ReadRequest(KxBStream& stream, KxDALTHeader& header) override;
  int WriteResponse(KxBStream& stream, KxDALTHeader& header) override;

 private:
  int ReadFields(KxBStream& stream);
};

#endif
