#ifndef KSTR_AUTHHELPER_QUERY_H
#define KSTR_AUTHHELPER_QUERY_H

#include <functional>
#include <string>
#include <vector>

#include "LDAPSourceInfo.h"
#include "QueryCallback.h"
#include "QueryException.h"
#include "owning_ptr.h"

namespace kstr {
namespace AuthHelper {

typedef std::vector<std::string> Utf8StringVector_t;

// One connection to one directory source, not shared between threads.
//
// Results are flat item lists: per entry an attribute item "dn" with the
// entry's DN, then for every requested attribute the entry has (in the order
// requested, under the name as requested) an attribute item followed by one
// value item per value. Each item starts with a 3-byte marker. A value that
// is not an LDIF safe string (NUL, LF, CR or a byte above 0x7F anywhere, or a
// leading space, ':' or '<'), binary values included, carries the Unicode
// marker.
//
// Every failing operation throws QueryException: AuthFailed (49 or 48) for
// rejected credentials, ServerIsDown with code 81 for a server that is down
// or unreachable, DirectoryError or ServerError with the server's result code
// otherwise. A search that reaches its size limit returns the entries it
// received.
class Query {
 public:
  enum QueryLevel { eBase = 0, eOneLevel = 1, eSubtree = 2 };

  // Makes the query for a source; tests replace it (SetFactory).
  typedef std::function<owning_ptr<Query>(const LDAPSourceInfo&)> Factory;

  virtual ~Query() = default;

  // Binds with the source's credentials; true once bound.
  virtual bool Connect() = 0;
  // Unbinds; harmless when not bound.
  virtual void Disconnect() = 0;
  // The DNs under `context` that match `filter` (dn items only).
  virtual long GetDNRecords(const std::string& context, const std::string& filter, stringlist_t& result,
                            QueryCallback* callback) = 0;
  // Searches at m_eLevel; each page of results is appended to `records` and,
  // with a callback, handed to its Notify. Returns the number of entries.
  virtual long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                        stringlist_t& records, QueryCallback* callback) = 0;
  virtual long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                        long timeLimitSeconds, stringlist_t& records, QueryCallback* callback) = 0;
  virtual long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                        long timeLimitSeconds, long sizeLimit, stringlist_t& records) = 0;
  // One unpaged search at m_eLevel without limits.
  virtual long DoSearchSimple(const std::string& base, const Utf8StringVector_t& attributes, const std::string& filter,
                              stringlist_t& records) = 0;
  // The DN in normal form; empty when it does not parse.
  virtual void NormalizeContext(const std::string& dn, std::string& normalized) = 0;
  // The DN's components left to right, each "type=value" as written; none
  // when it does not parse.
  virtual void ExplodeContext(const std::string& dn, Utf8StringVector_t& parts) = 0;

  bool IsConnected() const { return m_bConnected; }
  void SetConnected(bool connected) { m_bConnected = connected; }
  void SetQueryLevel(QueryLevel level) { m_eLevel = level; }
  QueryLevel GetQueryLevel() const { return m_eLevel; }

  // A new, unbound query for the source, owned by the caller.
  static owning_ptr<Query> Create(const LDAPSourceInfo& source);
  // The libldap query whatever the factory (fakes use its DN parser).
  static owning_ptr<Query> CreateLibraryQuery(const LDAPSourceInfo& source);
  // Replaces the maker of Create; an empty function restores libldap.
  static void SetFactory(Factory factory);

  static bool IsAttribute(const std::string& item);
  // The name or the value without its marker.
  static std::string GetValue(const std::string& item);
  static bool IsValueUnicode(const std::string& item);
  // `text` as a value item, with the Unicode marker when `unicode`.
  static std::string MarkUnicode(const std::string& text, bool unicode);
  // `name` as an attribute item.
  static std::string MarkAttribute(const std::string& name);
  // Whether `value` is an LDIF safe string (it needs no Unicode marker).
  static bool IsSafeString(const std::string& value);

  static const std::string c_strAttribute;
  static const std::string c_strValue;
  static const std::string c_strUnicodeValue;

  bool m_bConnected = false;
  QueryLevel m_eLevel = eSubtree;
};

}  // namespace AuthHelper
}  // namespace kstr

#endif
