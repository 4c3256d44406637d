#ifndef KXHTTPPASSWORDOVERRIDE_H
#define KXHTTPPASSWORDOVERRIDE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

class KxBStream;
class KxHttpRequest;

// "/cgi-bin/password_overrider.cgi": the password a blocked user typed
// ("kx-password", "Basic-" + Base64 of the text in the page character set)
// goes to the policy agent; accepted, the browser returns to the blocked
// URL, rejected, the alert page steps back and shows message 34. When TLS
// was configured for the block pages and failed to start, every request is
// refused with error page 48, so no password crosses plain HTTP.
// Thread-safe: the counters are atomic.
class KxHttpPasswordOverride : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static constexpr int MSG_INVALID_PASSWORD = 34;

  KxHttpPasswordOverride();
  ~KxHttpPasswordOverride() override;
  KxHttpPasswordOverride(const KxHttpPasswordOverride&) = delete;
  KxHttpPasswordOverride& operator=(const KxHttpPasswordOverride&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // The alert page of message `messageIndex`: steps the browser back and
  // shows the text (inserted as it stands: message texts must hold no
  // double quote, backslash or line break). Flushes the stream.
  static void WriteAlertPage(KxBStream& out, int messageIndex);

 private:
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  std::atomic<std::uint32_t> m_invalidIP{0};
  std::atomic<std::uint32_t> m_insecureRefused{0};
  kstr::diag::KxLogger m_logger;
};

#endif
