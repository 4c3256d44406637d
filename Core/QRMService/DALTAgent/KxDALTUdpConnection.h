#ifndef KXDALTUDPCONNECTION_H
#define KXDALTUDPCONNECTION_H

#include <iosfwd>

#include "KxDALTConnection.h"
#include "KxLogger.h"
#include "KxUdpConnection.h"

class KxDALTRequestHandler;

// One datagram request and its reply: Run (on a worker) hands the message
// to the worker's dispatcher and sends what it wrote back to the sender as
// one datagram, unless the dispatcher said no. A datagram that fails is
// reported ("Bad UDP DALT packet from ...") and dropped without a reply.
class KxDALTUdpConnection : public KxDALTConnection, public KxUdpConnection {
 public:
  KxDALTUdpConnection();
  ~KxDALTUdpConnection() override;

  void Run() override;
  void Stop() override {}
  // The worker's dispatcher (a KxDALTRequestHandler*).
  void SetLocalData(void* data) override;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // The record's report under "DALTConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  void ReportBadPacket();

  KxDALTRequestHandler* m_handler = nullptr;
  const kstr::diag::KxLogger& m_logger;
};

#endif
