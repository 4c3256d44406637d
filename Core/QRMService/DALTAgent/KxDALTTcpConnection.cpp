#include "KxDALTTcpConnection.h"

#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <string>

#include "KxApplication.h"
#include "KxDALTRequestHandler.h"
#include "KxDALTTraceRegistry.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxNetworkException.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSelect.h"
#include "KxTcpServer.h"
#include "KxTcpSocket.h"

namespace {
const char kDALTTcpConnectionInspectionName[] = "FilteringService.DALT.DALTTcpConnection";
std::atomic<std::int64_t> g_idleUnitMs{60000};

void Report(const kstr::diag::KxLogger& logger, const char* text, int line) {
  if (KxApplication::Exists()) KxApplication::Itself()->Trace(std::string(text), __FILE__, line);
  DIAG_LOG(logger, kstr::diag::LV_ERROR, text);
}
}  // namespace

void KxDALTTcpConnection::SetIdleUnitForTest(std::int64_t milliseconds) { g_idleUnitMs = milliseconds; }

KxDALTTcpConnection::KxDALTTcpConnection(KxTcpSocket* socket)
    : m_socket(socket), m_stream(*socket, KxDALTTraceRegistry::Find()), m_logger("FilteringService.DALT") {
  kstr::diag::KxDiagManager::AddInspectable(kDALTTcpConnectionInspectionName, this);
}

KxDALTTcpConnection::~KxDALTTcpConnection() {
  // Reports read the record: leave the server's registry first.
  Unregister();
  kstr::diag::KxDiagManager::RemoveInspectable(kDALTTcpConnectionInspectionName, static_cast<kstr::diag::KxInspectable*>(this));
  try {
    CloseSocket(KxQRMSvrIniParameters::getPIXConnection());
  } catch (...) {
  }
}

void KxDALTTcpConnection::SetLocalData(void* data) {
  KxTcpConnection::SetLocalData(data);
  m_handler = static_cast<KxDALTRequestHandler*>(data);
}

void KxDALTTcpConnection::CloseSocket(bool force) {
  if (!m_socket->IsOpen()) return;
  if (force) {
    m_socket->CloseForce();
  } else {
    m_socket->Close();
  }
}

void KxDALTTcpConnection::Run() {
  try {
    Serve();
    return;
  } catch (const KxStreamException&) {
    Report(m_logger, "KxDALTTcpConnection: streaming toolkit exception (socket closed)", __LINE__);
  } catch (...) {
  }
  try {
    CloseSocket(KxQRMSvrIniParameters::getPIXConnection());
  } catch (...) {
  }
}

// Returns normally only through the loop's end (the socket then closed) or
// when the stream ended (the destructor closes).
void KxDALTTcpConnection::Serve() {
  m_socket->SetBoolSocketOption(KxSocket::KEEPALIVE_SOCK_OPT, true);
  const KxInetAddress remote = m_socket->GetRemoteAddress();
  if (!remote.IsV4()) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "KxDALTTcpConnection: DALT connection bust be on an IPv4 socket.");
    m_socket->CloseForce();
    return;
  }
  setAddress(remote.GetIpAddress(false));
  setPort(remote.GetPort());
  setIdle();
  const int idleUnits = KxQRMSvrIniParameters::getDALTTimeout();
  const KxTimePeriod idle = KxTimePeriod::FromMilliseconds(idleUnits * g_idleUnitMs.load());
  KxSelect select;
  select.AddReader(m_socket->GetHandle());
  KxTcpServer* server = GetServer();
  while (m_socket->IsOpen() && !(server && server->IsStopping())) {
    // Bytes the stream already holds are the next request: no wait.
    if (idleUnits != 0 && !m_stream.HasBufferedInput() && select.Select(idle, true) == 0) {
      Report(m_logger, "KxDALTTcpConnection: idle connection closed", __LINE__);
      m_socket->CloseForce();
      break;
    }
    unsigned char word[2];
    if (!m_stream.ReadExactly(reinterpret_cast<char*>(word), 2)) return;
    const unsigned short length = static_cast<unsigned short>((word[0] << 8) | word[1]);
    if (!m_handler->handleRequest(m_stream, length, getAddress(), this)) break;
  }
  CloseSocket(KxQRMSvrIniParameters::getPIXConnection());
}

void KxDALTTcpConnection::Stop() {
  try {
    if (m_socket->IsOpen()) m_socket->Shutdown(SHUT_RDWR);
  } catch (const KxNetworkException&) {
  }
}

void KxDALTTcpConnection::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxDALTConnection::PrintSelf(stream, level);
}

void KxDALTTcpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  KxDALTConnection::PrintSelf(text, static_cast<PrintSelfLevel>(3));
  inspector.reportMultiLineValue("DALTConnection", text.str());
}
