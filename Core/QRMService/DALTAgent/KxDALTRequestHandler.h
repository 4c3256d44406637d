#ifndef KXDALTREQUESTHANDLER_H
#define KXDALTREQUESTHANDLER_H

#include <cstdint>

#include "KxDALTBodyFactory.h"
#include "KxLogger.h"

class KxBStream;
class KxDALTConnection;

// The dispatcher of one pooled worker: reads a message's header, finds the
// handler of its type, hands it exactly the message's body and records the
// outcome in the connection record and the statistics. Used by one thread.
class KxDALTRequestHandler {
 public:
  explicit KxDALTRequestHandler(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  KxDALTRequestHandler(const KxDALTRequestHandler&) = delete;
  KxDALTRequestHandler& operator=(const KxDALTRequestHandler&) = delete;

  // Serves one message whose total length `length` the caller has read from
  // `stream`. `clientAddress` (the partner's IPv4 number) only names the
  // partner in messages; `connection` is never null. True when the
  // connection may read the next message; false after a bad header, a type
  // without a handler or a failed handler (close TCP, send no UDP reply).
  // A failed stream read throws KxStreamException.
  bool handleRequest(KxBStream& stream, unsigned short length, std::uint32_t clientAddress,
                     KxDALTConnection* connection);

  // Tests: forget when the last bad header was reported.
  static void ResetBadHeaderReport();

 private:
  void ReportBadHeader();
  void ReportUnknownType(std::uint32_t clientAddress, int type);

  KxDALTBodyFactory m_factory;
  kstr::diag::KxLogger m_logger;
};

#endif
