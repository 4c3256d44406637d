#ifndef KXHTTPCOREAUTHENTICATOR_H
#define KXHTTPCOREAUTHENTICATOR_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxBlockMap.h"
#include "KxHttpRequestHandler.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxSmartProxy.h"
#include "KxUserServiceBase.h"
#include "KxWString.h"

class KxBStream;
class KxHttpRequest;

// "/cgi-bin/authenticate.cgi": manual authentication. The browser gets an
// HTTP Basic challenge (realm "Valdermoor"); credentials the user service
// accepts map the block entry's address to the account in the user map,
// and the browser goes on to the URL it asked for. The bytes are tried in
// the service language's encoding and in the one of the browser's
// Accept-Language (Japanese: both of its encodings). When the agent's TLS
// set-up failed every request gets error page 48, so no credentials cross
// plain HTTP. A failure to record the user answers error page 29.
// Thread-safe: the counters are atomic and the proxy guards its first use.
class KxHttpCoreAuthenticator : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static constexpr int MSG_HTTP_ERROR_401 = 32;
  static constexpr int MSG_AUTHENTICATION_REQUIRED = 33;

  KxHttpCoreAuthenticator();
  ~KxHttpCoreAuthenticator() override;
  KxHttpCoreAuthenticator(const KxHttpCoreAuthenticator&) = delete;
  KxHttpCoreAuthenticator& operator=(const KxHttpCoreAuthenticator&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // The final value of the authenticated flag after every candidate
  // encoding was tried. `recordFailed` is set when the credentials were
  // accepted but the user map refused the entry.
  bool testAuthentication(const std::string& authorization, const std::string& acceptLanguage,
                          const KxBlockEntry& entry, bool& recordFailed);
  // One attempt. True when it is final (accepted, recording failed, or the
  // service failed); false when the service rejected these credentials.
  bool Authenticate(const KxWString& user, const KxWString& password, const KxBlockEntry& entry, bool& flag,
                    bool& recordFailed);

 protected:
  // Stores the address's user (the user map); throws KxException when it
  // cannot.
  virtual void RecordUser(const KxInetAddress& address, const KxWString& name);

 private:
  void WriteChallenge(KxBStream& out);

  KxSmartProxy<KxUserServiceBase> m_userServiceProxy;
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_successAuthCount{0};
  std::atomic<std::uint32_t> m_failedAuthCount{0};
  std::atomic<std::uint32_t> m_parseErrorCount{0};
  std::atomic<std::uint32_t> m_failedSetUserCount{0};
  std::atomic<std::uint32_t> m_invalidRequestCount{0};
  std::atomic<std::uint32_t> m_failedUserServiceAuth{0};
  std::atomic<std::uint32_t> m_secureManAuthFailDisplayed{0};
  kstr::diag::KxLogger m_logger;
};

#endif
