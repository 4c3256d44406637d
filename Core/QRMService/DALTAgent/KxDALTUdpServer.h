#ifndef KXDALTUDPSERVER_H
#define KXDALTUDPSERVER_H

#include "KxDALTClientCache.h"
#include "KxDALTWaitingWorkers.h"
#include "KxDirectoryServiceBase.h"
#include "KxLogger.h"
#include "KxRefusalLog.h"
#include "KxSmartProxy.h"
#include "KxUdpServer.h"

// The integration protocol's UDP server on the configured Port: every
// datagram is one request, received, decided and answered on one of
// MinDALTConnections receiver threads, each with its own connection record
// and worker (dispatcher and stream buffers); MaxDALTConnections bounds the
// TCP connections and, here, the waiting workers. A sender that is not on a
// non-empty allow list is dropped on the receiver, unanswered, and logged (a
// warning per address and minute). A datagram whose decision must wait on an
// outside answer goes to the server's waiting workers (at most
// MaxDALTConnections threads), which answer it from the same socket; Stop
// ends them (each finishes its request) before the receivers. Reports to
// the connection statistics.
//
// The constructor binds the port and throws KxNetworkException when it is
// in use. Start, Stop and destroy from the owner's thread; the directory
// proxy (not owned) must outlive the server.
class KxDALTUdpServer : public KxUdpServer {
 public:
  explicit KxDALTUdpServer(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTUdpServer() override;

  KxUdpConnection* CreateConnection() override;
  bool ValidSender(const KxInetAddress& sender) override;

  KxDALTClientCache& GetAllowedClients() { return m_allowedDALTClients; }

  void Start() override;
  void Stop() override;

 private:
  KxSmartProxy<KxDirectoryServiceCacheBase>* m_proxy;
  KxDALTClientCache m_allowedDALTClients;
  kstr::diag::KxLogger m_logger;
  KxRefusalLog m_notAllowedLog;
  bool m_started = false;  // the owner's thread only
  // Ended before the receivers and the socket (Stop, destructor).
  KxDALTWaitingWorkers m_waiting;
};

#endif
