/*
 * Answers a request with the template stored under the page's key, or with a redirect to a custom
 * page. handleRequest counts and traces, then leaves the lookup to ServeCustomOrDefault, which
 * calls back into GetBlockResponse; that writes either the redirect or the 200 head followed by
 * GetBlockResponseBody, the step a derived page can replace. Requests update the atomic counters,
 * and PrintSelf and HandleInspection read them.
 */
#include "KxHttpPageHandler.h"

#include <ostream>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"

// These strings are initialised at run time, so a handler must not be constructed by a static
// initialiser of another source file, which may run first.
const std::string KxHttpPageHandler::blockPageDomain = "FilteringService.BlockPages";
const std::string KxHttpPageHandler::CASB_BLOCK_NAME = "HttpCasbBlockReason";
const std::string KxHttpPageHandler::CASB_BLOCK_KEY = "casbBlock";
const std::string KxHttpPageHandler::CASB_BLOCK_FILE_NAME = "casbBlock.html";
const std::string KxHttpPageHandler::CASB_BLOCK_CGI = "/cgi-bin/casb-block.cgi";
const std::string KxHttpPageHandler::CASB_MOREINFO_NAME = "HttpCasbMoreInfo";
const std::string KxHttpPageHandler::CASB_MOREINFO_KEY = "casbMoreInfo";
const std::string KxHttpPageHandler::CASB_MOREINFO_FILE_NAME = "casbMoreInfo.html";
const std::string KxHttpPageHandler::CASB_MOREINFO_CGI = "/cgi-bin/casb-more-info.cgi";

KxHttpPageHandler::KxHttpPageHandler(const std::string& pageName, const std::string& pageKey)
    : m_pageName(pageName), m_pageKey(pageKey), m_logger(blockPageDomain) {
  // Registration comes last, once names, counters and logger exist, because an inspection reads
  // the counters through this pointer.
  kstr::diag::KxDiagManager::AddInspectable(blockPageDomain + "." + m_pageName, this);
}

KxHttpPageHandler::~KxHttpPageHandler() {
  // Must repeat the name and pointer used at registration. The destructor body runs while the
  // members are still alive.
  kstr::diag::KxDiagManager::RemoveInspectable(blockPageDomain + "." + m_pageName, this);
}

// The traced file and line are those of this helper, not of its caller, so the text alone must
// tell the steps apart.
void KxHttpPageHandler::Trace(const char* text) { KxHttpAgent::Trace(m_pageName.c_str(), text, __FILE__, __LINE__); }

void KxHttpPageHandler::TraceStr(const std::string& text) {
  KxHttpAgent::TraceStr(m_pageName.c_str(), text, __FILE__, __LINE__);
}

void KxHttpPageHandler::handleRequest(KxHttpRequest& request, KxBStream& out) {
  ++m_totalRequests;
  Trace("Entering handleRequest");
  request.trace(m_pageName);
  // Capturing by reference holds because ServeCustomOrDefault calls the lambda before it returns
  // and does not keep it.
  ServeCustomOrDefault(request, out, m_pageName.c_str(), m_logger, m_blockEntryZero, m_blockEntryTimedOut,
                       "Exception caught in handleRequest",
                       [&](const std::string& url, bool useDefault) { GetBlockResponse(request, out, url, useDefault); });
  Trace("Exiting handleRequest");
}

void KxHttpPageHandler::GetBlockResponse(KxHttpRequest& request, KxBStream& out, const std::string& url,
                                         bool useDefault) {
  Trace("Entering GetBlockResponse");
  // A redirect needs both conditions. With the switch off but an empty URL the template is sent,
  // as an empty Location would lead nowhere.
  if (!useDefault && !url.empty()) {
    GetMovedHeader(out, url);
    TraceStr("Redirecting to <" + url + ">");
  } else {
    GetOKHeader(out);
    GetBlockResponseBody(request, out);
  }
  Trace("Exiting GetBlockResponse");
}

void KxHttpPageHandler::GetBlockResponseBody(KxHttpRequest& request, KxBStream& out) {
  KxHttpBlockPageHandler::Itself().sendPageParts(m_pageKey, request, out);
}

void KxHttpPageHandler::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintPageCounters(os, m_pageName, level, m_totalRequests, m_blockEntryZero, m_blockEntryTimedOut);
}

void KxHttpPageHandler::HandleInspection(kstr::diag::KxInspector& inspector) {
  ReportPageCounters(inspector, m_blockEntryZero, m_blockEntryTimedOut, m_totalRequests);
}
