#ifndef KXDALTTCPSERVER_H
#define KXDALTTCPSERVER_H

#include <memory>
#include <vector>

#include "KxCatEngineLoopClient.h"
#include "KxDALTDecisionFibers.h"
#include "KxDALTClientCache.h"
#include "KxDALTWaitingWorkers.h"
#include "KxDALTWorker.h"
#include "KxDirectoryServiceBase.h"
#include "KxLogger.h"
#include "KxRefusalLog.h"
#include "KxSmartProxy.h"
#include "KxTcpEventServer.h"

// The integration protocol's TCP server on the configured Port: a fixed set
// of MinDALTConnections event-loop threads serves every partner connection
// (none is refused for want of a thread). Each loop has its own worker
// (dispatcher and stream buffers): a message is served on the loop that
// received it, and the replies of one connection keep the order of its
// requests. A message whose decision must wait on an outside answer goes to
// the server's waiting workers (at most MaxDALTConnections threads), so the
// loop serves its other partners meanwhile; the categorisation engine is
// asked by each loop itself without waiting (a KxCatEngineLoopClient per
// loop, each with its share of CatEngineMaxConnections connections), the
// message decided on its loop again once the answer came. Stop ends the waiting workers
// (each finishes its request) before the loops. Admits only partners on a
// non-empty allow list; a partner refused for that is logged (a warning per
// address and minute).
//
// Limits: MaxDALTConnections connections at once, MaxDALTConnectionsPerClient
// from one address, and descriptors kept free for the block pages, the log
// link and files (kDescriptorReserve and MaxHTTPConnections): a partner past
// them is reset at accept, with a warning per episode. Registers the
// protocol trace as "DALT" and reports to the connection statistics.
//
// The constructor binds the port and throws KxNetworkException when it is
// in use. Start, Stop and destroy from the owner's thread; the directory
// proxy (not owned) must outlive the server.
class KxDALTTcpServer : public KxTcpEventServer {
 public:
  explicit KxDALTTcpServer(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTTcpServer() override;

  std::unique_ptr<KxTcpEventConnection> CreateConnection(int loop, const KxInetAddress& peer) override;
  // True when the allow list is empty or holds the partner's IPv4 address.
  bool ValidConnection(const KxInetAddress& peer) override;

  KxDALTClientCache& GetAllowedClients() { return m_allowedDALTClients; }

  // Descriptors left to the rest of the service besides the block pages'.
  static constexpr int kDescriptorReserve = 128;

  void Start() override;
  void Stop() override;

 private:
  KxDALTClientCache m_allowedDALTClients;
  kstr::diag::KxLogger m_logger;
  KxRefusalLog m_notAllowedLog;
  // One per loop, indexed by loop; made before the loops run.
  std::vector<std::unique_ptr<KxDALTWorker>> m_workers;
  // One per loop, as the workers; their connections close with them.
  std::vector<std::unique_ptr<KxCatEngineLoopClient>> m_engines;
  // A loop's connections all end on its thread as it stops, before these go.
  std::vector<std::unique_ptr<KxDALTDecisionFibers>> m_fibers;
  // After the loops' workers; ended before the loops (Stop, destructor).
  KxDALTWaitingWorkers m_waiting;
  bool m_started = false;  // the owner's thread only
};

#endif
