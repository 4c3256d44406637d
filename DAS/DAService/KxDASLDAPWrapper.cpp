/*
 * Runs LDAP searches for users, groups, domains and NetBIOS names and turns query exceptions into
 * status codes, log lines and events. The constructor prepares m_pQuery without connecting;
 * Connect must succeed before GetUsers or GetGroups can search through it. The static-style
 * lookups that take a host, and GetNetBiosNames, build a query of their own, connect, search and
 * disconnect, leaving m_pQuery alone. The DN helpers use a query that is never connected, only for
 * its parsing. An empty search context is filled in from the server configuration by
 * NormalizeContext.
 */
#include "KxDASLDAPWrapper.h"

#include <cstring>
#include <ctime>

#include "KxDASEvent.h"
#include "KxDASLDAPForest.h"
#include "KxDASLogger.h"
#include "KxLDAPRecord.h"
#include "KxOS.h"
#include "KxTimePeriod.h"
#include "KxUTF8String.h"

using kstr::AuthHelper::Credentials;
using kstr::AuthHelper::GenericLDAPSourceInfo;
using kstr::AuthHelper::LDAPConnection;
using kstr::AuthHelper::LDAPSourceInfo;
using kstr::AuthHelper::QueryCallback;
using kstr::AuthHelper::QueryException;

// Matches organizational units, containers named users and domain objects. The one-shot Connect
// searches with it directly below the given context.
const std::string KxDASLDAPWrapper::cstrTestContextFilter =
    "(|(&(objectCategory=organizationalUnit)(objectclass=organizationalUnit))(&(objectCategory=Container)(objectclass="
    "Container)(cn=users))(&(objectCategory=DomainDNS)(objectclass=domain)))";
const std::string KxDASLDAPWrapper::cstrObjectClassFilter = "(ObjectClass=*)";
// Ends in a comma because the root naming context is appended: with dc=x it becomes
// cn=Partitions,cn=configuration,dc=x.
const std::string KxDASLDAPWrapper::cstrPartitionsContext = "cn=Partitions,cn=configuration,";
const std::string KxDASLDAPWrapper::cstrNetBiosNameFilter = "(&(objectcategory=Crossref)(netbiosname=*))";

namespace {

const KxErrorCode kEventAuthFailed = 0x315C0015;
const KxErrorCode kEventBindFailed = 0x315C0016;
const KxErrorCode kEventConnectFailed = 0x315C000A;
const KxErrorCode kEventRetry = 0x115C0044;
const KxErrorCode kEventSearchFailed = 0x315C0017;

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own structure, whereas localtime would share a static one
  // between threads.
  localtime_r(&now, &tm);
  char text[128] = "";
  std::strftime(text, sizeof text, "%c", &tm);
  return text;
}

void ReferralWarning(int code) {
  if (code == 1 || code == 80) {
    DAS_LOG(KxDASLogger::eSeverityWarning, "Internal Server Error, please try to turn on/off the "
                                               << "\"EnableLDAPReferrals\"");
  }
}

bool StartsNoCase(const std::string& text, const char* prefix) {
  // A text shorter than the prefix differs at its terminating null, so it simply does not match.
  return ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Puts the trailing DC= and O= components of `dn` in front of `context`.
void PrependDomainComponents(const std::string& dn, std::string& context) {
  KxDASLDAPWrapper::Utf8StringVector_t parts;
  KxDASLDAPWrapper::DNExplode(dn, parts);
  // Walks from the end and stops at the first other component. For cn=admin,ou=it,dc=x,dc=y and an
  // empty context it takes dc=y, then builds dc=x,dc=y, and stops at ou=it.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!StartsNoCase(*it, "DC=") && !StartsNoCase(*it, "O=")) break;
    context = context.empty() ? *it : *it + "," + context;
  }
}

}  // namespace

