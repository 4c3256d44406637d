/*
 * Runs the UDP side of the protocol: the base server receives, ValidSender filters each sender,
 * and CreateConnection supplies connections that share this server's waiting workers. Shutdown has
 * a fixed order, workers first and then the base, whether it begins with Stop or with the
 * destructor.
 */
#include "KxDALTUdpServer.h"

#include "KxDALTConnectionStats.h"
#include "KxDALTUdpConnection.h"
#include "KxNetworkException.h"
#include "KxQRMSvrIniParameters.h"

KxDALTUdpServer::KxDALTUdpServer(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : KxUdpServer(static_cast<unsigned short>(KxQRMSvrIniParameters::getTarnwellPort()),
                  KxQRMSvrIniParameters::getThreadTimeout(), KxQRMSvrIniParameters::getMinConnections()),
      m_proxy(proxy),
      m_logger("FilteringService.DALT"),
      m_notAllowedLog(KxRefusalLog::kMinuteMs),
      m_waiting(proxy, KxQRMSvrIniParameters::getMaxConnections()) {
  KxDALTConnectionStats::itself().registerServer(this);
}

KxDALTUdpServer::~KxDALTUdpServer() {
  // Taken out of the statistics first, so that they no longer list a server that is being torn
  // down.
  KxDALTConnectionStats::itself().deregisterServer(this);
  // The thread calls this class's overrides: end it before the members go.
  if (m_started) {
    // Within the destructor this call runs this class's Stop, so the waiting workers end first
    // here too.
    Stop();
    WaitForThread(this);
  }
}

void KxDALTUdpServer::Start() {
  m_started = true;
  KxUdpServer::Start();
}

void KxDALTUdpServer::Stop() {
  // They answer from the socket, which the receivers' end closes.
  m_waiting.Stop();
  KxUdpServer::Stop();
}

KxUdpConnection* KxDALTUdpServer::CreateConnection() { return new KxDALTUdpConnection(m_proxy, &m_waiting); }

bool KxDALTUdpServer::ValidSender(const KxInetAddress& sender) {
  std::uint32_t address = 0;
  try {
    // A sender whose address cannot be read this way keeps address 0, and the allow list decides
    // on that value.
    address = sender.GetIpAddress(false);
  } catch (const KxNetworkException&) {
  }
  if (m_allowedDALTClients.Admits(address)) return true;
  if (m_notAllowedLog.ShouldLog(sender)) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "DALT datagram from a partner not allowed dropped: " << KxRefusalLog::Address(sender)
                                                                  << " (not in daltClients)");
  }
  return false;
}
