#ifndef KXDASLDAPWRAPPER_H
#define KXDASLDAPWRAPPER_H

#include <string>
#include <vector>

#include "KxAutoEvent.h"
#include "KxDASTypes.h"
#include "KxDAServiceTypes.h"
#include "KxLdapConfig.h"
#include "KxLdapServerConfig.h"
#include "KxStringMapResource.h"
#include "Query.h"
#include "Services/KxDASConfigurationRecords.h"
#include "owning_ptr.h"

class KxDASLDAPForest;

// The directory agent's road to one LDAP directory server: an update job
// builds one per server, binds it once with retries (member Connect) and
// runs its searches through it; the static operations build, bind, use and
// delete a query of their own per call. No lock of its own: one job thread
// (and the nested-group task it hands the wrapper to) uses it.
class KxDASLDAPWrapper {
 public:
  typedef kstr::AuthHelper::Query Query;
  typedef kstr::owning_ptr<Query> QueryPtr;
  typedef std::vector<std::string> Utf8StringVector_t;

  enum SearchResult_t { Success = 0, Error = 1, NotConnected = 2 };
  static const int SameContext = 65535;

  static const std::string cstrTestContextFilter;
  static const std::string cstrObjectClassFilter;
  static const std::string cstrPartitionsContext;
  static const std::string cstrNetBiosNameFilter;

  // Builds the (unbound) query for the server. `referrals`: follow LDAP
  // referrals.
  KxDASLDAPWrapper(KxDASLDAPForest& forest, KxLdapConfig& ldapConfig, KxLdapServerConfig& config, bool referrals);
  virtual ~KxDASLDAPWrapper();
  KxDASLDAPWrapper(const KxDASLDAPWrapper&) = delete;
  KxDASLDAPWrapper& operator=(const KxDASLDAPWrapper&) = delete;

  static QueryPtr GetQuery(const std::string& host, unsigned short port, const std::string& user,
                           const std::string& password, const std::string& context, const std::string& idAttr,
                           const std::string& userFilter, const std::string& memberAttr, bool useSSL, bool referrals);
  // A query with an empty source, for the DN utilities; never bound.
  static QueryPtr GetQuery();

  // One bind attempt.
  static DASTestStatus Connect(QueryPtr& query);
  // Up to `retries` attempts, `delayMs` apart (also after the last); a
  // posted stop event ends the wait and the series at once.
  static DASTestStatus Connect(QueryPtr& query, const std::string& serverName, unsigned delayMs, unsigned short retries,
                               KxAutoEvent* stopEvent);
  // Binds the wrapper's query; `timeoutSeconds` limits every later search.
  DASTestStatus Connect(const std::string& serverName, unsigned delayMs, unsigned short retries, int timeoutSeconds,
                        KxAutoEvent* stopEvent);
  // The connection test: one bind and a one-level search of the context.
  static DASTestStatus Connect(const std::string& host, unsigned short port, const std::string& user,
                               const std::string& password, const std::string& context, bool useSSL, bool referrals);

  // Member searches of the bound query; results stream to `callback`.
  SearchResult_t GetRecords(const std::string& domain, DASScopeType scope, const StringSet_t& includeAttributes,
                            const std::string* filter, StringList_t& records, kstr::AuthHelper::QueryCallback* callback,
                            const char* recordType);
  SearchResult_t GetUsers(const std::string& domain, DASScopeType scope, const StringSet_t& includeAttributes,
                          const std::string* filter, StringList_t& users, kstr::AuthHelper::QueryCallback* callback);
  SearchResult_t GetGroups(const std::string& domain, DASScopeType scope, const StringSet_t& includeAttributes,
                           const std::string* filter, StringList_t& groups, kstr::AuthHelper::QueryCallback* callback);

  // One-shot browse search of DNs below a context.
  static DASTestStatus GetRecords(const std::string& host, unsigned short port, const std::string& user,
                                  const std::string& password, const std::string& context, const std::string& filter,
                                  bool useSSL, bool referrals, bool subtree, int timeoutSeconds, int sizeLimit,
                                  StringList_t& records);
  static DASTestStatus GetDomains(const std::string& host, unsigned short port, const std::string& user,
                                  const std::string& password, const std::string& context, const std::string& filter,
                                  bool useSSL, bool referrals, StringList_t& result);
  // The domain DN to NetBIOS name pairs of an Active Directory forest.
  static DASTestStatus GetNetBiosNames(KxDASLDAPForest& forest, KxLdapConfig& ldapConfig, KxLdapServerConfig& config,
                                       unsigned short port, KxStringMapResource* names);

  static void DNExplode(const std::string& dn, Utf8StringVector_t& parts);
  static void DNNormalize(const std::string& dn, std::string& result);
  static void NormalizeContext(std::string& context, const KxLdapServerConfig& config);
  static void NormalizeSunContext(std::string& context, const KxLdapServerConfig& config);
  static void ExtractRoot(const std::string& dn, std::string& root);
  // 0: unrelated; SameContext; n > 0: child n levels below root; n < 0:
  // root n levels below child.
  static int CheckDependency(const std::string& root, const std::string& child);

  Query::QueryLevel DASScopeToQueryLevel(DASScopeType type) const;

  const std::string& Context() const { return m_strContext; }
  unsigned TimeoutSeconds() const { return m_lTimeout; }

 private:
  unsigned m_lTimeout = 3600;
  const KxLdapServerConfig& m_rServerConfig;
  const KxLdapConfig& m_rLdapConfig;
  const KxDASLDAPForest& m_rDASConfig;
  QueryPtr m_pQuery;
  std::string m_strContext;
};

#endif