KxDASLDAPWrapper::KxDASLDAPWrapper(KxDASLDAPForest& forest, KxLdapConfig& ldapConfig, KxLdapServerConfig& config,
                                   bool referrals)
    : m_rServerConfig(config), m_rLdapConfig(ldapConfig), m_rDASConfig(forest) {
  const std::string user = config.m_adminUsername;
  const std::string password = config.m_adminPassword;
  const std::string host = config.m_serverName;
  const unsigned short port = config.m_serverPort;
  // The context has to be settled before GetQuery below, which stores it in the connection data of
  // the query.
  NormalizeContext(m_strContext, config);
  // The member-of attribute of the source comes from the group filter.
  const std::string idAttr = ldapConfig.getUserIDAttr();
  const std::string userFilter = ldapConfig.getUserFilter();
  const std::string memberAttr = ldapConfig.getGroupFilter();
  const bool ssl = ldapConfig.getUseSSL();
  DAS_LOG(KxDASLogger::eSeverityDebug,
          "Creating LDAP wrapper to connect to [" << host << ":" << port << "] as " << user << (ssl ? " via SSL" : ""));
  if (!ssl && !password.empty()) {
    DAS_LOG(KxDASLogger::eSeverityWarning,
            "LDAP bind password for [" << host << ":" << port << "] is sent without TLS");
  }
  m_pQuery = GetQuery(host, port, user, password, m_strContext, idAttr, userFilter, memberAttr, ssl, referrals);
}

KxDASLDAPWrapper::~KxDASLDAPWrapper() = default;

KxDASLDAPWrapper::QueryPtr KxDASLDAPWrapper::GetQuery(const std::string& host, unsigned short port,
                                                      const std::string& user, const std::string& password,
                                                      const std::string& context, const std::string& idAttr,
                                                      const std::string& userFilter, const std::string& memberAttr,
                                                      bool useSSL, bool referrals) {
  kstr::Password secret;
  // An empty user name binds anonymously: the password is dropped.
  if (!user.empty()) {
    for (char c : password) secret.append(c);
  }
  const Credentials credentials(user, secret);
  const LDAPConnection connection(host, port, context, credentials, useSSL);
  // Flag 0 leaves referrals on; the only flag ever passed is the one that disables them.
  const GenericLDAPSourceInfo source(referrals ? 0 : LDAPSourceInfo::DisableReferrals, connection, idAttr, userFilter,
                                     memberAttr);
  return Query::Create(source);
}

// A query without server or credentials, good for DN parsing only.
KxDASLDAPWrapper::QueryPtr KxDASLDAPWrapper::GetQuery() { return GetQuery("", 0, "", "", "", "", "", "", false, true); }

DASTestStatus KxDASLDAPWrapper::Connect(QueryPtr& query) {
  // Makes repeated calls harmless: an open connection is reused and no second bind is attempted.
  if (query->m_bConnected) return TEST_SUCCESS;
  try {
    query->Connect();
    return TEST_SUCCESS;
  } catch (const QueryException& e) {
    const unsigned code = static_cast<unsigned>(e.DoGetCode());
    // Rejected credentials are kept apart from other failures because the retrying overload
    // repeats only on CONNECT_FAIL.
    if (e.DoGetType() == QueryException::AuthFailed) {
      DAS_LOG(KxDASLogger::eSeverityError, "LDAP authentication failed: " << e.DoGetCode());
      DAS_EVENT(kEventAuthFailed, code);
      return AUTH_FAIL;
    }
    DAS_LOG(KxDASLogger::eSeverityError, "LDAP connection failed: " << e.DoGetCode());
    DAS_EVENT(kEventBindFailed, code);
    return CONNECT_FAIL;
  }
}

