#ifndef KXHTTPQUOTA_H
#define KXHTTPQUOTA_H

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// "/cgi-bin/quota_blocked.cgi": a user blocked in QUOTA mode spends quota
// time on the site. The browser is redirected to the blocked URL first;
// then the first use of an entry starts quota time with the quota agent.
// Exceptions pass on to the server's connection handling.
//
// Thread-safe: of two requests racing on one entry only one starts quota
// time (the entry's page-processed flag is exchanged atomically).
class KxHttpQuota : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxHttpQuota();
  ~KxHttpQuota() override;
  KxHttpQuota(const KxHttpQuota&) = delete;
  KxHttpQuota& operator=(const KxHttpQuota&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  std::atomic<std::uint32_t> m_invalidIP{0};
  kstr::diag::KxLogger m_logger;
};

#endif
