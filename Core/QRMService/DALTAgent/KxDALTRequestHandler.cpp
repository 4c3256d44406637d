#include "KxDALTRequestHandler.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <sstream>
#include <string>

#include "Clock.h"
#include "KxApplication.h"
#include "KxCatEngineAgent.h"
#include "KxCatEngineLoopClient.h"
#include "KxBStream.h"
#include "KxDALTBody.h"
#include "KxDALTConnection.h"
#include "KxDALTConnectionStats.h"
#include "KxDALTHeader.h"
#include "KxDevice.h"
#include "KxException.h"
#include "KxInetAddress.h"
#include "KxOutsideWait.h"
#include "KxTimeAndDate.h"

namespace {
constexpr std::uint32_t kHandlerProtocolErrorEvent = 0x10010001;
constexpr unsigned kHandlerComponent = 0x1518000;
constexpr std::int64_t kBadHeaderReportSeconds = 60;

// Seconds of the last bad-header report of the process; 0 for none.
std::atomic<std::int64_t> g_lastBadHeaderReport{0};

// The requests whose decision looks a URL's categories up.
bool AsksCategories(int type) {
  switch (type) {
    case KxDALTHeader::URL_LOOKUP_ID:
    case KxDALTHeader::URL_LOOKUP_ID_EX:
    case KxDALTHeader::URL_CAT_LOOKUP_ID:
    case KxDALTHeader::URL_LOOKUP_AND_LOG_ID_EX:
    case KxDALTHeader::URL_LOOKUP_CACHE_ID:
    case KxDALTHeader::URL_LOOKUP_AND_LOG_CACHE_ID:
    case KxDALTHeader::URL_CAT_LOOKUP_EX_ID:
    case KxDALTHeader::HTTP_LOOKUP_ID:
    case KxDALTHeader::HTTP_LOOKUP_AND_LOG_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_AND_LOG_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_EX_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_V6_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_V6_EX_ID:
    case KxDALTHeader::URL_CAT_LOOKUP_V6_EX_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_V6_EX2_ID:
    case KxDALTHeader::URL_ALL_CAT_LOOKUP_EX_ID:
    case KxDALTHeader::DYNAMIC_HTTP_LOOKUP_V8_ID:
      return true;
    default:
      return false;
  }
}

}  // namespace

ssize_t KxDALTRequestHandler::BodyDevice::Read(char* buffer, size_t bytes) {
  const size_t n = std::min(bytes, m_body.size() - m_pos);
  m_body.copy(buffer, n, m_pos);
  m_pos += n;
  return static_cast<ssize_t>(n);
}

ssize_t KxDALTRequestHandler::BodyDevice::Write(const char* buffer, size_t bytes) {
  if (!m_reply) return -1;
  m_reply->Write(buffer, bytes);
  return static_cast<ssize_t>(bytes);
}

bool KxDALTRequestHandler::BodyDevice::Flush() {
  if (m_reply) m_reply->Flush();
  return m_reply != nullptr;
}

KxDALTRequestHandler::KxDALTRequestHandler(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_factory(proxy), m_logger("FilteringService.DALT"), m_bodyDevice(m_body), m_bodyStream(m_bodyDevice) {}

void KxDALTRequestHandler::ResetBadHeaderReport() { g_lastBadHeaderReport = 0; }

bool KxDALTRequestHandler::handleRequest(KxBStream& stream, unsigned short length, std::uint32_t clientAddress,
                                         KxDALTConnection* connection) {
  KxDALTHeader header;
  const KxDALTHeader::daltStatus status = header.readRequestHeader(stream, length);
  // A decision that will ask the categorisation engine (every URL decision
  // while it runs) leaves a thread that must not wait before any of it is
  // done or counted, rather than at the engine's exchange, to be decided
  // again from the start; unless the thread asks the engine without waiting
  // (an event loop's KxCatEngineLoopClient).
  if (status == KxDALTHeader::DALT_NO_ERROR && KxOutsideWait::Current() == KxOutsideWait::Mode::kHandOff &&
      !KxCatEngineLoopClient::InScope() && AsksCategories(header.getCommand())) {
    const KxCatEngineAgent* engine = KxCatEngineAgent::itself();
    if (engine && engine->AsksNow()) throw KxOutsideWait::HandOff{"categorisation engine"};
  }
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
  // One reading: the request begins where reading its header ended.
  connection->setTypeAtStage(type);
  body->setDALTConnection(connection);
  // The handler gets exactly the body the header announces, so surplus
  // bytes never pass for the next message and a short body fails inside it.
  // The body and its stream are kept from request to request: their
  // buffers are allocated once per dispatcher.
  ReadBody(stream, header.getRequestBodyLength());
  int result;
  {
    m_bodyDevice.Bind(&stream);
    struct Done {
      KxBStream& body;
      BodyDevice& device;
      ~Done() {
        // What the handler left buffered goes to the reply, as a stream of
        // its own would write it out at its end.
        try {
          body.Reset();
        } catch (...) {
        }
        device.Bind(nullptr);
      }
    } done{m_bodyStream, m_bodyDevice};
    result = body->handleRequest(m_bodyStream, header);
  }
  if (result != KxDALTHeader::DALT_NO_ERROR) {
    KxDALTConnectionStats::itself().recordRequestError(connection->m_type);
    connection->handleRequestError();
  } else {
    connection->handleRequestOk();
  }
  connection->setTypeAtStage(KxDALTHeader::REQUEST_NONE);
  return result == KxDALTHeader::DALT_NO_ERROR;
}

void KxDALTRequestHandler::ReadBody(KxBStream& stream, size_t count) {
  // As KxBStream::ReadString, into the kept buffer (its capacity stays).
  m_body.clear();
  char chunk[4096];
  while (m_body.size() < count) {
    const ssize_t got = stream.Read(chunk, std::min(sizeof chunk, count - m_body.size()));
    if (got <= 0) {
      throw KxStreamException("KxBStream: input ended reading a string (" + std::to_string(m_body.size()) + " of " +
                              std::to_string(count) + " bytes)");
    }
    m_body.append(chunk, static_cast<size_t>(got));
  }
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
