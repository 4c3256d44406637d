#ifndef KXDALTURLCATLOOKUP_H
#define KXDALTURLCATLOOKUP_H

#include "KxDALTBody.h"

// Type 135: the leading category of one URL (0 when it has none). At
// version 0x0400 an odd URL may carry a pad byte; the body must be exactly
// the fields, with or without it.
class KxDALTUrlCatLookup : public KxDALTBody {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
