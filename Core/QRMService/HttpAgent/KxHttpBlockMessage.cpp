/*
 * Answers the request for the message frame with either a redirect to a custom page or the locally
 * rendered "block" page. handleRequest counts the request and gives ServeCustomOrDefault a
 * callback; that callback leads to getBlockResponse, which writes the answer to the stream. The
 * three counters are atomic, so requests can raise them while PrintSelf or HandleInspection reads
 * them.
 */
#include "KxHttpBlockMessage.h"

#include <ostream>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"

namespace KxHttpBlockMessageFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpBlockMessage";
const char* const kModule = "HttpBlockMessage";
}  // namespace KxHttpBlockMessageFile

KxHttpBlockMessage::KxHttpBlockMessage(bool inspect) : m_inspect(inspect), m_logger("FilteringService.BlockPages") {
  if (m_inspect) kstr::diag::KxDiagManager::AddInspectable(KxHttpBlockMessageFile::kInspectName, this);
}

KxHttpBlockMessage::~KxHttpBlockMessage() {
  // m_inspect is const, so the object is removed exactly when the constructor added it, under the
  // same name.
  if (m_inspect) kstr::diag::KxDiagManager::RemoveInspectable(KxHttpBlockMessageFile::kInspectName, this);
}

void KxHttpBlockMessage::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpBlockMessageFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  // The callback captures request and out by reference, so it must not be kept beyond this call.
  ServeCustomOrDefault(request, out, module, m_logger, m_blockEntryZero, m_blockEntryTimedOut,
                       "Exception caught in KxHttpBlockMessage::handleRequest",
                       [&](const std::string& url, bool useDefault) { getBlockResponse(request, out, url, useDefault); });
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpBlockMessage::getBlockResponse(KxHttpRequest& request, KxBStream& out, std::string url, bool useDefault) {
  // An empty url leaves nowhere to redirect to, so the "block" page is rendered even when
  // useDefault is false.
  if (!useDefault && !url.empty()) {
    GetMovedHeader(out, url);
    KxHttpAgent::TraceStr(KxHttpBlockMessageFile::kModule, "Redirecting to <" + url + ">", __FILE__, __LINE__);
    return;
  }
  // The header goes first because sendPageParts writes page content only, no status line.
  GetOKHeader(out);
  KxHttpBlockPageHandler::Itself().sendPageParts(KxHttpBlockPageHandler::BLOCK_KEY, request, out);
}

void KxHttpBlockMessage::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintPageCounters(os, "HttpBlockMessage", level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut);
}

void KxHttpBlockMessage::HandleInspection(kstr::diag::KxInspector& inspector) {
  ReportPageCounters(inspector, m_blockEntryZero, m_blockEntryTimedOut, m_totalRequests);
}
