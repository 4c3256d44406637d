#ifndef KXPOLICYEXCEPTION_H
#define KXPOLICYEXCEPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "IPolicyException.h"
#include "KxLogger.h"
#include "KxRegEx.h"
#include "KxUrl.h"
#include "SysTime.h"

// The service's copy of one broker policy exception: its URLs and patterns,
// the referrer pages it is limited to, and whether it blocks or permits.
//
// Built complete by the constructor on the loading thread, read-only after.
// Exception URL lists keep pointers into the URL texts and expressions, so a
// record is never copied and its vectors never change. Thread-safe for
// concurrent readers.
class KxPolicyException {
 public:
  typedef std::vector<KxUrl> PolicyExceptionUrls_t;
  typedef std::vector<KxRegEx*> PolicyExceptionRegExs_t;

  // `referrer` may be empty. Broker failures propagate; a pattern that does
  // not compile is logged and left out.
  KxPolicyException(const kstr::PolicyBroker::MXE::IPolicyExceptionConstPtr& exception,
                    const kstr::PolicyBroker::MXE::IReferrerUrlConstPtr& referrer);
  virtual ~KxPolicyException();
  KxPolicyException(const KxPolicyException&) = delete;
  KxPolicyException& operator=(const KxPolicyException&) = delete;

  // Enabled and, when it expires, now strictly before the expiry.
  bool IsActive() const;
  // Whether the referrer lies under one of the referrer URLs (host or a
  // parent domain, same port, case-insensitive path prefix) or matches a
  // referrer pattern.
  bool DoesReferrerUrlMatch(const KxUrl& referrer) const;

  uint32_t GetId() const { return m_id; }
  const std::string& GetName() const { return m_name; }
  uint32_t GetRolePrecedence() const { return m_rolePrecedence; }
  bool IsBlocked() const { return m_block; }
  bool IsSecurityOverrideEnabled() const { return m_secuirtyOverride; }
  bool IsSAOwned() const { return m_ownedBySA; }
  bool HasExpiration() const { return m_hasExpiration; }
  const kstr::SysTime& GetExpiration() const { return m_expiration; }
  const PolicyExceptionUrls_t& GetUrls() const { return m_urls; }
  const PolicyExceptionRegExs_t& GetRegexs() const { return m_regexs; }
  const PolicyExceptionUrls_t& GetReferrerUrls() const { return m_referrerUrls; }
  const PolicyExceptionRegExs_t& GetReferrerRegexs() const { return m_referrerRegexs; }
  bool HasReferrerUrls() const { return !m_referrerRegexs.empty() || !m_referrerUrls.empty(); }

 protected:
  void PushBackUrlsRegExs(const kstr::PolicyBroker::MXE::IPolicyException& exception);
  void PushBackReferrerUrls(const kstr::PolicyBroker::MXE::IReferrerUrlConstPtr& referrer);

 private:
  // Appends the compiled pattern, or logs `failure` with the text.
  void Compile(const std::string& text, PolicyExceptionRegExs_t& out, const char* failure);
  bool ReferrerUrlMatches(const KxUrl& referrer) const;

  uint32_t m_id = 0;
  std::string m_name;
  bool m_block = false;
  bool m_secuirtyOverride = false;
  bool m_ownedBySA = false;
  bool m_enabled = false;
  bool m_hasExpiration = false;
  kstr::SysTime m_expiration;
  uint32_t m_rolePrecedence = UINT32_MAX;
  PolicyExceptionUrls_t m_urls;
  PolicyExceptionRegExs_t m_regexs;
  PolicyExceptionUrls_t m_referrerUrls;
  PolicyExceptionRegExs_t m_referrerRegexs;
  kstr::diag::KxLogger m_logger;
};

#endif
