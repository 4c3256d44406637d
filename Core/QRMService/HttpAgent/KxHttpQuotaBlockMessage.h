/*
 * Declares a handler that is also printable and inspectable, so one object answers requests and
 * reports on them. handleRequest raises the counters while the two reporting methods may read them
 * from other threads.
 */
#ifndef KXHTTPQUOTABLOCKMESSAGE_H
#define KXHTTPQUOTABLOCKMESSAGE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// "/cgi-bin/quotablock_message.cgi": the "quotaFrame" page of a block page
// whose session still exists. Thread-safe: the counters are atomic.
class KxHttpQuotaBlockMessage : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxHttpQuotaBlockMessage();
  ~KxHttpQuotaBlockMessage() override;
  // The constructor registers this object's address with the diagnostics manager; a copy would be
  // unregistered, yet its destructor would still remove a registration.
  KxHttpQuotaBlockMessage(const KxHttpQuotaBlockMessage&) = delete;
  KxHttpQuotaBlockMessage& operator=(const KxHttpQuotaBlockMessage&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  kstr::diag::KxLogger m_logger;
};

#endif
