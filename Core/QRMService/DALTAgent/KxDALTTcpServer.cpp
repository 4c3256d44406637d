#include "KxDALTTcpServer.h"

#include "KxDALTConnectionStats.h"
#include "KxDALTPooledThread.h"
#include "KxDALTTcpConnection.h"
#include "KxDALTTraceRegistry.h"
#include "KxNetworkException.h"
#include "KxQRMSvrIniParameters.h"

namespace {
const int kBacklog = 200;
}  // namespace

KxDALTTcpServer::KxDALTTcpServer(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : KxTcpServer(static_cast<unsigned short>(KxQRMSvrIniParameters::getTarnwellPort()),
                  KxQRMSvrIniParameters::getThreadTimeout(), KxQRMSvrIniParameters::getMaxConnections(),
                  KxQRMSvrIniParameters::getMinConnections(), true,
                  KxTimePeriod::FromMilliseconds(KxQRMSvrIniParameters::getThreadTimeout()),
                  new KxDALTPooledThreadFactory(  // owned by the pool
                      KxTimePeriod::FromMilliseconds(KxQRMSvrIniParameters::getThreadTimeout()), proxy),
                  nullptr),
      m_logger("FilteringService.DALT") {
  Bind(kBacklog);
  KxDALTTraceRegistry::Register();
  KxDALTConnectionStats::itself().registerServer(this);
}

KxDALTTcpServer::~KxDALTTcpServer() {
  KxDALTConnectionStats::itself().deregisterServer(this);
  // The thread calls this class's overrides: end it before the members go.
  if (m_started) {
    Stop();
    WaitForThread(this);
  }
}

void KxDALTTcpServer::Start() {
  m_started = true;
  KxTcpServer::Start();
}

KxTcpConnection* KxDALTTcpServer::CreateConnection(KxTcpSocket* socket) { return new KxDALTTcpConnection(socket); }

bool KxDALTTcpServer::ValidConnection(KxTcpSocket& socket) {
  std::uint32_t address = 0;
  try {
    address = socket.GetRemoteAddress().GetIpAddress(false);
  } catch (const KxNetworkException&) {
    // Not IPv4: only an open list lets it reach the connection's own check.
  }
  return m_allowedDALTClients.Admits(address);
}
