#ifndef KXDALTTRACE_H
#define KXDALTTRACE_H

#include "KxLineTrace.h"

// The integration protocol's trace: a line trace whose records carry a
// KxDALTDataHeader (the direction passed to dataTrace goes into it).
// Disabled until someone enables it; thread-safe like its base.
class KxDALTTrace : public KxLineTrace {
 public:
  explicit KxDALTTrace(unsigned long buffsize);
  ~KxDALTTrace() override;

 protected:
  void buildHeader(char* tmp, unsigned long nbrBytes, int reserved) override;
};

#endif
