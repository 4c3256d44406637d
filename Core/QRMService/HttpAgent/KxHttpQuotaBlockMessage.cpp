/*
 * Serves the quota frame as a complete page of its own. handleRequest looks up the block entry
 * named by the request, and when there is one it writes the OK header and lets the shared block
 * page engine render the page into the same stream. The counters it raises are formatted by the
 * page helpers that PrintSelf and HandleInspection call.
 */
#include "KxHttpQuotaBlockMessage.h"

#include <ostream>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"

namespace KxHttpQuotaBlockMessageFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpQuotaBlockMessage";
const char* const kModule = "HttpQuotaBlockMessage";
}  // namespace KxHttpQuotaBlockMessageFile

KxHttpQuotaBlockMessage::KxHttpQuotaBlockMessage() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpQuotaBlockMessageFile::kInspectName, this);
}

KxHttpQuotaBlockMessage::~KxHttpQuotaBlockMessage() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpQuotaBlockMessageFile::kInspectName, this);
}

void KxHttpQuotaBlockMessage::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpQuotaBlockMessageFile::kModule;
  // Counted before the lookup, so requests without a block entry are part of the total as well.
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  try {
    KxBlockMap::blockEntryRef_t entry =
        FindBlockEntry(request, out, module, m_logger, "blockEntryId == 0", m_blockEntryZero, m_blockEntryTimedOut);
    if (entry) {
      // The header must precede the page parts. Once it is written, a later failure can no longer
      // turn the answer into an error status, which is why the catch below sends nothing.
      GetOKHeader(out);
      KxHttpBlockPageHandler::Itself().sendPageParts(KxHttpBlockPageHandler::QUOTA_KEY, request, out);
      KxHttpAgent::Trace(module, "Sending quota frame", __FILE__, __LINE__);
      out.Flush();
    }
  } catch (const KxException&) {
    // The answer ends where it stands.
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpQuotaBlockMessage::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintPageCounters(os, "HttpQuotaBlockMessage", level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut);
}

void KxHttpQuotaBlockMessage::HandleInspection(kstr::diag::KxInspector& inspector) {
  ReportPageCounters(inspector, m_blockEntryZero, m_blockEntryTimedOut, m_totalRequests);
}
