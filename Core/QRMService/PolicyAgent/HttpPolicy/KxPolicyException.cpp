/*
 * Copies one policy exception out of the broker's objects and later tests a request's referrer
 * page against it. The constructor does all the copying: flags, owner and expiry first, then the
 * referrer entries and the exception's own entries, with patterns turned into expressions by
 * Compile. From then on the members are just read: IsActive weighs them against the clock, and
 * DoesReferrerUrlMatch tries the referrer URLs before the referrer patterns.
 */
#include "KxPolicyException.h"

#include <strings.h>

#include <cstring>

#include "IRole.h"
#include "KxBrokerAgent.h"

using namespace kstr::PolicyBroker;

namespace {

// A port below 1 counts as not stated and the default of the URL's service type takes its place.
// Both sides of the comparison in ReferrerUrlMatches pass through here, so an entry without a port
// equals a referrer that spells out the default.
int EffectivePort(const KxUrl& url) {
  int port = url.getPort();
  if (port < 1) port = KxUrl::getDefaultPort(static_cast<unsigned short>(url.getServiceType()));
  return port;
}

}  // namespace

KxPolicyException::KxPolicyException(const MXE::IPolicyExceptionConstPtr& exception,
                                     const MXE::IReferrerUrlConstPtr& referrer)
    : m_expiration(kstr::SysTimeLimits::PortableMax()), m_logger("FilteringService.Policies.Load") {
  m_id = exception->GetID().Object();
  // The process's narrow encoding is UTF-8: the texts pass unchanged.
  m_name = exception->GetName().value_or(std::string());
  m_enabled = exception->IsEnabled();
  m_block = exception->GetType() == MXE::IPolicyException::Block;
  m_secuirtyOverride = exception->IsSecurityOverride();
  m_hasExpiration = exception->HasExpiry();
  IVersionedObjectPtr parent = exception->GetOwner();
  kstr::refcnt_ptr<MXE::IRole> sa = KxBrokerAgent::itself().GetSARole();
  // With no owner or no SA role the flag stays false.
  m_ownedBySA = parent && sa && parent->GetID() == sa->GetID();
  kstr::refcnt_ptr<MXE::IRole> role = parent ? parent->As<MXE::IRole>() : kstr::refcnt_ptr<MXE::IRole>();
  // Without an owning role every role-owned exception wins over this one.
  m_rolePrecedence = role ? role->GetPrecedence() : UINT32_MAX;
  if (m_hasExpiration) {
    // The broker's expiry is an instant (its fields are UTC).
    m_expiration = kstr::SysTime(exception->GetExpiry().c_time(), 0);
  }
  PushBackReferrerUrls(referrer);
  PushBackUrlsRegExs(*exception);
}

// The expressions belong to this record alone; a copied record would delete them a second time.
KxPolicyException::~KxPolicyException() {
  for (KxRegEx* r : m_regexs) delete r;
  for (KxRegEx* r : m_referrerRegexs) delete r;
}

void KxPolicyException::Compile(const std::string& text, PolicyExceptionRegExs_t& out, const char* failure) {
  std::string pattern = text;
  std::string optimized;
  // When Optimize reports failure the text is compiled as written. The log below names the
  // configured text, not the rewritten one, so that it can be found in the policy.
  if (KxRegEx::Optimize(text, optimized)) pattern = optimized;
  try {
    out.push_back(new KxRegEx(pattern, true, false));
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, failure << text);
  }
}

void KxPolicyException::PushBackReferrerUrls(const MXE::IReferrerUrlConstPtr& referrer) {
  if (!referrer) return;
  for (std::uint32_t i = 0, n = referrer->GetUrlCount(); i < n; ++i) m_referrerUrls.emplace_back(referrer->GetUrl(i));
  for (std::uint32_t i = 0, n = referrer->GetRegexCount(); i < n; ++i) {
    Compile(referrer->GetRegex(i), m_referrerRegexs,
            "Failed to create Referrer KxRegEx object for Policy Exception based on pattern: ");
  }
}

void KxPolicyException::PushBackUrlsRegExs(const MXE::IPolicyException& exception) {
  for (std::uint32_t i = 0, n = exception.GetUrlCount(); i < n; ++i) m_urls.emplace_back(exception.GetUrl(i));
  for (std::uint32_t i = 0, n = exception.GetRegexCount(); i < n; ++i) {
    Compile(exception.GetRegex(i), m_regexs, "Failed to create KxRegEx object for Policy Exception based on pattern: ");
  }
}

bool KxPolicyException::IsActive() const {
  if (!m_enabled) return false;
  if (!m_hasExpiration) return true;
  return kstr::SysTime::Now().GetValue() < m_expiration.GetValue();
}

bool KxPolicyException::ReferrerUrlMatches(const KxUrl& referrer) const {
  const int port = EffectivePort(referrer);
  for (const KxUrl& e : m_referrerUrls) {
    const std::string& entryHost = e.getHostname();
    const char* host = referrer.getHostname().c_str();
    bool hostMatch = true;
    while (entryHost != host) {
      const char* dot = std::strchr(host, '.');
      if (!dot) {
        hostMatch = false;
        break;
      }
      host = dot + 1;
    }
    if (!hostMatch) continue;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "Referrer domain string match of " << e.getUnescapedUrl() << " to referrer URL of "
                                                << referrer.getUnescapedUrl());
    if (EffectivePort(e) != port) continue;
    const std::string& path = e.getFilename();
    // An entry without a path covers the whole host. Otherwise its full length is compared, so
    // /news accepts /News/today but not the shorter /ne.
    if (path.empty() || strncasecmp(path.c_str(), referrer.getFilename().c_str(), path.size()) == 0) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "Referrer URL match of " << e.getUnescapedUrl() << " to referrer URL of " << referrer.getUnescapedUrl());
      return true;
    }
  }
  return false;
}

bool KxPolicyException::DoesReferrerUrlMatch(const KxUrl& referrer) const {
  if (ReferrerUrlMatches(referrer)) return true;
  // A search that throws ends the loop: the patterns after it are not tried and the answer is no
  // match.
  try {
    for (const KxRegEx* r : m_referrerRegexs) {
      if (r->Search(referrer.getUnescapedUrl())) {
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
                 "RegEx entry match: " << r->Original() << " to referrer URL of " << referrer.getUnescapedUrl());
        return true;
      }
    }
  } catch (const std::exception&) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
             "Failed to compare " << referrer.getUnescapedUrl() << " for referrer URL against RegEx");
  }
  return false;
}
