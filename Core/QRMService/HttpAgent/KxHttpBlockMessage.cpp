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
  if (m_inspect) kstr::diag::KxDiagManager::RemoveInspectable(KxHttpBlockMessageFile::kInspectName, this);
}

void KxHttpBlockMessage::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpBlockMessageFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  try {
    KxBlockMap::blockEntryRef_t entry =
        FindBlockEntry(request, out, module, m_logger, "Error : blockEntryId == 0", m_blockEntryZero,
                       m_blockEntryTimedOut);
    if (entry) {
      std::string url;
      bool useDefault = true;
      if (GetCustomUrlConfig(entry->GetProtocol(), url, useDefault)) {
        getBlockResponse(request, out, url, useDefault);
      } else {
        SendBlockPageEvent("Protocol request unknown");
      }
    }
  } catch (const KxException&) {
    SendBlockPageEvent("Exception caught in KxHttpBlockMessage::handleRequest");
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpBlockMessage::getBlockResponse(KxHttpRequest& request, KxBStream& out, std::string url, bool useDefault) {
  if (!useDefault && !url.empty()) {
    GetMovedHeader(out, url);
    KxHttpAgent::TraceStr(KxHttpBlockMessageFile::kModule, "Redirecting to <" + url + ">", __FILE__, __LINE__);
    return;
  }
  GetOKHeader(out);
  KxHttpBlockPageHandler::Itself().sendPageParts(KxHttpBlockPageHandler::BLOCK_KEY, request, out);
}

void KxHttpBlockMessage::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintPageCounters(os, "HttpBlockMessage", level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut);
}

void KxHttpBlockMessage::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_blockEntryZero", std::to_string(m_blockEntryZero));
  inspector.report("m_blockEntryTimedOut", std::to_string(m_blockEntryTimedOut));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
