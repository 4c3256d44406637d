#ifndef KXDALTURLLOOKUPANDLOG_H
#define KXDALTURLLOOKUPANDLOG_H

#include "KxDALTUrlLookup.h"

// Type 137: the URL lookup of type 131 whose every successful lookup is
// queued for logging before the reply. An "RFUSER" user is logged by its
// qualified path while manual authentication is in use.
class KxDALTUrlLookupAndLog : public KxDALTUrlLookup {
 public:
  using KxDALTUrlLookup::KxDALTUrlLookup;
  int lookup() override;
};

#endif
