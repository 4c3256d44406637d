#ifndef KSTR_POLICYDB_DBEXCEPTION_H
#define KSTR_POLICYDB_DBEXCEPTION_H

#include <string>

#include "BasicException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A failure below the datastore's semantics: a malformed payload, a failing
// SQL call. The broker answers it as a server error.
class DBException : public BasicException {
 public:
  explicit DBException(std::string message) : m_message(std::move(message)) {}
  owning_ptr<BasicException> Clone() const override {
    return owning_ptr<BasicException>(new DBException(*this));
  }

 protected:
  std::string DoGetDescription() const override { return "DBException: " + m_message; }

 private:
  std::string m_message;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
