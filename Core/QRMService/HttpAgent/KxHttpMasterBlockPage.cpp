/*
 * Answers a blocked request with a page chosen from its block entry. A request is first resolved
 * to an entry; without one the work ends there. Otherwise a registered special handler may take
 * over the whole answer, and the shared template engine writes the master page when no handler
 * applies. Registration and lookup share two maps under one lock, which lookup releases before the
 * chosen handler runs. The request counters are atomic, need no lock, and feed the self-print and
 * inspection reports.
 */
#include "KxHttpMasterBlockPage.h"

#include <ostream>

#include "KxBStream.h"
#include "KxDefaultHttpRequestHandler.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"
#include "Mutex.h"

namespace KxHttpMasterBlockPageFile {

const char* const kInspectName = "FilteringService.BlockPages.HttpMasterBlockPage";
const char* const kModule = "HttpMasterBlockPage";

// Explicit ASCII ranges keep the result independent of the locale, and a byte above 127 is simply
// refused whether char is signed or not.
bool LetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace KxHttpMasterBlockPageFile


KxHttpMasterBlockPage::KxHttpMasterBlockPage() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpMasterBlockPageFile::kInspectName, this);
}

KxHttpMasterBlockPage::~KxHttpMasterBlockPage() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpMasterBlockPageFile::kInspectName, this);
}

void KxHttpMasterBlockPage::handleRequest(KxHttpRequest& request, KxBStream& out) {
  ++m_totalRequests;
  KxHttpAgent::Trace(KxHttpMasterBlockPageFile::kModule, "Entry", __FILE__, __LINE__);
  request.trace(KxHttpMasterBlockPageFile::kModule);
  const bool wml = KxHttpBlockPageHandler::AcceptsWml(request);
  KxHttpBlockPageHandler& engine = KxHttpBlockPageHandler::Itself();
  KxBlockMap::blockEntryRef_t entry = FindBlockEntry(request, out, KxHttpMasterBlockPageFile::kModule, m_logger,
                                                     "blockEntryId == 0", m_blockEntryZero, m_blockEntryTimedOut);
  // A null entry returns before any page output of this method, and also skips the "Exit" trace.
  if (!entry) return;
  try {
    // Must come before the first header line: a special handler such as KxHttpMimeHandler writes
    // its own status line, so a header sent earlier would appear twice.
    if (checkForSpecialHandler(*entry, request, out)) return;
    if (wml) {
      out << "HTTP/1.1 200 OK\r\n" << "Content-Type: text/vnd.wap.wml; charset=";
    } else {
      out << "HTTP/1.0 200 OK\r\n" << "Content-Type: text/html; charset=";
    }
    // Completes the Content-Type line that either branch left open; the double line break then
    // ends the HTTP header.
    out << engine.getBlockPageCharSet() << "\r\n\r\n";
    engine.sendPageParts(wml ? KxHttpBlockPageHandler::WML_MASTER_KEY : KxHttpBlockPageHandler::MASTER_KEY, request,
                         out);
  } catch (const KxException&) {
    // What was written so far is sent.
  }
  KxHttpAgent::Trace(KxHttpMasterBlockPageFile::kModule, "Exit", __FILE__, __LINE__);
}

void KxHttpMasterBlockPage::registerCategoryHandler(unsigned short category, KxHttpRequestHandler* handler) {
  handlerRef_t ref = handler != nullptr ? handlerRef_t(handler) : handlerRef_t();
  kstr::Lock<KxCriticalSection> lock(m_mapSync);
  // A request that already copied the previous reference keeps that handler alive until it is
  // done.
  m_catMap[category] = ref;
}

void KxHttpMasterBlockPage::registerMimeTypeHandler(const std::string& mimeType, KxHttpRequestHandler* handler) {
  handlerRef_t ref = handler != nullptr ? handlerRef_t(handler) : handlerRef_t();
  kstr::Lock<KxCriticalSection> lock(m_mapSync);
  m_mimeTypeMap[mimeType] = ref;
}

bool KxHttpMasterBlockPage::checkForSpecialHandler(KxBlockEntry& entry, KxHttpRequest& request, KxBStream& out) {
  const std::uint16_t category = entry.GetDisposition().GetBlockCategory().getNumber();
  // Holds its own reference, so the handler outlives the lock even if another thread replaces the
  // registration before it runs.
  handlerRef_t handler;
  {
    kstr::Lock<KxCriticalSection> lock(m_mapSync);
    auto byCategory = m_catMap.find(category);
    if (byCategory != m_catMap.end()) {
      handler = byCategory->second;
    } else {
      std::string mimeType;
      getMimeType(entry.GetEmbeddedUrl().empty() ? entry.GetUrl() : entry.GetEmbeddedUrl(), mimeType);
      // An unknown type skips the lookup, so a handler stored under the empty string is not
      // matched by accident.
      auto byType = mimeType.empty() ? m_mimeTypeMap.end() : m_mimeTypeMap.find(mimeType);
      if (byType != m_mimeTypeMap.end()) {
        handler = byType->second;
        KxHttpAgent::TraceStr("HttpMasterBlockPage:", "Mime-type found = " + mimeType, __FILE__, __LINE__);
      }
    }
  }
  if (!handler) return false;
  handler->handleRequest(request, out);
  return true;
}

void KxHttpMasterBlockPage::getMimeType(const std::string& url, std::string& mimeType) {
  mimeType.clear();
  // Walks back from the query, or from the end of the URL, to the nearest dot.
  // "/a/style.css?v=1.2" is cut at '?', so "css" is looked up and the dot in "1.2" is ignored.
  const std::size_t query = url.find('?');
  const std::size_t end = query == std::string::npos ? url.size() : query;
  if (end == 0) return;
  std::string extension;
  if (url[end - 1] != '.') {
    std::size_t i = end;
    for (;;) {
      if (i == 0) return;
      const char c = url[i - 1];
      if (c == '.') break;
      // Any other character before a dot means there is no extension: "/a.b/file" stops at '/' and
      // leaves the type empty instead of trying "b/file".
      if (!KxHttpMasterBlockPageFile::LetterOrDigit(c)) return;
      --i;
    }
    extension = url.substr(i, end - i);
  }
  if (extension.empty()) return;
  KxDefaultHttpRequestHandler::getMimeType(extension, mimeType);
}

void KxHttpMasterBlockPage::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  PrintPageCounters(stream, "HttpMasterBlockPage", level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut);
  blockPageHandler.PrintSelf(stream, level);
}

void KxHttpMasterBlockPage::HandleInspection(kstr::diag::KxInspector& inspector) {
  // The total goes last here but first in PrintPageCounters; the three counters share one type, so
  // a swapped order would still compile.
  ReportPageCounters(inspector, m_blockEntryZero, m_blockEntryTimedOut, m_totalRequests);
}
