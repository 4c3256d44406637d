#ifndef KXDALTDYNAMICHTTPLOOKUPV8_H
#define KXDALTDYNAMICHTTPLOOKUPV8_H

#include "KxDALTDynamicHttpLookupV6.h"

// Type 181: version 6 with a referrer field of its own and extended records
// after the fields; a cloud-application record among them (the last one
// wins) is kept, and a URL decision then overwrites its application with
// the decision's. The policy agent checks cloud applications on every URL
// lookup. The reply opens with the count of extended records behind it and
// ends with the cloud-application record when the decision has one. Length
// and User-Agent failures are reported at error level only.
class KxDALTDynamicHttpLookupV8 : public KxDALTDynamicHttpLookupV6 {
 public:
  explicit KxDALTDynamicHttpLookupV8(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTDynamicHttpLookupV8() override = default;

 protected:
  int ReadRequest(KxBStream& stream, KxDALTHeader& header) override;
  int WriteResponse(KxBStream& stream, KxDALTHeader& header) override;

 private:
  int ReadFields(KxBStream& stream);
};

#endif
