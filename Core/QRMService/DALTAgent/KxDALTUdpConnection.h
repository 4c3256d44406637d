#ifndef KXDALTUDPCONNECTION_H
#define KXDALTUDPCONNECTION_H

#include <iosfwd>
#include <string>

#include "KxDALTConnection.h"
#include "KxDALTWorker.h"
#include "KxLogger.h"
#include "KxUdpConnection.h"

// One receiver thread's datagram connection, reused for every datagram that
// receiver takes: Run hands the datagram in hand to the receiver's own
// worker and sends what the handler wrote back to the sender as one
// datagram, unless the dispatcher said no. A datagram that fails is reported
// ("Bad UDP DALT packet from ...") and dropped without a reply. The record
// (stage counts and times) therefore accumulates over that receiver's
// datagrams. Used by its receiver's thread; PrintSelf from any thread.
class KxDALTUdpConnection : public KxDALTConnection, public KxUdpConnection {
 public:
  explicit KxDALTUdpConnection(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTUdpConnection() override;

  void Run() override;
  void Stop() override {}

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // The record's report under "DALTConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  void ReportBadPacket();

  KxDALTWorker m_worker;
  std::string m_reply;  // kept: its capacity serves every reply
  const kstr::diag::KxLogger& m_logger;
};

#endif
