#include "BrokerCall.h"

#include <exception>
#include <string>

#include "CommException.h"
#include "DBException.h"
#include "PolicyExceptions.h"
#include "ServerException.h"

namespace kstr {
namespace PolicyBroker {

void RethrowAsClientError() {
  using PolicyDB::ServerException;
  try {
    throw;
  } catch (const OutOfSyncException&) {
    throw;
  } catch (const InvalidOperation&) {
    throw;
  } catch (const IllegalOperation&) {
    throw;
  } catch (const ServerException& e) {
    // A fault carries only its type: the table is by type alone, the same
    // for a store in process and one over the network.
    const std::string msg = e.GetMessage();
    switch (e.GetType()) {
      case ServerException::BadToken:
      case ServerException::InternalError:
        throw OutOfSyncException(OutOfSyncException::ServerProblem, msg);
      case ServerException::NoDatabase:
      case ServerException::DatabaseCorruption:
        throw OutOfSyncException(OutOfSyncException::ServerUnstable, msg);
      default:  // InvalidMethod, AccessDenied
        throw InvalidOperation(msg);
    }
  } catch (const PolicyDB::CommException& e) {
    throw OutOfSyncException(OutOfSyncException::CommProblem, e.GetMessage());
  } catch (const PolicyDB::DBException& e) {
    throw OutOfSyncException(OutOfSyncException::ServerProblem, e.GetMessage());
  }
}

}  // namespace PolicyBroker
}  // namespace kstr
