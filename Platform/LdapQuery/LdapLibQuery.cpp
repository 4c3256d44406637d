// The query over OpenLDAP's libldap.

#define LDAP_DEPRECATED 0
#include <lber.h>
#include <ldap.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Query.h"
#include "SecureEraseMemory.h"

namespace kstr {
namespace AuthHelper {

namespace {

// Entries per page of a paged search.
constexpr int kPageSize = 500;
// A server that does not accept the connection fails the bind after this.
constexpr int kNetworkTimeoutSeconds = 10;

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
typedef std::unique_ptr<LDAPMessage, MessageFree> MessagePtr;

struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
typedef std::unique_ptr<char, MemFree> LdapString;

// libldap's own codes for a lost or refused connection are negative; 81 is the number Throw
// reports for the same condition. Search uses this test too, to drop the bound state.
bool IsDown(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == 81; }

// Sorts a result code into an exception type and never returns. The order matters: the connection
// codes and LDAP_FILTER_ERROR are negative in OpenLDAP, so both are tested before the rc < 0 case,
// which would make them UnknownError. A wrong password (49) becomes AuthFailed, a missing base
// (32) DirectoryError, and a positive code with no case of its own stays ServerError.
[[noreturn]] void Throw(int rc, const std::string& what) {
  if (IsDown(rc)) throw QueryException(QueryException::ServerIsDown, 81, what + ": " + ldap_err2string(rc));
  QueryException::Type type = QueryException::ServerError;
  if (rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH) {
    type = QueryException::AuthFailed;
  } else if (LDAP_NAME_ERROR(rc) || rc == LDAP_REFERRAL || rc == LDAP_INSUFFICIENT_ACCESS || rc == LDAP_FILTER_ERROR) {
    type = QueryException::DirectoryError;
  } else if (rc < 0) {
    type = QueryException::UnknownError;
  }
  throw QueryException(type, rc, what + ": " + ldap_err2string(rc));
}

bool EqualNoCase(const char* a, const std::string& b) { return ::strcasecmp(a, b.c_str()) == 0; }

// Holds one libldap handle, in one of three states: none, bound, or left over after a search found
// the server gone (m_ld set, m_bConnected false). Connect leads to the bound state from either of
// the others, and the public searches run through Search, which requires it.
class LdapLibQuery : public Query {
 public:
  explicit LdapLibQuery(const LDAPSourceInfo& source) : m_source(source.Clone()) {}
  ~LdapLibQuery() override { Release(); }

  bool Connect() override {
    if (m_bConnected) return true;
    // A handle left by a lost connection is unbound first; ldap_initialize would otherwise
    // overwrite the pointer and leak it.
    Release();
    int rc = ldap_initialize(&m_ld, m_source->m_Con.m_Url.c_str());
    if (rc != LDAP_SUCCESS) Throw(rc, "ldap_initialize");
    int version = LDAP_VERSION3;
    ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (m_source->m_Features & LDAPSourceInfo::DisableReferrals)
      ldap_set_option(m_ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval network{kNetworkTimeoutSeconds, 0};
    ldap_set_option(m_ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    if (m_source->m_Con.m_UseSSL) {
      // Certificate and host name are checked against libldap's configured
      // trust (ldap.conf, LDAPTLS_*); a handle starts without the global
      // file names, so they are copied before its own context is made.
      for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
        char* value = nullptr;
        if (ldap_get_option(nullptr, option, &value) == LDAP_OPT_SUCCESS && value) {
          ldap_set_option(m_ld, option, value);
        }
        ldap_memfree(value);
      }
      int demand = LDAP_OPT_X_TLS_DEMAND;
      ldap_set_option(m_ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
      // Zero asks for a client context. NEWCTX comes last because the context is built from the
      // TLS options set before it.
      int isServer = 0;
      ldap_set_option(m_ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
    }
    const Credentials& cred = m_source->m_Con.m_AdminCred;
    // The password is unmasked byte by byte into a scratch buffer. The extra byte keeps data()
    // usable for an empty password and is not counted in the bind: 6 characters make a 7-byte
    // buffer and a bv_len of 6.
    std::vector<char> secret(cred.m_Password.size() + 1, '\0');
    const kstr::Password::Xor& unmask = cred.m_Password.GetXor();
    for (std::size_t i = 0; i < cred.m_Password.size(); ++i) secret[i] = unmask.Stamp(cred.m_Password[i], i);
    berval bv{static_cast<ber_len_t>(cred.m_Password.size()), secret.data()};
    rc = ldap_sasl_bind_s(m_ld, cred.m_UserName.c_str(), LDAP_SASL_SIMPLE, &bv, nullptr, nullptr, nullptr);
    // Erased before the result is looked at, so that the throwing path leaves no plain copy in
    // this buffer either.
    kstr::SecureEraseMemory(secret.data(), secret.size());
    if (rc != LDAP_SUCCESS) {
      Release();
      Throw(rc, "bind to " + m_source->m_Con.m_Url);
    }
    m_bConnected = true;
    return true;
  }

  void Disconnect() override { Release(); }

  // An empty attribute list makes Search request no attributes, which leaves two items per entry:
  // the dn name and the DN.
  long GetDNRecords(const std::string& context, const std::string& filter, stringlist_t& result,
                    QueryCallback* callback) override {
    return Search(context, {}, filter, 0, 0, true, result, callback);
  }

  long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                stringlist_t& records, QueryCallback* callback) override {
    return Search(context, attributes, filter, 0, 0, true, records, callback);
  }

  long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                long timeLimitSeconds, stringlist_t& records, QueryCallback* callback) override {
    return Search(context, attributes, filter, timeLimitSeconds, 0, true, records, callback);
  }

  long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                long timeLimitSeconds, long sizeLimit, stringlist_t& records) override {
    return Search(context, attributes, filter, timeLimitSeconds, sizeLimit, false, records, nullptr);
  }

