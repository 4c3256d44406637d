#ifndef KXHTTPUSERACCOUNTOVERRIDE_H
#define KXHTTPUSERACCOUNTOVERRIDE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxBlockMap.h"
#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxSmartProxy.h"
#include "KxUserServiceBase.h"
#include "KxWString.h"

class KxBStream;
class KxHttpRequest;

// "/cgi-bin/useraccount_overrider.cgi": a blocked user signs in with another
// account ("kx-credentials", "Basic-" + Base64 of "user:password" in UTF-8)
// whose policy then applies to the computer for the time the policy allows.
// The user service checks the credentials; they count only when it answers
// status 0 and sets the flag. Accepted, the browser returns to the blocked
// URL with the override's cancel key as a cookie for the cancel page
// (KxHttpCancelUserAccountOverride::CancelCookie); otherwise the alert page shows message 63 (64 when the policy allows
// no account override). When TLS was configured for the block pages and
// failed to start, every request is refused with error page 48.
// Thread-safe: the counters are atomic and the proxy guards its first use.
class KxHttpUserAccountOverride : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static constexpr int MSG_INVALID_CREDENTIALS = 63;
  static constexpr int MSG_CLIENT_NOT_OVERRIDABLE = 64;

  KxHttpUserAccountOverride();
  ~KxHttpUserAccountOverride() override;
  KxHttpUserAccountOverride(const KxHttpUserAccountOverride&) = delete;
  KxHttpUserAccountOverride& operator=(const KxHttpUserAccountOverride&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // The alert page of `messageIndex`; flushes the stream.
  void sendErrorPage(int messageIndex, KxBStream& out);
  // True when the UTF-8 `credentials` were accepted and the override of
  // `seconds` started for the entry's address; `cancelKey` then holds the
  // override's cancel key.
  bool testAuthentication(const std::string& credentials, const KxBlockEntry& entry, std::uint32_t seconds,
                          std::uint64_t& cancelKey);
  bool Authenticate(const KxWString& user, const KxWString& password, const KxBlockEntry& entry,
                    std::uint32_t seconds, std::uint64_t& cancelKey);

 private:
  KxSmartProxy<KxUserServiceBase> m_userServiceProxy;
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  std::atomic<std::uint32_t> m_invalidIP{0};
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_successAuthCount{0};
  std::atomic<std::uint32_t> m_failedAuthCount{0};
  std::atomic<std::uint32_t> m_parseErrorCount{0};
  std::atomic<std::uint32_t> m_failedSetOverrideCount{0};
  std::atomic<std::uint32_t> m_invalidRequestCount{0};
  std::atomic<std::uint32_t> m_failedUserServiceAuth{0};
  std::atomic<std::uint32_t> m_insecureRefused{0};
  kstr::diag::KxLogger m_logger;
};

#endif
