// The scheduler's remote directory requests: Test, Query and Find.

#include "KxDASConfig.h"
#include "KxDASIniParams.h"
#include "KxDASLDAPWrapper.h"
#include "KxDASScheduler.h"
#include "KxLdapConfig.h"

// Works in one pass over the input, so the backslash an escape adds is not escaped again: "a*(b"
// becomes "a\2a\28b". The range loop follows the string's length, so an embedded NUL is reached
// and escaped as well.
std::string KxDASScheduler::EscapeFilterValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

// An empty server name walks the configured servers in map order and stops at the first that does
// not succeed, so the status is that of the last server tried. A given name tests that one entry.
KxErrorCode KxDASScheduler::DoTest(const std::string& server, unsigned short port, const std::string& user,
                                   const std::string& password, const std::string& context, DASTestStatus& status) {
  const KxLdapConfig ldap(m_tDASConfig.getLdapConfig());
  // Held as a local object because begin, find and end must all refer to the same map for the
  // iterator comparisons below.
  const KxLdapConfig::serverMap_t servers = ldap.getServerMap();
  auto it = server.empty() ? servers.begin() : servers.find(server);
  if (!server.empty() && it == servers.end()) {
    // A remote caller cannot set the status beforehand: no test is a failure.
    status = DAS_ERROR;
    return 0;
  }
  const bool referrals = m_tDASConfig.GetIniParams().IsLDAPReferralsEnabled();
  for (; it != servers.end(); ++it) {
    // Fresh copies in each round, so values filled in from one server's entry never carry over to
    // the next.
    std::string u = user.empty() ? it->second.m_adminUsername : user;
    std::string p = password.empty() ? it->second.m_adminPassword : password;
    std::string c = context;
    if (c.empty()) KxDASLDAPWrapper::NormalizeContext(c, it->second);
    // Port 0 means the entry's own port; a nonzero port replaces it for every server the loop
    // visits.
    status = KxDASLDAPWrapper::Connect(it->first, port ? port : it->second.m_serverPort, u, p, c, ldap.getUseSSL(),
                                       referrals);
    if (!server.empty() || status != TEST_SUCCESS) break;
  }
  return 0;
}

// Fills only the arguments that arrive empty; for a server name not in the map they stay as given.
// The port is passed by value and only takes part in the shortcut below, which skips the map
// lookup when nothing is left to fill.
void KxDASScheduler::GetCredentials(const KxLdapConfig& config, const std::string& server, std::string& user,
                                    std::string& password, std::string& context, unsigned short port) {
  if (port != 0 && !user.empty() && !password.empty() && !context.empty()) return;
  const KxLdapConfig::serverMap_t servers = config.getServerMap();
  auto it = servers.find(server);
  if (it == servers.end()) return;
  if (user.empty()) user = it->second.m_adminUsername;
  if (password.empty()) password = it->second.m_adminPassword;
  if (context.empty()) KxDASLDAPWrapper::NormalizeContext(context, it->second);
}

// Replaces the keyword in place. Any other text passes through unchanged, and the else-if chain
// keeps a configured filter from being read as a keyword in turn.
void KxDASScheduler::GetFilter(const KxLdapConfig& config, std::string& filter) {
  if (filter.empty() || filter == "domain")
    filter = config.getDomainFilter();
  else if (filter == "user")
    filter = config.getUserFilter();
  else if (filter == "group")
    filter = config.getGroupFilter();
}

