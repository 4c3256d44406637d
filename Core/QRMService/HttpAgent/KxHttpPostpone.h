#ifndef KXHTTPPOSTPONE_H
#define KXHTTPPOSTPONE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// "/cgi-bin/postpone.cgi": a user blocked in DEFER or CONTINUE mode keeps the
// blocked URL for later. The browser goes to the bookmark service's
// add-bookmark address (host kBookmarkHost) and a save record (1039) goes to
// the log agent; otherwise the block-options page answers. Every value from
// the request is percent-escaped in the Location, so none can add header
// lines. Thread-safe: the counters are atomic.
class KxHttpPostpone : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static const char* const kBookmarkHost;  // "www.kestrion.com", AfterWorkLink's default

  KxHttpPostpone();
  ~KxHttpPostpone() override;
  KxHttpPostpone(const KxHttpPostpone&) = delete;
  KxHttpPostpone& operator=(const KxHttpPostpone&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  std::atomic<std::uint32_t> m_notPostpone{0};
  kstr::diag::KxLogger m_logger;
};

#endif
