#ifndef KXHTTPBLOCKOPTION_H
#define KXHTTPBLOCKOPTION_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxBlockEntry.h"
#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// "/cgi-bin/blockOptions.cgi": the options frame of a block page,
// "continueFrame", "quotaFrame" or "blockFrame" by the entry's blocking mode
// and code. A handler made for one request's hand-over (`inspect` false)
// stays out of the diagnostics registry. Thread-safe.
class KxHttpBlockOption : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  explicit KxHttpBlockOption(bool inspect = true);
  ~KxHttpBlockOption() override;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  // The page key of the frame for an entry.
  static const char* ChooseFrame(const KxBlockEntry& entry);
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