// Makes up to `retries` attempts in total, not in addition to a first one. With 3 and a server
// that stays down, it tries three times, raises three connect-failed events and two retry events,
// then returns CONNECT_FAIL. With 0 it returns CONNECT_FAIL without trying.
DASTestStatus KxDASLDAPWrapper::Connect(QueryPtr& query, const std::string& serverName, unsigned delayMs,
                                        unsigned short retries, KxAutoEvent* stopEvent) {
  const KxWString wideName = makeWideString(serverName);
  for (unsigned short attempt = 1; attempt <= retries; ++attempt) {
    const DASTestStatus status = Connect(query);
    // Ends the loop on success and also on AUTH_FAIL, since the same credentials would be sent
    // again.
    if (status != CONNECT_FAIL) return status;
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to connect to Directory Server: " << serverName);
    DAS_EVENT(kEventConnectFailed, wideName);
    if (stopEvent) {
      // Waiting on the stop event instead of sleeping lets a shutdown cut the delay short; a true
      // result means the event was signalled, not that the time ran out.
      if (stopEvent->Wait(KxTimePeriod(0, 0, 0, 0, static_cast<long>(delayMs)))) {
        DAS_LOG(KxDASLogger::eSeverityDebug, "Connection to DS is interrupted.");
        return CONNECT_FAIL;
      }
    } else {
      KxOS::Sleep(delayMs);
    }
    // No retry is announced after the last attempt, as none follows.
    if (attempt < retries) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Retry: " << attempt);
      DAS_EVENT(kEventRetry, wideName, attempt, static_cast<unsigned>(delayMs));
    }
  }
  return CONNECT_FAIL;
}

DASTestStatus KxDASLDAPWrapper::Connect(const std::string& serverName, unsigned delayMs, unsigned short retries,
                                        int timeoutSeconds, KxAutoEvent* stopEvent) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "LDAP connecting to " << serverName);
  // Kept for the searches that GetRecords runs later; it does not limit the connection attempts
  // made here.
  m_lTimeout = static_cast<unsigned>(timeoutSeconds);
  const DASTestStatus status = Connect(m_pQuery, serverName, delayMs, retries, stopEvent);
  if (status == TEST_SUCCESS) DAS_LOG(KxDASLogger::eSeverityDebug, "LDAP connected to " << serverName);
  return status;
}

DASTestStatus KxDASLDAPWrapper::Connect(const std::string& host, unsigned short port, const std::string& user,
                                        const std::string& password, const std::string& context, bool useSSL,
                                        bool referrals) {
  // Only the status matters to the caller. A successful bind is not enough: the search in
  // GetDomains must also run without an error, though it may find nothing.
  StringList_t discarded;
  return GetDomains(host, port, user, password, context, cstrTestContextFilter, useSSL, referrals, discarded);
}

KxDASLDAPWrapper::Query::QueryLevel KxDASLDAPWrapper::DASScopeToQueryLevel(DASScopeType type) const {
  switch (type) {
    case SCOPE_ONELEVEL:
      return Query::eOneLevel;
    case SCOPE_SUBTREE:
      return Query::eSubtree;
    // Unknown scopes fall back to the narrowest search, the base entry alone.
    default:
      return Query::eBase;
  }
}

KxDASLDAPWrapper::SearchResult_t KxDASLDAPWrapper::GetRecords(const std::string& domain, DASScopeType scope,
                                                              const StringSet_t& includeAttributes,
                                                              const std::string* filter, StringList_t& records,
                                                              QueryCallback* callback, const char* recordType) {
  // Checked before the filter, so a missing connection is reported as NotConnected even when the
  // filter is null too.
  if (!m_pQuery->m_bConnected) return NotConnected;
  if (!filter) return Error;
  std::string context = domain;
  const Utf8StringVector_t attributes(includeAttributes.begin(), includeAttributes.end());
  // The level is state of the shared query, not an argument of DoSearch, so it must be set before
  // each search or the previous one's scope would apply.
  m_pQuery->m_eLevel = DASScopeToQueryLevel(scope);
  // Works on a copy, so the caller's domain stays as it is; an empty one is replaced by the
  // configured root context or the domain part of the admin name.
  NormalizeContext(context, m_rServerConfig);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Retrieving " << recordType);
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Context is [" << context << "]");
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Filter is " << *filter);
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Query level is " << static_cast<int>(m_pQuery->m_eLevel));
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Timeout is " << m_lTimeout << " sec.");
  DAS_LOG(KxDASLogger::eSeverityDebug, "LDAP query started at " << LocalTime());
  try {
    const long count =
        m_pQuery->DoSearch(context, attributes, *filter, static_cast<long>(m_lTimeout), records, callback);
    DAS_LOG(KxDASLogger::eSeverityDebug,
            "LDAP query finished at " << LocalTime() << ". Last number of records retrieved: " << count);
    return Success;
  } catch (const QueryException& e) {
    const int code = e.DoGetCode();
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to get Directory Server groups: " << static_cast<int>(e.DoGetType()) << "(" << code << ")");
    DAS_EVENT(kEventSearchFailed, static_cast<unsigned>(code));
    DAS_LOG(KxDASLogger::eSeverityDebug, "LDAP query finished with error at " << LocalTime() << ".");
    // Code 81 is passed on as NotConnected so that the caller can tell it from a search that
    // failed on a working connection.
    if (code == 81) return NotConnected;
    ReferralWarning(code);
    return Error;
  }
}

