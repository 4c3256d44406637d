#ifndef KXHTTPCANCELUSERACCOUNTOVERRIDE_H
#define KXHTTPCANCELUSERACCOUNTOVERRIDE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

class KxBStream;
class KxHttpRequest;

// "/cgi-bin/cancel_useraccount_overrider.cgi": ends the account override of
// the requesting address (port ignored), found in the override user map,
// when the request also carries that override's cancel key: the
// "kx-override" cookie that the account-override page set on the browser
// that logged on (CancelCookie). The address alone proves nothing, as any
// host behind the same address or proxy shares it. The alert page says
// whether an override was ended (message 65) or not (66); a missing or
// wrong key gets 66, as an address without override does, and ends
// nothing. The parameters play no part; the debug line shows them with
// credential values masked. Thread-safe: the counters are atomic.
class KxHttpCancelUserAccountOverride : public KxHttpRequestHandler,
                                        public KxPrintSelf,
                                        public kstr::diag::KxInspectable {
 public:
  static constexpr int MSG_USER_ACCOUNT_OVERRIDE_REMOVED = 65;
  static constexpr int MSG_USER_ACCOUNT_OVERRIDE_NOT_FOUND = 66;

  KxHttpCancelUserAccountOverride();
  ~KxHttpCancelUserAccountOverride() override;
  KxHttpCancelUserAccountOverride(const KxHttpCancelUserAccountOverride&) = delete;
  KxHttpCancelUserAccountOverride& operator=(const KxHttpCancelUserAccountOverride&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // The alert page of `messageIndex`; flushes the stream.
  void sendMessage(int messageIndex, KxBStream& out);

  // The "Set-Cookie" line (with its "\r\n") that hands `cancelKey` to the
  // browser for `seconds`, sent to this page only, never to scripts or
  // other sites, and over TLS only when `secure`.
  static std::string CancelCookie(std::uint64_t cancelKey, std::uint32_t seconds, bool secure);

 private:
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_invalidRequestCount{0};
  kstr::diag::KxLogger m_logger;
};

#endif
