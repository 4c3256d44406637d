#ifndef KXHTTPBLOCKMESSAGE_H
#define KXHTTPBLOCKMESSAGE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// "/cgi-bin/block_message.cgi": the message frame of a block page. Redirects
// to the custom block page of the entry's protocol ("https" follows the
// "http" settings) when one is set and not overridden by the use-default
// switch, else renders the "block" page.
//
// A handler made for one request's hand-over (`inspect` false) stays out of
// the diagnostics registry. Thread-safe.
class KxHttpBlockMessage : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  explicit KxHttpBlockMessage(bool inspect = true);
  ~KxHttpBlockMessage() override;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void getBlockResponse(KxHttpRequest& request, KxBStream& out, std::string url, bool useDefault);
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  const bool m_inspect;
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  kstr::diag::KxLogger m_logger;
};

#endif
