/*
 * Sends a blocked user on to the site when the block entry permits it. handleRequest fetches the
 * entry for the session, and an entry with an unusable address or a disposition without continue
 * is handed to the block-options page. Otherwise the continue is recorded with the policy agent
 * and the browser is redirected to the entry's URL. Each refusal has its own counter, shown by
 * PrintSelf and HandleInspection.
 */
#include "KxHttpContinue.h"

#include <ostream>
#include <string>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxDisposition.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxUTF8String.h"
#include "KxUser.h"

namespace KxHttpContinueFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpContinue";
const char* const kModule = "HttpContinue";
}  // namespace KxHttpContinueFile

KxHttpContinue::KxHttpContinue() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpContinueFile::kInspectName, this);
}

KxHttpContinue::~KxHttpContinue() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpContinueFile::kInspectName, this);
}

void KxHttpContinue::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpContinueFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entering KxHttpContinue::handleRequest", __FILE__, __LINE__);
  request.trace(module);
  try {
    KxBlockMap::blockEntryRef_t entry = FindBlockEntry(request, out, module, m_logger, "Error : blockEntryId == 0",
                                                       m_blockEntryZero, m_blockEntryTimedOut);
    // A null entry gets nothing more here: FindBlockEntry was given the stream and the two
    // counters for that case.
    if (entry) {
      // Tested before the disposition, so an entry with the any address counts as m_invalidIP even
      // if it also forbids continuing.
      if (entry->GetSourceIP().IsAnyAddress()) {
        DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Error : Bad IP Address");
        ++m_invalidIP;
        HandToBlockOptions(request, out);
        DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Exception : Rerouting back to the BlockOption handler");
      } else if (!entry->GetDisposition().GetContinueEnabled()) {
        HandToBlockOptions(request, out);
        DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "!continueOn - Rerouting back to the BlockOption handler");
        ++m_noContinue;
      } else {
        const KxUser user(makeWideString(entry->GetUsername()));
        // Recorded before the redirect goes out, so the continue is in place when the browser asks
        // for the URL again. With no agent the redirect is still sent.
        if (KxPolicyAgent* agent = KxPolicyAgent::itself()) agent->userContinued(user, entry->GetSourceIP());
        GetMovedHeader(out, entry->GetUrl());
        out.Flush();
      }
    }
  } catch (const KxException&) {
    // The answer ends where it stands.
  }
  // Also reached after a KxException, so the entry trace keeps its partner; other exception types
  // pass through.
  KxHttpAgent::Trace(module, "Exiting KxHttpContinue::handleRequest", __FILE__, __LINE__);
}

void KxHttpContinue::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  const std::string details = "  invalid IP Address: " + std::to_string(m_invalidIP) + "\r\n" +
                              "  Continue not on: " + std::to_string(m_noContinue) + "\r\n";
  PrintPageCounters(os, "HttpContinue", level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut, details);
}

void KxHttpContinue::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_invalidIP", std::to_string(m_invalidIP));
  inspector.report("m_noContinue", std::to_string(m_noContinue));
  ReportPageCounters(inspector, m_blockEntryZero, m_blockEntryTimedOut, m_totalRequests);
}
