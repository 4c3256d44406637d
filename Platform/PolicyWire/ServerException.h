#ifndef KSTR_POLICYDB_SERVEREXCEPTION_H
#define KSTR_POLICYDB_SERVEREXCEPTION_H

#include <string>

#include "BasicException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A refusal or failure of a datastore operation. Only the type crosses the
// wire; the message stays with the side that raised it.
class ServerException : public BasicException {
 public:
  enum Type {
    DatabaseCorruption = 1,
    InternalError = 2,
    NoDatabase = 3,
    InvalidMethod = 4,
    BadToken = 5,
    AccessDenied = 6,
  };

  ServerException(Type type, std::string message);
  Type GetType() const { return m_type; }
  owning_ptr<BasicException> Clone() const override;

 protected:
  std::string DoGetDescription() const override;

 private:
  Type m_type;
  std::string m_message;
};

// The message of a ServerException raised for a view that no longer exists.
extern const char* const kViewGoneMessage;

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
