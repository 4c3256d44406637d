/*
 * Answers each request with a success header of one configured content type and an empty body, and
 * counts the requests for diagnostics. The type and module name are fixed at construction and the
 * counter is atomic, so concurrent requests need no lock.
 */
#include "KxHttpMimeHandler.h"

#include <ostream>
#include <utility>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"

namespace KxHttpMimeHandlerFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpMimeHandler";
}

KxHttpMimeHandler::KxHttpMimeHandler(std::string mimeType, std::string moduleName)
    : m_mimeType(std::move(mimeType)), m_moduleName(std::move(moduleName)), m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpMimeHandlerFile::kInspectName, this);
}

KxHttpMimeHandler::~KxHttpMimeHandler() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpMimeHandlerFile::kInspectName, this);
}

void KxHttpMimeHandler::handleRequest(KxHttpRequest& request, KxBStream& out) {
  ++m_totalRequests;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, m_moduleName << " entry");
  request.trace(m_moduleName);
  // The blank line ends the header and nothing follows. With no Content-Length, an HTTP/1.0 client
  // takes the closing of the connection as the end of the body.
  out << "HTTP/1.0 200 OK\r\nContent-Type: " << m_mimeType << "\r\n\r\n";
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, m_moduleName << " exit");
}

void KxHttpMimeHandler::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  os << m_moduleName << "\r\n";
  if (level >= eGeneral && level <= eDetails) os << "  total requests: " << m_totalRequests << "\r\n\r\n";
}

void KxHttpMimeHandler::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
