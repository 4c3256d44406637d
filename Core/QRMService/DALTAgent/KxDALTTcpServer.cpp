/*
 * Sets up the listening port and, for each event loop, a worker, an engine client and a fiber
 * pool, which CreateConnection hands to new connections by loop index. One pool of waiting workers
 * is shared by all loops. Partners pass the allow list in ValidConnection, and CreateConnection
 * then turns away those not on IPv4. Shutdown has a fixed order: waiting workers first, then the
 * loops, then the members they use.
 */
#include "KxDALTTcpServer.h"

#include "KxDALTConnectionStats.h"
#include "KxDALTTcpConnection.h"
#include "KxDALTTraceRegistry.h"
#include "KxNetworkException.h"
#include "KxQRMSvrIniParameters.h"

namespace {
const int kBacklog = 200;
// Decisions a loop keeps stopped at the engine's question at once; more are
// decided again after the answer instead.
const size_t kFibersPerLoop = 256;
}  // namespace

KxDALTTcpServer::KxDALTTcpServer(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : KxTcpEventServer(static_cast<unsigned short>(KxQRMSvrIniParameters::getTarnwellPort()),
                       KxQRMSvrIniParameters::getThreadTimeout(), KxQRMSvrIniParameters::getMinConnections()),
      m_logger("FilteringService.DALT"),
      m_notAllowedLog(KxRefusalLog::kMinuteMs),
      m_waiting(proxy, KxQRMSvrIniParameters::getMaxConnections()) {
  Limits limits;
  limits.total = KxQRMSvrIniParameters::getMaxConnections();
  limits.totalName = "MaxDALTConnections";
  limits.perAddress = static_cast<unsigned>(KxQRMSvrIniParameters::getMaxConnectionsPerClient());
  limits.perAddressName = "MaxDALTConnectionsPerClient";
  limits.descriptorReserve = kDescriptorReserve + KxQRMSvrIniParameters::getMaxHTTPConnections();
  SetLimits(limits, m_logger.GetName());
  // Comes before the registrations, so that a port in use throws while nothing yet points to this
  // object, whose destructor would not run.
  Bind(kBacklog);
  KxDALTTraceRegistry::Register();
  // Rounded up, so a small setting still gives each loop a connection: 10 over 4 loops is (10 + 3)
  // / 4 = 3 each, which allows 12 in total.
  const int engineShare = (KxQRMSvrIniParameters::getCatEngineMaxConnections() + LoopCount() - 1) / LoopCount();
  for (int i = 0; i < LoopCount(); ++i) {
    m_workers.push_back(std::make_unique<KxDALTWorker>(proxy));
    m_engines.push_back(std::make_unique<KxCatEngineLoopClient>(engineShare));
    m_fibers.push_back(std::make_unique<KxDALTDecisionFibers>(proxy, kFibersPerLoop));
  }
  KxDALTConnectionStats::itself().registerServer(this);
}

KxDALTTcpServer::~KxDALTTcpServer() {
  KxDALTConnectionStats::itself().deregisterServer(this);
  // The loops call this class's overrides: end them before the members go.
  if (m_started) {
    Stop();
    WaitForThread(this);
  }
}

void KxDALTTcpServer::Start() {
  m_started = true;
  KxTcpEventServer::Start();
}

void KxDALTTcpServer::Stop() {
  // Their answers reach the loops before the loops end.
  m_waiting.Stop();
  KxTcpEventServer::Stop();
}

std::unique_ptr<KxTcpEventConnection> KxDALTTcpServer::CreateConnection(int loop, const KxInetAddress& peer) {
  if (!peer.IsV4()) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "KxDALTTcpConnection: DALT connection bust be on an IPv4 socket.");
    return nullptr;
  }
  // Connections of one loop share these objects without a lock, as they run on that loop's thread.
  // The vectors must not change once the loops run.
  const auto index = static_cast<size_t>(loop);
  return std::make_unique<KxDALTTcpConnection>(*m_workers[index], peer, &m_waiting, m_engines[index].get(),
                                               m_fibers[index].get());
}

bool KxDALTTcpServer::ValidConnection(const KxInetAddress& peer) {
  // Stays 0 when the peer has no IPv4 address, and the list is then asked about 0.
  std::uint32_t address = 0;
  try {
    address = peer.GetIpAddress(false);
  } catch (const KxNetworkException&) {
    // Not IPv4: only an open list lets it reach the connection's own check.
  }
  if (m_allowedDALTClients.Admits(address)) return true;
  // Limits the warnings only; the partner is refused whether or not one is written.
  if (m_notAllowedLog.ShouldLog(peer)) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "DALT connection from a partner not allowed refused: " << KxRefusalLog::Address(peer)
                                                                     << " (not in daltClients)");
  }
  return false;
}
