#include "KxDALTTcpConnection.h"

#include <atomic>
#include <sstream>
#include <string>

#include "KxApplication.h"
#include "KxDALTHeader.h"
#include "KxDALTWaitingWorkers.h"
#include "KxDALTWorker.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTcpEventServer.h"

namespace {
const char kDALTTcpConnectionInspectionName[] = "FilteringService.DALT.DALTTcpConnection";
std::atomic<std::int64_t> g_idleUnitMs{60000};

void Report(const kstr::diag::KxLogger& logger, const char* text, int line) {
  if (KxApplication::Exists()) KxApplication::Itself()->Trace(std::string(text), __FILE__, line);
  DIAG_LOG(logger, kstr::diag::LV_ERROR, text);
}

// What a waiting worker reports for a connection goes through this one.
const kstr::diag::KxLogger& TcpSharedLogger() {
  static const kstr::diag::KxLogger* logger = new kstr::diag::KxLogger("FilteringService.DALT");
  return *logger;
}
}  // namespace

void KxDALTTcpConnection::SetIdleUnitForTest(std::int64_t milliseconds) { g_idleUnitMs = milliseconds; }

KxDALTTcpConnection::KxDALTTcpConnection(KxDALTWorker& worker, const KxInetAddress& peer,
                                         KxDALTWaitingWorkers* waiting)
    : m_worker(worker),
      m_waiting(waiting),
      m_idleMs(KxQRMSvrIniParameters::getDALTTimeout() * g_idleUnitMs.load()),
      m_logger("FilteringService.DALT") {
  kstr::diag::KxDiagManager::AddInspectable(kDALTTcpConnectionInspectionName, this);
  if (peer.IsV4()) {
    setAddress(peer.GetIpAddress(false));
    setPort(peer.GetPort());
  }
  setIdle();
}

KxDALTTcpConnection::~KxDALTTcpConnection() {
  kstr::diag::KxDiagManager::RemoveInspectable(kDALTTcpConnectionInspectionName,
                                               static_cast<kstr::diag::KxInspectable*>(this));
}

size_t KxDALTTcpConnection::Serve(const char* data, size_t size, std::string& reply, bool& close) {
  if (size < 2) return 0;
  const unsigned length = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
  // A length too short for a header is refused at once, on its 2 bytes.
  const size_t frame = length < KxDALTHeader::s_headerLength ? 2 : length;
  if (size < frame) return 0;
  using Mode = KxOutsideWait::Mode;
  if (ServeFramed(m_worker, *this, data, frame, reply, close, m_waiting ? Mode::kHandOff : Mode::kWait)) {
    if (HandOver(data, frame)) {
      setIdle();  // a waiting worker's record times the rest
    } else {
      ServeFramed(m_worker, *this, data, frame, reply, close, Mode::kRefuse);
    }
  }
  return frame;
}

bool KxDALTTcpConnection::ServeFramed(KxDALTWorker& worker, KxDALTConnection& record, const char* data, size_t size,
                                      std::string& reply, bool& close, KxOutsideWait::Mode mode) {
  const size_t replied = reply.size();
  try {
    KxOutsideWait::Scope scope(mode);
    if (!worker.Serve(data, size, record.getAddress(), &record, reply)) close = true;
  } catch (const KxOutsideWait::HandOff&) {
    reply.resize(replied);
    return true;
  } catch (const KxStreamException&) {
    Report(TcpSharedLogger(), "KxDALTTcpConnection: streaming toolkit exception (socket closed)", __LINE__);
    reply.resize(replied);  // an unfinished reply is never sent
    close = true;
  } catch (...) {
    reply.resize(replied);
    close = true;
  }
  return false;
}

bool KxDALTTcpConnection::HandOver(const char* data, size_t size) {
  const bool queued = m_waiting->Submit(
      [ticket = ReplyTicket(), message = std::string(data, size), address = getAddress(), port = m_port.load()](
          KxDALTWorker& worker, KxDALTConnection& record, KxOutsideWait::Mode mode) {
        record.setAddress(address);
        record.setPort(port);
        record.setIdleUntilNextStage();
        std::string reply;
        bool close = false;
        ServeFramed(worker, record, message.data(), message.size(), reply, close, mode);
        record.setIdle();
        KxTcpEventServer::Deliver(ticket, std::move(reply), close);
      });
  if (queued) AwaitReply();
  return queued;
}

void KxDALTTcpConnection::OnTimeout() { Report(m_logger, "KxDALTTcpConnection: idle connection closed", __LINE__); }

bool KxDALTTcpConnection::ClosesForcibly() const { return KxQRMSvrIniParameters::getPIXConnection(); }

void KxDALTTcpConnection::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxDALTConnection::PrintSelf(stream, level);
}

void KxDALTTcpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  KxDALTConnection::PrintSelf(text, static_cast<PrintSelfLevel>(3));
  inspector.reportMultiLineValue("DALTConnection", text.str());
}