// The name is escaped here, while the filter is inserted as it stands and so must already be valid
// LDAP filter text. For a search type other than the three handled, the output is left untouched.
void KxDASScheduler::AdjustFilter(const KxLdapConfig& config, DASSearchType searchType, const std::string& name,
                                  const std::string& filter, std::string& filterOut) const {
  std::string attribute;
  if (searchType == DAS_FIND_OU) {
    attribute = "ou";
  } else if (searchType == DAS_FIND_GROUP) {
    attribute = config.getGroupAttr();
  } else if (searchType == DAS_FIND_USER) {
    // The logon attribute from the ini parameters takes precedence; the LDAP configuration's user
    // ID attribute is the fallback.
    attribute = m_tDASConfig.GetIniParams().GetLogonUserIdAttr();
    if (attribute.empty()) attribute = config.getUserIDAttr();
  } else {
    return;
  }
  // Carries the closing parenthesis, so both attributes of a user search can share it. With name
  // "ann", filter "(objectClass=user)" and attributes cn and uid, the result is
  // "(&(objectClass=user)(|(cn=*ann*)(uid=*ann*)))". An empty name gives "=*)", which matches any
  // entry that has the attribute.
  const std::string match = "=*" + (name.empty() ? std::string() : EscapeFilterValue(name) + "*") + ")";
  const std::string term = "(" + attribute + match;
  const std::string x = searchType == DAS_FIND_USER ? "(|(" + config.getUserDNAttr() + match + term + ")" : term;
  filterOut = "(&" + filter + x + ")";
}

KxErrorCode KxDASScheduler::DoQuery(const std::string& server, unsigned short port, const std::string& user,
                                    const std::string& password, const std::string& context,
                                    const std::string& filter, DASTestStatus& status, StringList_t& result) {
  const KxLdapConfig ldap(m_tDASConfig.getLdapConfig());
  // Copies, because the two helpers below change their arguments in place.
  std::string f = filter, u = user, p = password, c = context;
  GetFilter(ldap, f);
  GetCredentials(ldap, server, u, p, c, port);
  status = m_browseCache.Query(server, port, u, p, c, f, ldap.getUseSSL(),
                               m_tDASConfig.GetIniParams().IsLDAPReferralsEnabled(), false, result);
  return 0;
}

KxErrorCode KxDASScheduler::DoFind(const std::string& server, unsigned short port, const std::string& user,
                                   const std::string& password, const std::string& context, const std::string& filter,
                                   const std::string& name, DASSearchType searchType, DASTestStatus& status,
                                   StringList_t& result) {
  const KxLdapConfig ldap(m_tDASConfig.getLdapConfig());
  std::string u = user, p = password, c = context;
  GetCredentials(ldap, server, u, p, c, port);
  std::string search;
  if (searchType == DAS_FIND_OU || searchType == DAS_FIND_GROUP || searchType == DAS_FIND_USER) {
    std::string f = filter;
    // An empty filter takes the keyword of its search type. For an OU search it stays empty, which
    // GetFilter turns into the domain filter.
    if (f.empty() && searchType != DAS_FIND_OU) f = searchType == DAS_FIND_GROUP ? "group" : "user";
    GetFilter(ldap, f);
    AdjustFilter(ldap, searchType, name, f, search);
  } else if (searchType == DAS_FIND_ALL) {
    std::string parts[3];
    // Parallel to the keywords below: index i pairs a search type with the configured filter it is
    // combined with.
    const DASSearchType types[3] = {DAS_FIND_OU, DAS_FIND_GROUP, DAS_FIND_USER};
    const char* keywords[3] = {"domain", "group", "user"};
    // The three complete filters become alternatives of one OR, "(|(&...)(&...)(&...))", so a
    // single query covers OUs, groups and users.
    search = "(|";
    for (int i = 0; i < 3; ++i) {
      std::string f = keywords[i];
      GetFilter(ldap, f);
      AdjustFilter(ldap, types[i], name, f, parts[i]);
      search += parts[i];
    }
    search += ")";
  } else {
    // An unknown search type ends here without a directory query, and the result list is not
    // touched.
    status = DAS_ERROR;
    return 0;
  }
  status = m_browseCache.Query(server, port, u, p, c, search, ldap.getUseSSL(),
                               m_tDASConfig.GetIniParams().IsLDAPReferralsEnabled(), true, result);
  return 0;
}