KxDASLDAPWrapper::SearchResult_t KxDASLDAPWrapper::GetUsers(const std::string& domain, DASScopeType scope,
                                                            const StringSet_t& includeAttributes,
                                                            const std::string* filter, StringList_t& users,
                                                            QueryCallback* callback) {
  if (filter) return GetRecords(domain, scope, includeAttributes, filter, users, callback, "users");
  // The named local keeps the configured filter alive while GetRecords uses the pointer to it. A
  // null filter passed straight on would only yield Error.
  const std::string configured = m_rLdapConfig.getUserFilter();
  return GetRecords(domain, scope, includeAttributes, &configured, users, callback, "users");
}

KxDASLDAPWrapper::SearchResult_t KxDASLDAPWrapper::GetGroups(const std::string& domain, DASScopeType scope,
                                                             const StringSet_t& includeAttributes,
                                                             const std::string* filter, StringList_t& groups,
                                                             QueryCallback* callback) {
  if (filter) return GetRecords(domain, scope, includeAttributes, filter, groups, callback, "groups");
  const std::string configured = m_rLdapConfig.getGroupFilter();
  return GetRecords(domain, scope, includeAttributes, &configured, groups, callback, "groups");
}

namespace {

// Takes no password parameter, so the one-shot queries log the user name but not the password.
void LogOneShot(const char* what, const std::string& host, unsigned short port, const std::string& user,
                const std::string& context, const std::string& filter, int level) {
  DAS_LOG(KxDASLogger::eSeverityDebug, what);
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Server is " << host << ":" << port);
  DAS_LOG(KxDASLogger::eSeverityDebug, "    User is " << user);
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Context is [" << context << "]");
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Filter is " << filter);
  DAS_LOG(KxDASLogger::eSeverityDebug, "    Query level is " << level);
}

}  // namespace

// Opens its own connection for one search and closes it again. Connection errors come back
// unchanged from Connect, while a failed search gives CONTEXT_FAIL, so the caller can tell a bad
// server or login from a bad context or filter.
DASTestStatus KxDASLDAPWrapper::GetRecords(const std::string& host, unsigned short port, const std::string& user,
                                           const std::string& password, const std::string& context,
                                           const std::string& filter, bool useSSL, bool referrals, bool subtree,
                                           int timeoutSeconds, int sizeLimit, StringList_t& records) {
  QueryPtr query = GetQuery(host, port, user, password, context, "", "", "", useSSL, referrals);
  DASTestStatus status = Connect(query);
  if (status != TEST_SUCCESS) return status;
  // Asks for the DN attribute alone.
  const Utf8StringVector_t attributes{KxLDAPRecord::GetDNAttribute()};
  query->m_eLevel = subtree ? Query::eSubtree : Query::eOneLevel;
  LogOneShot("Running GetRecords on:", host, port, user, context, filter, query->m_eLevel);
  try {
    query->DoSearch(context, attributes, filter, static_cast<long>(timeoutSeconds), static_cast<long>(sizeLimit),
                    records);
    query->Disconnect();
  } catch (const QueryException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "LDAP context failed: " << e.DoGetCode());
    DAS_EVENT(kEventSearchFailed, static_cast<unsigned>(e.DoGetCode()));
    ReferralWarning(e.DoGetCode());
    // The search may have failed with the connection still open, so this path disconnects as well.
    query->Disconnect();
    status = CONTEXT_FAIL;
  }
  return status;
}

