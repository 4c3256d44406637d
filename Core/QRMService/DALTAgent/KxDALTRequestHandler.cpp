#include "KxDALTRequestHandler.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <sstream>
#include <string>

#include "Clock.h"
#include "KxApplication.h"
#include "KxBStream.h"
#include "KxDALTBody.h"
#include "KxDALTConnection.h"
#include "KxDALTConnectionStats.h"
#include "KxDALTHeader.h"
#include "KxDevice.h"
#include "KxInetAddress.h"
#include "KxTimeAndDate.h"

namespace {
constexpr std::uint32_t kHandlerProtocolErrorEvent = 0x10010001;
constexpr unsigned kHandlerComponent = 0x1518000;
constexpr std::int64_t kBadHeaderReportSeconds = 60;

// Seconds of the last bad-header report of the process; 0 for none.
std::atomic<std::int64_t> g_lastBadHeaderReport{0};

// What a handler sees: reads come from the message's body only, writes go
// to the partner's stream (a flush flushes it).
class BodyDevice : public KxDevice {
 public:
  BodyDevice(const std::string& body, KxBStream& reply) : m_body(body), m_reply(reply) {}
  ssize_t Read(char* buffer, size_t bytes) override {
    const size_t n = std::min(bytes, m_body.size() - m_pos);
    m_body.copy(buffer, n, m_pos);
    m_pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(const char* buffer, size_t bytes) override {
    m_reply.Write(buffer, bytes);
    return static_cast<ssize_t>(bytes);
  }
  bool Flush() override {
    m_reply.Flush();
    return true;
  }
  void Close() override {}

 private:
  const std::string& m_body;
  size_t m_pos = 0;
  KxBStream& m_reply;
};
}  // namespace

KxDALTRequestHandler::KxDALTRequestHandler(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_factory(proxy), m_logger("FilteringService.DALT") {}

void KxDALTRequestHandler::ResetBadHeaderReport() { g_lastBadHeaderReport = 0; }

bool KxDALTRequestHandler::handleRequest(KxBStream& stream, unsigned short length, std::uint32_t clientAddress,
                                         KxDALTConnection* connection) {
  KxDALTHeader header;
  const KxDALTHeader::daltStatus status = header.readRequestHeader(stream, length);
  connection->readDALTRequest();
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportBadHeader();
    header.writeResponseHeader(stream, status, 0);
    stream.Flush();
    connection->errorDALTRequest();
    return false;
  }
  const int type = header.getCommand();
  KxDALTBody* body = m_factory.createBody(type);
  if (!body) {
    header.writeResponseHeader(stream, KxDALTHeader::INVALID_REQUEST_HEADER, 0);
    stream.Flush();
    connection->errorDALTRequest();
    ReportUnknownType(clientAddress, type);
    return false;
  }
  connection->setType(type);
  body->setDALTConnection(connection);
  // The handler gets exactly the body the header announces, so surplus
  // bytes never pass for the next message and a short body fails inside it.
  std::string bytes;
  stream.ReadString(bytes, header.getRequestBodyLength());
  int result;
  {
    BodyDevice device(bytes, stream);
    KxBStream bodyStream(device);
    result = body->handleRequest(bodyStream, header);
  }
  if (result != KxDALTHeader::DALT_NO_ERROR) {
    KxDALTConnectionStats::itself().recordRequestError(connection->m_type);
    connection->handleRequestError();
  } else {
    connection->handleRequestOk();
  }
  connection->setType(KxDALTHeader::REQUEST_NONE);
  return result == KxDALTHeader::DALT_NO_ERROR;
}

void KxDALTRequestHandler::ReportBadHeader() {
  const std::int64_t now = kstr::Clock::Time();
  std::int64_t last = g_lastBadHeaderReport.load();
  if (now - last <= kBadHeaderReportSeconds) return;
  // Two workers may both report at one moment; that is accepted.
  g_lastBadHeaderReport.store(now);
  static const char kText[] = "Invalid DALT request header received (connection will be closed)";
  if (KxApplication::Exists()) {
    KxApplication::Itself()->Log(kHandlerProtocolErrorEvent, kHandlerComponent, __FILE__, __LINE__, 1) << kText << std::ends;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, kText);
}

void KxDALTRequestHandler::ReportUnknownType(std::uint32_t clientAddress, int type) {
  std::ostringstream text;
  text << "Bad TCP DALT packet from " << KxInetAddress(clientAddress, 0) << " command type: 0x" << std::hex
       << type;
  std::cout << "!!!!!!!!!!!! " << KxTimeAndDate::Now() << text.str() << std::endl;
  if (KxApplication::Exists()) {
    KxApplication::Itself()->Log(kHandlerProtocolErrorEvent, kHandlerComponent, __FILE__, __LINE__, 2) << text.str() << std::ends;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, text.str());
}
