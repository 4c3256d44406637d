#ifndef KXDALTUDPCONNECTION_H
#define KXDALTUDPCONNECTION_H

#include <iosfwd>
#include <string>

#include "KxDALTConnection.h"
#include "KxDALTMessageRoad.h"
#include "KxDALTWorker.h"
#include "KxLogger.h"
#include "KxUdpConnection.h"

class KxDALTWaitingWorkers;

// One receiver thread's datagram connection, reused for every datagram that
// receiver takes: Run hands the datagram in hand to the receiver's own
// worker and sends what the handler wrote back to the sender as one
// datagram, unless the dispatcher said no. A datagram that fails is reported
// ("Bad UDP DALT packet from ...") and dropped without a reply. The record
// (stage counts and times) therefore accumulates over that receiver's
// datagrams. Used by its receiver's thread; PrintSelf from any thread.
//
// A datagram whose decision must wait on an outside answer is not decided
// on the receiver: it goes to the server's waiting workers, one of which
// sends its reply to the sender. With the workers full it is decided on the
// receiver at once, the outside peer counted as unavailable.
class KxDALTUdpConnection : public KxDALTConnection, public KxUdpConnection {
 public:
  // `waiting` (not owned; null: the receiver waits itself) takes the
  // datagrams that must wait.
  explicit KxDALTUdpConnection(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy,
                               KxDALTWaitingWorkers* waiting = nullptr);
  ~KxDALTUdpConnection() override;

  void Run() override;
  void Stop() override {}

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // The record's report under "DALTConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  static void ReportBadPacket(const KxInetAddress& from, const char* data, size_t size);
  // Whether a datagram served so is answered (one that failed is reported).
  static bool Replies(KxDALTMessageRoad::Outcome outcome, const KxInetAddress& sender, const char* data,
                      size_t size);

  KxDALTWorker m_worker;
  KxDALTWaitingWorkers* m_waiting;
  std::string m_reply;  // kept: its capacity serves every reply
  const kstr::diag::KxLogger& m_logger;
};

#endif