DASTestStatus KxDASLDAPWrapper::GetDomains(const std::string& host, unsigned short port, const std::string& user,
                                           const std::string& password, const std::string& context,
                                           const std::string& filter, bool useSSL, bool referrals,
                                           StringList_t& result) {
  QueryPtr query = GetQuery(host, port, user, password, context, "", "", "", useSSL, referrals);
  DASTestStatus status = Connect(query);
  if (status != TEST_SUCCESS) return status;
  // Looks only at the entries directly below the context, unlike GetRecords, which can be told to
  // search the subtree.
  query->m_eLevel = Query::eOneLevel;
  LogOneShot("Running GetDomains on:", host, port, user, context, filter, query->m_eLevel);
  try {
    query->GetDNRecords(context, filter, result, nullptr);
    query->Disconnect();
  } catch (const QueryException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "LDAP context failed: " << e.DoGetCode());
    DAS_EVENT(kEventSearchFailed, static_cast<unsigned>(e.DoGetCode()));
    query->Disconnect();
    status = CONTEXT_FAIL;
  }
  return status;
}

// Fills `names` with pairs of naming context and NetBIOS name in two searches: the first finds the
// root naming context, the second reads the cross-reference entries below its partitions
// container.
DASTestStatus KxDASLDAPWrapper::GetNetBiosNames(KxDASLDAPForest&, KxLdapConfig& ldapConfig, KxLdapServerConfig& config,
                                                unsigned short port, KxStringMapResource* names) {
  // Other directory types are no error: the call succeeds and leaves `names` untouched.
  if (ldapConfig.getType() != KxLdapConfig::LDAP_ADS_TYPE) return TEST_SUCCESS;
  const bool ssl = ldapConfig.getUseSSL();
  QueryPtr query =
      GetQuery(config.m_serverName, port, config.m_adminUsername, config.m_adminPassword, "", "", "", "", ssl, true);
  // One attempt with no delay and no stop event; this overload is used for its extra log line and
  // event on failure.
  const DASTestStatus status = Connect(query, config.m_serverName, 0, 1, nullptr);
  if (status != TEST_SUCCESS) return status;
  try {
    StringList_t entries;
    // A base search on the empty DN reads the server's root entry, which names the default naming
    // context.
    query->m_eLevel = Query::eBase;
    const std::string rootAttr = KxLDAPRecord::GetDefaultNamingContextAttribute();
    query->DoSearchSimple("", {rootAttr}, cstrObjectClassFilter, entries);
    std::string root;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (Query::IsAttribute(*it) && Query::GetValue(*it) == rootAttr) {
        // The result is a flat list in which an attribute entry is followed by its values. The
        // check covers a list that ends with the attribute name and has no value after it.
        if (std::next(it) != entries.end()) root = Query::GetValue(*std::next(it));
        break;
      }
    }
    // Without the root there is no partitions container to address.
    if (root.empty()) {
      query->Disconnect();
      return CONTEXT_FAIL;
    }
    entries.clear();
    const std::string ncName = KxLDAPRecord::GetNCNameAttribute();
    const std::string netbios = KxLDAPRecord::GetNetBiosNameAttribute();
    query->m_eLevel = Query::eSubtree;
    query->DoSearchSimple(cstrPartitionsContext + root, {ncName, netbios}, cstrNetBiosNameFilter, entries);
    // The mode remembers which attribute the next plain entry belongs to. For ncName, dc=x,
    // netbios, X, ncName, dc=y, the second ncName stores dc=x with X and starts the next pair.
    enum { kNone, kKey, kValue } mode = kNone;
    std::string key, value;
    for (const std::string& entry : entries) {
      if (Query::IsAttribute(entry)) {
        const std::string name = Query::GetValue(entry);
        if (name == ncName) {
          if (!key.empty()) {
            names->Insert(key, value);
            key.clear();
            // Cleared so that a naming context without a NetBIOS value is stored with an empty
            // name, not with the one before it.
            value.clear();
          }
          mode = kKey;
        } else {
          // An attribute that was not asked for switches collecting off, so its values cannot
          // overwrite the key or value.
          mode = name == netbios ? kValue : kNone;
        }
      } else if (mode == kKey) {
        key = Query::GetValue(entry);
      } else if (mode == kValue) {
        value = Query::GetValue(entry);
      }
    }
    // The last pair has no ncName after it to trigger its insertion.
    if (!key.empty()) names->Insert(key, value);
    query->Disconnect();
    return TEST_SUCCESS;
  } catch (const QueryException& e) {
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to get Directory Server users: " << static_cast<int>(e.DoGetType()) << "(" << e.DoGetCode() << ")");
    DAS_EVENT(kEventSearchFailed, static_cast<unsigned>(e.DoGetCode()));
    query->Disconnect();
    return CONTEXT_FAIL;
  }
}

