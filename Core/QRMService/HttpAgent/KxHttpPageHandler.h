#ifndef KXHTTPPAGEHANDLER_H
#define KXHTTPPAGEHANDLER_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// A page that answers with one named template for the request's block
// entry, or redirects to the custom block page of the entry's protocol when
// one is set and the use-default switch is off. Thread-safe.
class KxHttpPageHandler : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static const std::string blockPageDomain;  // "FilteringService.BlockPages"

  static const std::string CASB_BLOCK_NAME;
  static const std::string CASB_BLOCK_KEY;
  static const std::string CASB_BLOCK_FILE_NAME;
  static const std::string CASB_BLOCK_CGI;
  static const std::string CASB_MOREINFO_NAME;
  static const std::string CASB_MOREINFO_KEY;
  static const std::string CASB_MOREINFO_FILE_NAME;
  static const std::string CASB_MOREINFO_CGI;

  // Inspected as "FilteringService.BlockPages." + `pageName`.
  KxHttpPageHandler(const std::string& pageName, const std::string& pageKey);
  ~KxHttpPageHandler() override;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void GetBlockResponse(KxHttpRequest& request, KxBStream& out, const std::string& url, bool useDefault);
  // The body after the 200 head: the page of the key.
  virtual void GetBlockResponseBody(KxHttpRequest& request, KxBStream& out);
  void Trace(const char* text);
  void TraceStr(const std::string& text);
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  const std::string m_pageName;
  const std::string m_pageKey;
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  kstr::diag::KxLogger m_logger;
};

#endif
