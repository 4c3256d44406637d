/*
 * Serves the options frame of a block page by looking up the block entry of the request and
 * rendering the frame that suits its disposition. handleRequest gets the entry from
 * FindBlockEntry, lets ChooseFrame pick a page key, writes the OK header and has the shared page
 * engine send the parts. Without an entry no frame is sent.
 */
#include "KxHttpBlockOption.h"

#include <ostream>
#include <string>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"

namespace KxHttpBlockOptionFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpBlockOption";
const char* const kModule = "HttpBlockOption";
}  // namespace KxHttpBlockOptionFile

KxHttpBlockOption::KxHttpBlockOption(bool inspect) : m_inspect(inspect), m_logger("FilteringService.BlockPages") {
  if (m_inspect) kstr::diag::KxDiagManager::AddInspectable(KxHttpBlockOptionFile::kInspectName, this);
}

KxHttpBlockOption::~KxHttpBlockOption() {
  if (m_inspect) kstr::diag::KxDiagManager::RemoveInspectable(KxHttpBlockOptionFile::kInspectName, this);
}

// The order of the tests is the rule: a keyword block gets the plain block frame even if continue
// or quota is enabled, and continue wins when both are enabled. An entry with none of these gets
// the block frame too.
const char* KxHttpBlockOption::ChooseFrame(const KxBlockEntry& entry) {
  const KxDisposition& disp = entry.GetDisposition();
  if (disp.GetLoggingDisposition() == KxDisposition::KEYWORD_BLOCKED) return KxHttpBlockPageHandler::FRAME_KEY;
  if (disp.GetContinueEnabled()) return KxHttpBlockPageHandler::CONTINUE_KEY;
  if (disp.GetQuotaEnabled()) return KxHttpBlockPageHandler::QUOTA_KEY;
  return KxHttpBlockPageHandler::FRAME_KEY;
}

void KxHttpBlockOption::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpBlockOptionFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  try {
    KxBlockMap::blockEntryRef_t entry = FindBlockEntry(request, out, module, m_logger, "Error : blockEntryId == 0",
                                                       m_blockEntryZero, m_blockEntryTimedOut);
    if (entry) {
      // Held as a std::string so that the comparisons with the page keys below compare text, not
      // pointers.
      const std::string frame = ChooseFrame(*entry);
      GetOKHeader(out);
      // sendPageParts looks the entry up again by session number, so an entry that expires in
      // between yields the session timeout page under the header already written.
      KxHttpBlockPageHandler::Itself().sendPageParts(frame, request, out);
      const char* line = frame == KxHttpBlockPageHandler::CONTINUE_KEY ? "Sending continue frame"
                         : frame == KxHttpBlockPageHandler::QUOTA_KEY  ? "Sending quota frame"
                                                                       : "Sending block frame";
      KxHttpAgent::Trace(module, line, __FILE__, __LINE__);
      out.Flush();
    }
  } catch (const KxException&) {
    // The answer ends where it stands.
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpBlockOption::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintPageCounters(os, "HttpBlockOption", level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut);
}

void KxHttpBlockOption::HandleInspection(kstr::diag::KxInspector& inspector) {
  ReportPageCounters(inspector, m_blockEntryZero, m_blockEntryTimedOut, m_totalRequests);
}