  long DoSearchSimple(const std::string& base, const Utf8StringVector_t& attributes, const std::string& filter,
                      stringlist_t& records) override {
    return Search(base, attributes, filter, 0, 0, false, records, nullptr);
  }

  void NormalizeContext(const std::string& dn, std::string& normalized) override {
    normalized.clear();
    char* out = nullptr;
    if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAP, &out, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && out) {
      normalized = out;
    }
    ldap_memfree(out);
  }

  void ExplodeContext(const std::string& dn, Utf8StringVector_t& parts) override {
    parts.clear();
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS) return;
    // The array of RDNs ends with a null, and is itself null for an empty DN.
    for (int i = 0; parsed && parsed[i]; ++i) {
      char* text = nullptr;
      if (ldap_rdn2str(parsed[i], &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) == LDAP_SUCCESS && text) {
        parts.emplace_back(text);
      }
      ldap_memfree(text);
    }
    ldap_dnfree(parsed);
  }

 private:
  // Unbinding also frees the handle, so the pointer is cleared at once; this lets Connect,
  // Disconnect and the destructor call it in any state.
  void Release() {
    if (m_ld) ldap_unbind_ext_s(m_ld, nullptr, nullptr);
    m_ld = nullptr;
    m_bConnected = false;
  }

  int Scope() const {
    switch (m_eLevel) {
      case eBase:
        return LDAP_SCOPE_BASE;
      case eOneLevel:
        return LDAP_SCOPE_ONELEVEL;
      default:
        return LDAP_SCOPE_SUBTREE;
    }
  }

  // Appends the items of every entry of `result`; returns their number.
  long AppendEntries(LDAPMessage* result, const Utf8StringVector_t& attributes, stringlist_t& records) {
    std::string dnName = "dn";
    for (const std::string& a : attributes) {
      if (EqualNoCase(a.c_str(), "dn")) dnName = a;
    }
    long count = 0;
    for (LDAPMessage* e = ldap_first_entry(m_ld, result); e; e = ldap_next_entry(m_ld, e)) {
      ++count;
      LdapString dn(ldap_get_dn(m_ld, e));
      records.push_back(MarkAttribute(dnName));
      const std::string dnText = dn ? dn.get() : "";
      records.push_back(MarkUnicode(dnText, !IsSafeString(dnText)));
      for (const std::string& wanted : attributes) {
        if (EqualNoCase(wanted.c_str(), "dn")) continue;
        berval** values = ldap_get_values_len(m_ld, e, wanted.c_str());
        // An attribute the entry lacks adds no items at all, not even its name.
        if (!values) continue;
        records.push_back(MarkAttribute(wanted));
        for (int i = 0; values[i]; ++i) {
          // Built from the length, as a binary value such as a GUID may hold NUL bytes.
          std::string value(values[i]->bv_val, values[i]->bv_len);
          const bool unsafe = !IsSafeString(value);
          records.push_back(MarkUnicode(value, unsafe));
        }
        ldap_value_free_len(values);
      }
    }
    return count;
  }

