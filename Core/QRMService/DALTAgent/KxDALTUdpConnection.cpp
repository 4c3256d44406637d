#include "KxDALTUdpConnection.h"

#include <iostream>
#include <sstream>
#include <string>

#include "KxApplication.h"
#include "KxDiagManager.h"
#include "KxTimeAndDate.h"

namespace {
const char kDALTUdpConnectionInspectionName[] = "FilteringService.DALT.DALTUdpConnection";
constexpr std::uint32_t kUdpProtocolErrorEvent = 0x10010001;
constexpr unsigned kUdpComponent = 0x1518000;

// Every receiver makes a connection: they share one logger.
const kstr::diag::KxLogger& SharedLogger() {
  static const kstr::diag::KxLogger* logger = new kstr::diag::KxLogger("FilteringService.DALT");
  return *logger;
}
}  // namespace

KxDALTUdpConnection::KxDALTUdpConnection(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_worker(proxy), m_logger(SharedLogger()) {
  kstr::diag::KxDiagManager::AddInspectable(kDALTUdpConnectionInspectionName, this);
}

KxDALTUdpConnection::~KxDALTUdpConnection() {
  Unregister();
  kstr::diag::KxDiagManager::RemoveInspectable(kDALTUdpConnectionInspectionName, static_cast<kstr::diag::KxInspectable*>(this));
}

void KxDALTUdpConnection::Run() {
  try {
    setAddress(m_address.GetIpAddress(false));
    setPort(m_address.GetPort());
    // The request's first stage follows at once and reads the clock.
    setIdleUntilNextStage();
    m_reply.clear();
    if (!m_worker.Serve(m_buffer, m_bufferLength, getAddress(), this, m_reply)) return;
    if (!m_reply.empty()) Send(m_reply.data(), m_reply.size());
  } catch (...) {
    ReportBadPacket();
  }
}

void KxDALTUdpConnection::ReportBadPacket() {
  KxInetAddress sender(m_address);
  sender.SetPort(0);
  std::ostringstream text;
  text << "Bad UDP DALT packet from " << sender << ":" << std::hex;
  for (size_t i = 0; i < m_bufferLength; ++i) text << static_cast<unsigned>(static_cast<unsigned char>(m_buffer[i])) << " ";
  std::cout << "!!!!!!!!!!!! " << KxTimeAndDate::Now() << " " << text.str() << std::endl;
  if (KxApplication::Exists()) {
    KxApplication::Itself()->Log(kUdpProtocolErrorEvent, kUdpComponent, __FILE__, __LINE__, 2) << text.str() << std::ends;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, text.str());
}

void KxDALTUdpConnection::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxDALTConnection::PrintSelf(stream, level);
}

void KxDALTUdpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  KxDALTConnection::PrintSelf(text, static_cast<PrintSelfLevel>(3));
  inspector.reportMultiLineValue("DALTConnection", text.str());
}
