/*
 * Redirects the browser to a bookmark page for a postponed URL and logs that choice. handleRequest
 * finds the block entry, checks that its disposition allows postponing, builds the target from the
 * entry and the CGI fields, sends it, and fills a log record from the same entry. Without that
 * permission the block-options page answers instead. Counters are atomic and feed both reports at
 * the end.
 */
#include "KxHttpPostpone.h"

#include <ostream>
#include <string>

#include "Clock.h"
#include "KxBStream.h"
#include "KxCgi.h"
#include "KxDiagManager.h"
#include "KxDisposition.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxQRMSvrIniParameters.h"

namespace KxHttpPostponeFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpPostpone";
const char* const kModule = "HttpPostpone";

// Returns a value, so the result does not depend on the local string. Text from the request or the
// entry must pass through here before it joins the query: a raw '&' in the blocked URL, for
// example, would end kx-bounce early and start another parameter.
std::string Escaped(const std::string& text) {
  std::string out;
  return KxCgi::escapeString(text, out);
}
}  // namespace KxHttpPostponeFile

const char* const KxHttpPostpone::kBookmarkHost = "www.kestrion.com";

KxHttpPostpone::KxHttpPostpone() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpPostponeFile::kInspectName, this);
}

KxHttpPostpone::~KxHttpPostpone() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpPostponeFile::kInspectName, this);
}

void KxHttpPostpone::handleRequest(KxHttpRequest& request, KxBStream& out) {
  using KxHttpPostponeFile::Escaped;
  const char* module = KxHttpPostponeFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  try {
    KxBlockMap::blockEntryRef_t entry = FindBlockEntry(request, out, module, m_logger, "Error : blockEntryId == 0",
                                                       m_blockEntryZero, m_blockEntryTimedOut);
    if (entry) {
      const KxDisposition& disp = entry->GetDisposition();
      // The block-options page writes the complete answer here, so this branch sends no redirect
      // and makes no log record.
      if (!disp.GetPostponeEnabled()) {
        HandToBlockOptions(request, out);
        DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Rerouting to the blockoption handler.");
        ++m_notPostpone;
      } else {
        KxCgi& cgi = request.getCgi();
        // "kx-cat" is escaped as well: a category number passes unchanged,
        // anything else cannot reach the head raw.
        const std::string target = std::string("http://") + kBookmarkHost + "/bookmark_add.pperl?" +
                                   "kx-save=Postpone&kx-cat=" + Escaped(cgi.getFirstValue("kx-cat")) +
                                   "&kx-lang=" + std::to_string(KxQRMSvrIniParameters::getLanguage()) +
                                   "&kx-bounce=" + Escaped(entry->GetUrl()) +
                                   "&comments=" + Escaped(cgi.getFirstValue("comments"));
        // The redirect is written and flushed before the record is built, so a KxException raised
        // while logging no longer affects the answer.
        GetMovedHeader(out, target);
        out.Flush();
        KxLogRequest record;
        record.setTime(kstr::Clock::Time());
        // The record states the button press, not the disposition stored in the entry. The cast
        // joins two separate enumerations, which must agree on this value.
        record.setDisposition(static_cast<KxLogRequest::DISPOSITION>(KxDisposition::SAVE_BUTTON_PUSHED));
        record.setUrl(entry->GetUrl());
        record.setSourceAddress(entry->GetSourceIP());
        // Category numbers must fit 16 bits; 65537 would be recorded as 1.
        record.setCategory(static_cast<std::uint16_t>(disp.GetBlockCategory().getNumber()));
        record.setUsername(entry->GetUsername());
        // Without a log agent the record is dropped, and the browser has its redirect all the
        // same.
        if (KxLogAgent* logAgent = KxLogAgent::itself()) logAgent->log(record);
      }
    }
  } catch (const KxException&) {
    // The answer ends where it stands; no record when it was not sent yet.
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpPostpone::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  // The extra line appears at eDetails only, ahead of the error counters; after four refusals it
  // reads "Postpone not on: 4". It brings its own line end because PrintPageCounters adds none.
  PrintPageCounters(os, "HttpPostpone", level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut,
                    "  Postpone not on: " + std::to_string(m_notPostpone) + "\r\n");
}

void KxHttpPostpone::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_notPostpone", std::to_string(m_notPostpone));
  ReportPageCounters(inspector, m_blockEntryZero, m_blockEntryTimedOut, m_totalRequests);
}
