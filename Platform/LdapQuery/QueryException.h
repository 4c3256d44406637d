#ifndef KSTR_AUTHHELPER_QUERYEXCEPTION_H
#define KSTR_AUTHHELPER_QUERYEXCEPTION_H

#include <stdexcept>
#include <string>

namespace kstr {
namespace AuthHelper {

// Thrown by every failing query operation. The code is the LDAP result code;
// a server that is down or unreachable reports 81.
class QueryException : public std::runtime_error {
 public:
  enum Type {
    UnknownError = 0,
    DirectoryError = 1,
    MultipleUsersFound = 2,
    ServerError = 3,
    AuthFailed = 4,
    ServerIsDown = 5
  };

  QueryException(Type type, int code, const std::string& what) : std::runtime_error(what), m_type(type), m_code(code) {}

  Type DoGetType() const { return m_type; }
  int DoGetCode() const { return m_code; }

 private:
  Type m_type;
  int m_code;
};

}  // namespace AuthHelper
}  // namespace kstr

#endif
