#ifndef KSTR_POLICYDB_SERVEREXCEPTION_H
#define KSTR_POLICYDB_SERVEREXCEPTION_H

#include <string>

#include "BasicException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A refusal or failure of a datastore operation. The type crosses the wire,
// and so does the reason where there is one; the message stays with the
// side that raised it.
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
  // `reason`: what the peer is told besides the type, for a failure its
  // operator can act on without the raising side's log (a store with no
  // space left, or one that cannot be written, and where); a short text.
  ServerException(Type type, std::string message, std::string reason);
  Type GetType() const { return m_type; }
  // Empty for most failures.
  const std::string& GetReason() const { return m_reason; }
  owning_ptr<BasicException> Clone() const override;

 protected:
  std::string DoGetDescription() const override;

 private:
  Type m_type;
  std::string m_message;
  std::string m_reason;
};

// The message of a ServerException raised for a view that no longer exists.
extern const char* const kViewGoneMessage;

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
