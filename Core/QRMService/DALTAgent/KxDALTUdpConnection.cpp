/*
 * Serves one datagram per Run: the sender's address is recorded, the message goes through
 * KxDALTMessageRoad, and the outcome decides between a reply, a report and silence. A datagram
 * that is handed off is answered later through a callback, which applies the same Replies rule as
 * the direct path. Reports go to the console, the diagnostics log and, when there is one, the
 * application's log.
 */
#include "KxDALTUdpConnection.h"

#include <iostream>
#include <sstream>
#include <string>

#include "KxApplication.h"
#include "KxDALTMessageRoad.h"
#include "KxDALTWaitingWorkers.h"
#include "KxDiagManager.h"
#include "KxUdpSocket.h"
#include "KxTimeAndDate.h"

namespace {
const char kDALTUdpConnectionInspectionName[] = "FilteringService.DALT.DALTUdpConnection";
constexpr std::uint32_t kUdpProtocolErrorEvent = 0x10010001;
constexpr unsigned kUdpComponent = 0x1518000;

// Every receiver makes a connection: they share one logger.
const kstr::diag::KxLogger& SharedLogger() {
  // Made on first use and never deleted, so the reference each connection keeps in m_logger stays
  // valid until the process ends.
  static const kstr::diag::KxLogger* logger = new kstr::diag::KxLogger("FilteringService.DALT");
  return *logger;
}
}  // namespace

KxDALTUdpConnection::KxDALTUdpConnection(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy,
                                         KxDALTWaitingWorkers* waiting)
    : m_worker(proxy), m_waiting(waiting), m_logger(SharedLogger()) {
  kstr::diag::KxDiagManager::AddInspectable(kDALTUdpConnectionInspectionName, this);
}

KxDALTUdpConnection::~KxDALTUdpConnection() {
  Unregister();
  // All connections register under one name, so the name alone does not identify this one; the
  // pointer goes with it.
  kstr::diag::KxDiagManager::RemoveInspectable(kDALTUdpConnectionInspectionName, static_cast<kstr::diag::KxInspectable*>(this));
}

void KxDALTUdpConnection::Run() {
  try {
    setAddress(m_address.GetIpAddress(false));
    setPort(m_address.GetPort());
  } catch (...) {
    ReportBadPacket(m_address, m_buffer, m_bufferLength);
    return;
  }
  // The request's first stage follows at once and reads the clock.
  setIdleUntilNextStage();
  // Emptied so that text left from the previous datagram cannot go out as the answer to this one.
  m_reply.clear();
  using Outcome = KxDALTMessageRoad::Outcome;
  // The outer lambda reads this connection's members; the inner one it returns holds its own
  // copies of the socket handle and the sender. The later reply therefore does not depend on
  // m_address, which by then may belong to another datagram. The message is passed in for the same
  // reason, as m_buffer is reused too.
  const Outcome outcome = KxDALTMessageRoad::ServeOrHandOver(
      m_worker, *this, m_waiting, m_buffer, m_bufferLength, getAddress(), m_address.GetPort(), m_reply, [this] {
        // Sent as the receivers send: the kernel shares the socket.
        return [socket = m_socket, sender = m_address](std::string& reply, Outcome served,
                                                       const std::string& message) {
          // Replies stands first so that a failed datagram is reported even when there is no
          // socket to answer on.
          if (Replies(served, sender, message.data(), message.size()) && socket) {
            // A refused send is not reported, as a receiver's is not.
            try {
              socket->WriteTo(sender, reply.data(), reply.size());
            } catch (...) {
            }
          }
        };
      });
  // m_reply must not be sent here: the callback sends the answer.
  if (outcome == Outcome::kHandedOff) {
    setIdle();  // a waiting worker's record times the rest
    return;
  }
  if (Replies(outcome, m_address, m_buffer, m_bufferLength) && !m_reply.empty()) Send(m_reply.data(), m_reply.size());
}

bool KxDALTUdpConnection::Replies(KxDALTMessageRoad::Outcome outcome, const KxInetAddress& sender, const char* data,
                                  size_t size) {
  using Outcome = KxDALTMessageRoad::Outcome;
  // Only these two outcomes are reported; any other outcome except kAnswered ends without a reply
  // and without a report.
  if (outcome == Outcome::kStreamBroken || outcome == Outcome::kBroken) ReportBadPacket(sender, data, size);
  return outcome == Outcome::kAnswered;
}

void KxDALTUdpConnection::ReportBadPacket(const KxInetAddress& from, const char* data, size_t size) {
  KxInetAddress sender(from);
  sender.SetPort(0);
  std::ostringstream text;
  text << "Bad UDP DALT packet from " << sender << ":" << std::hex;
  // The step through unsigned char stops sign extension where char is signed: byte 0xFF prints as
  // "ff", not "ffffffff". Bytes below 0x10 print as one digit, so 0x0A gives "a".
  for (size_t i = 0; i < size; ++i) text << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << " ";
  std::cout << "!!!!!!!!!!!! " << KxTimeAndDate::Now() << " " << text.str() << std::endl;
  if (KxApplication::Exists()) {
    KxApplication::Itself()->Log(kUdpProtocolErrorEvent, kUdpComponent, __FILE__, __LINE__, 2) << text.str() << std::ends;
  }
  DIAG_LOG(SharedLogger(), kstr::diag::LV_ERROR, text.str());
}

void KxDALTUdpConnection::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxDALTConnection::PrintSelf(stream, level);
}

void KxDALTUdpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  KxDALTConnection::PrintSelf(text, static_cast<PrintSelfLevel>(3));
  inspector.reportMultiLineValue("DALTConnection", text.str());
}
