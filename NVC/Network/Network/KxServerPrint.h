#ifndef KXSERVERPRINT_H
#define KXSERVERPRINT_H

#include <iosfwd>
#include <string>

#include "KxInspector.h"
#include "KxPrintSelf.h"

class KxInetAddress;
class KxThreadPool;

// The print-self pieces the TCP and UDP servers share.
class KxServerPrint {
 public:
  // "address: a.b.c.d:port state - <state>", an empty line, then the pool's
  // "total threads: " and "idle threads: " lines; every line ends in CRLF.
  static void WriteAddressBlock(std::ostream& stream, const KxInetAddress& address, const char* state,
                                const KxThreadPool& pool);
  // Reports obj.PrintSelf(eDetails) to `inspector` under `key`.
  static void ReportDetails(KxPrintSelf& obj, kstr::diag::KxInspector& inspector, const std::string& key);
};

#endif
