#ifndef KXDALTREPORTSANDBOXACTIVITY_H
#define KXDALTREPORTSANDBOXACTIVITY_H

#include "KxDALTBody.h"

// Type 180: a file the partner sent to sandbox analysis, with the verdict's
// threat information when the extend flag is 1. Texts have a signed length
// and no pad. Answered with an empty success reply, then handed to the log
// agent's sandbox queue (sent as a version-8 record). A fresh request per
// message; no DNS step and no source server.
class KxDALTReportSandBoxActivity : public KxDALTBody {
 public:
  KxDALTReportSandBoxActivity() = default;
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
