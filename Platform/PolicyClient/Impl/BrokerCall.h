#ifndef KSTR_POLICYBROKER_BROKERCALL_H
#define KSTR_POLICYBROKER_BROKERCALL_H

#include <utility>

namespace kstr {
namespace PolicyBroker {

// Turns the exception in flight from a datastore call into the client's
// family by the failure's type alone: BadToken and InternalError (start
// again) and DBException into OutOfSyncException ServerProblem, NoDatabase
// and DatabaseCorruption into ServerUnstable, InvalidMethod and AccessDenied
// into InvalidOperation, CommException (no broker, lost connection, untrusted
// peer) into CommProblem. Client exceptions pass unchanged. Call only in a
// catch.
[[noreturn]] void RethrowAsClientError();

// Runs f; failures leave as client exceptions.
template <class F>
auto BrokerCall(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    RethrowAsClientError();
  }
}

}  // namespace PolicyBroker
}  // namespace kstr

#endif
