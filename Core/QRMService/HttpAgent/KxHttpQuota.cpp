/*
 * Answers a quota request by sending the browser back to the blocked URL and then starting quota
 * time for the user and address held in the block entry. FindBlockEntry turns the request into
 * that entry; one with an unspecified source address goes to the general block message instead.
 * The counters raised on the way are what PrintSelf and HandleInspection show, and the object is
 * registered with the diagnostics manager from construction to destruction.
 */
#include "KxHttpQuota.h"

#include <ostream>
#include <string>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockMessage.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"
#include "KxQuotaAgent.h"
#include "KxUTF8String.h"
#include "KxUser.h"

namespace KxHttpQuotaFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpQuota";
const char* const kModule = "HttpQuota";
}  // namespace KxHttpQuotaFile

KxHttpQuota::KxHttpQuota() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpQuotaFile::kInspectName, this);
}

KxHttpQuota::~KxHttpQuota() { kstr::diag::KxDiagManager::RemoveInspectable(KxHttpQuotaFile::kInspectName, this); }

void KxHttpQuota::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpQuotaFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  KxBlockMap::blockEntryRef_t entry = FindBlockEntry(request, out, module, m_logger, "Error : blockEntryId == 0",
                                                     m_blockEntryZero, m_blockEntryTimedOut);
  if (entry) {
    // Quota time is started per user and address, so an entry with the unspecified address gives
    // the agent no computer to work with.
    if (entry->GetSourceIP().IsAnyAddress()) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Bad IP Address");
      ++m_invalidIP;
      KxHttpBlockMessage message(false);
      message.handleRequest(request, out);
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Exception : Rerouting to main block page.");
    } else {
      GetMovedHeader(out, entry->GetUrl());
      out.Flush();
      // The mark comes after the flush: an exception while the redirect is written leaves the
      // entry unmarked and no quota time started. On a repeated request the redirect is still
      // sent, but the mark returns false and the agent is not called again.
      if (entry->MarkPageProcessed()) {
        if (KxQuotaAgent* quota = KxQuotaAgent::itself()) {
          quota->startQuotaTimeUse(KxUser(makeWideString(entry->GetUsername())), entry->GetSourceIP());
        }
      }
    }
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpQuota::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  os << "HttpQuota\r\n";
  if (level == eErrors || level == eDetails) {
    os << "  block entry zero: " << m_blockEntryZero << "\r\n"
       << "  block entry timed out: " << m_blockEntryTimedOut << "\r\n"
       << "  invalid IP Address: " << m_invalidIP << "\r\n";
  }
  // The range test depends on the numeric order of the PrintSelfLevel values.
  if (level >= eGeneral && level <= eDetails) os << "  total requests: " << m_totalRequests << "\r\n\r\n";
}

void KxHttpQuota::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_blockEntryZero", std::to_string(m_blockEntryZero));
  inspector.report("m_blockEntryTimedOut", std::to_string(m_blockEntryTimedOut));
  inspector.report("m_invalidIP", std::to_string(m_invalidIP));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
