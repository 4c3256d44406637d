#ifndef KXDALTURLALLCATLOOKUPEX_H
#define KXDALTURLALLCATLOOKUPEX_H

#include "KxDALTUrlCatLookupEx.h"

// Type 179: the batch of type 144 answered from the full categorisation
// (custom URLs and keyword categories too); an uncategorised URL answers
// the single uncategorised category.
class KxDALTUrlAllCatLookupEx : public KxDALTUrlCatLookupEx {
 protected:
  void LookupOne(KxUrl& url, std::vector<cKXCategory>& categories) override;
};

#endif
