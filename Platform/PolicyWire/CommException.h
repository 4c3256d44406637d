#ifndef KSTR_POLICYDB_COMMEXCEPTION_H
#define KSTR_POLICYDB_COMMEXCEPTION_H

#include <cstring>
#include <exception>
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

// What a call ended by its own client's stop fails with
// (RemoteDatastore::Interrupt): no failure of the broker's.
inline constexpr char kClientStopsText[] = "the call to the policy broker was interrupted: its client stops";

// Whether `e` is, or describes, the failure of a call its client's stop
// ended: a client tells it as its stop, not as the broker's outage.
inline bool EndedByItsClientsStop(const std::exception& e) {
  return std::strstr(e.what(), kClientStopsText) != nullptr;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