void KxDASLDAPWrapper::DNExplode(const std::string& dn, Utf8StringVector_t& parts) {
  QueryPtr query = GetQuery();
  query->ExplodeContext(dn, parts);
}

void KxDASLDAPWrapper::DNNormalize(const std::string& dn, std::string& result) {
  QueryPtr query = GetQuery();
  query->NormalizeContext(dn, result);
}

void KxDASLDAPWrapper::NormalizeContext(std::string& context, const KxLdapServerConfig& config) {
  // A context that is already set wins, then the configured root context, then the DC= and O= tail
  // of the admin user name. If that name has no such tail, the context stays empty.
  if (!context.empty()) return;
  context = config.m_rootContext;
  if (!context.empty()) return;
  if (!config.m_adminUsername.empty()) PrependDomainComponents(config.m_adminUsername, context);
}

void KxDASLDAPWrapper::NormalizeSunContext(std::string& context, const KxLdapServerConfig& config) {
  PrependDomainComponents(config.m_rootContext, context);
}

void KxDASLDAPWrapper::ExtractRoot(const std::string& dn, std::string& root) {
  Utf8StringVector_t parts;
  DNExplode(dn, parts);
  // Collects the DC= tail from the end: OU=a,DC=x,DC=y gives DC=x,DC=y. Text already in `root`
  // stays behind the new components, so callers wanting just the root pass an empty string.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->compare(0, 3, "DC=") != 0) break;
    root = root.empty() ? *it : *it + "," + root;
  }
}

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Returns how many levels `child` lies below `root`, negative when it lies above, 0 when they are
// unrelated and SameContext when equal. Root dc=x with child ou=a,dc=x gives 1; swapped, it gives
// -1.
int KxDASLDAPWrapper::CheckDependency(const std::string& root, const std::string& child) {
  if (root == child) return SameContext;
  Utf8StringVector_t rootParts, childParts;
  DNExplode(root, rootParts);
  DNExplode(child, childParts);
  const bool rootShorter = rootParts.size() <= childParts.size();
  const int sign = rootShorter ? 1 : -1;
  const Utf8StringVector_t& shorter = rootShorter ? rootParts : childParts;
  const Utf8StringVector_t& longer = rootShorter ? childParts : rootParts;
  const std::string& shorterText = rootShorter ? root : child;
  const int n = static_cast<int>(longer.size());
  if (shorter.empty()) {
    // A text that is not empty yet has no components did not parse as a DN, so it counts as
    // unrelated. A truly empty context is above everything.
    if (!shorterText.empty()) return 0;
    return n > 1 ? sign * (n - 1) : sign;
  }
  // DNs have their root at the right, so components are matched from the end. The loop covers the
  // whole shorter DN: ou=a,dc=x and ou=b,ou=c,dc=x agree on dc=x but differ at the next step,
  // giving 0.
  for (std::size_t k = 1; k <= shorter.size(); ++k) {
    if (!EqualNoCase(shorter[shorter.size() - k], longer[longer.size() - k])) return 0;
  }
  // Reached by DNs that differ as text, for instance in letter case, but match component by
  // component.
  if (shorter.size() == longer.size()) return SameContext;
  return sign * (n - static_cast<int>(shorter.size()));
}
