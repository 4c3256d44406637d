#ifndef KXDALTTCPSERVER_H
#define KXDALTTCPSERVER_H

#include "KxDALTClientCache.h"
#include "KxDirectoryServiceBase.h"
#include "KxLogger.h"
#include "KxSmartProxy.h"
#include "KxTcpServer.h"

// The integration protocol's TCP server on the configured Port, with a pool
// of MinDALTConnections to MaxDALTConnections protocol workers (a
// connection keeps its worker for its life; with all busy, a new one is
// closed at once). Admits only partners on a non-empty allow list. Registers
// the protocol trace as "DALT" and reports to the connection statistics.
//
// The constructor binds the port and throws KxNetworkException when it is
// in use. Start, Stop and destroy from the owner's thread; the directory
// proxy (not owned) must outlive the server.
class KxDALTTcpServer : public KxTcpServer {
 public:
  explicit KxDALTTcpServer(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTTcpServer() override;

  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override;
  // True when the allow list is empty or holds the partner's IPv4 address.
  bool ValidConnection(KxTcpSocket& socket) override;

  KxDALTClientCache& GetAllowedClients() { return m_allowedDALTClients; }

  void Start() override;

 private:
  KxDALTClientCache m_allowedDALTClients;
  kstr::diag::KxLogger m_logger;
  bool m_started = false;  // the owner's thread only
};

#endif
