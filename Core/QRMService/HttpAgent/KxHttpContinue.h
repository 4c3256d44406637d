#ifndef KXHTTPCONTINUE_H
#define KXHTTPCONTINUE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// "/cgi-bin/continue.cgi": a user blocked in CONTINUE mode goes on to the
// site. The continue is recorded with the policy agent and the browser is
// redirected to the blocked URL; where no continue is allowed the request
// goes to the block-options page. The session number alone selects the
// entry. Thread-safe: the counters are atomic.
class KxHttpContinue : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxHttpContinue();
  ~KxHttpContinue() override;
  KxHttpContinue(const KxHttpContinue&) = delete;
  KxHttpContinue& operator=(const KxHttpContinue&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  std::atomic<std::uint32_t> m_invalidIP{0};
  std::atomic<std::uint32_t> m_noContinue{0};
  kstr::diag::KxLogger m_logger;
};

#endif
