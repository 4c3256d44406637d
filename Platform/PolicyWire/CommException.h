#ifndef KSTR_POLICYDB_COMMEXCEPTION_H
#define KSTR_POLICYDB_COMMEXCEPTION_H

#include <string>

#include "BasicException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// The broker could not be reached or its answer did not arrive: no
// connection, a refused or lost one, a failed or untrusted TLS handshake.
class CommException : public BasicException {
 public:
  explicit CommException(std::string message) : m_message(std::move(message)) {}
  owning_ptr<BasicException> Clone() const override { return owning_ptr<BasicException>(new CommException(*this)); }

 protected:
  std::string DoGetDescription() const override { return "CommException: " + m_message; }

 private:
  std::string m_message;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