  long Search(const std::string& base, const Utf8StringVector_t& attributes, const std::string& filter, long timeLimit,
              long sizeLimit, bool paged, stringlist_t& records, QueryCallback* callback) {
    // Reported as a lost server (81). Both are tested because SetConnected can raise the flag
    // without there being a handle.
    if (!m_ld || !m_bConnected) Throw(LDAP_SERVER_DOWN, "search without a bind");
    std::vector<char*> attrs;
    // "1.1" is LDAP's way to ask for no attributes; an empty list would bring all user attributes.
    // The array is writable only because libldap takes char* entries.
    static char noAttributes[] = "1.1";
    for (const std::string& a : attributes) {
      if (!EqualNoCase(a.c_str(), "dn")) attrs.push_back(const_cast<char*>(a.c_str()));
    }
    if (attrs.empty()) attrs.push_back(noAttributes);
    attrs.push_back(nullptr);
    timeval limit{timeLimit, 0};
    berval cookie{0, nullptr};
    std::unique_ptr<berval, void (*)(berval*)> cookieHolder(nullptr, [](berval* b) { ber_bvfree(b); });
    long total = 0;
    // One round per page; an unpaged search leaves after the first. If the server honours the page
    // size, 1200 matches come as 500, 500 and 200 entries, with a Notify for each.
    for (;;) {
      LDAPControl* page = nullptr;
      LDAPControl* controls[2] = {nullptr, nullptr};
      if (paged) {
        // The first request carries an empty cookie, later ones the cookie of the previous reply.
        // The control is not critical (0), so a server without paging may ignore it; no paging
        // reply then comes back and the loop ends.
        int rc = ldap_create_page_control(m_ld, kPageSize, cookieHolder ? cookieHolder.get() : &cookie, 0, &page);
        if (rc != LDAP_SUCCESS) Throw(rc, "paged results control");
        controls[0] = page;
      }
      LDAPMessage* raw = nullptr;
      int rc = ldap_search_ext_s(m_ld, base.c_str(), Scope(), filter.empty() ? nullptr : filter.c_str(), attrs.data(),
                                 0, paged ? controls : nullptr, nullptr, timeLimit > 0 ? &limit : nullptr,
                                 static_cast<int>(sizeLimit), &raw);
      if (page) ldap_control_free(page);
      // Takes over the message before rc is tested, because a failed search can still return one.
      MessagePtr result(raw);
      if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        // Without this the next Connect would return early and keep using the dead handle.
        if (IsDown(rc)) m_bConnected = false;
        Throw(rc, "search of [" + base + "]");
      }
      total += AppendEntries(result.get(), attributes, records);
      if (callback) callback->Notify(records);
      if (!paged || rc == LDAP_SIZELIMIT_EXCEEDED || !result) break;
      // The server's cookie for the next page; empty at the end.
      LDAPControl** returned = nullptr;
      int err = LDAP_SUCCESS;
      // The last argument, 0, leaves the message to MessagePtr; with 1 it would be freed twice.
      if (ldap_parse_result(m_ld, result.get(), &err, nullptr, nullptr, nullptr, &returned, 0) != LDAP_SUCCESS) {
        break;
      }
      LDAPControl* response = returned ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr) : nullptr;
      berval* next = nullptr;
      bool more = false;
      if (response) {
        ber_int_t estimate = 0;
        // Allocated with liblber because ber_bvfree in cookieHolder frees both the struct and the
        // cookie bytes the parser puts in it.
        next = static_cast<berval*>(ber_memcalloc(1, sizeof(berval)));
        if (next && ldap_parse_pageresponse_control(m_ld, response, &estimate, next) == LDAP_SUCCESS) {
          more = next->bv_len > 0;
        }
      }
      ldap_controls_free(returned);
      cookieHolder.reset(next);
      if (!more) break;
    }
    return total;
  }

  std::unique_ptr<LDAPSourceInfo> m_source;
  LDAP* m_ld = nullptr;
};

}  // namespace

owning_ptr<Query> CreateLdapLibQuery(const LDAPSourceInfo& source) {
  return owning_ptr<Query>(new LdapLibQuery(source));
}

}  // namespace AuthHelper
}  // namespace kstr
