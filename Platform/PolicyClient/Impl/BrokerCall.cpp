#include "BrokerCall.h"

#include <exception>
#include <string>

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
    std::string msg = e.GetMessage();
    if (msg.find(PolicyDB::kViewGoneMessage) != std::string::npos) {
      throw OutOfSyncException(OutOfSyncException::ServerProblem, msg);
    }
    switch (e.GetType()) {
      case ServerException::BadToken:
        throw OutOfSyncException(OutOfSyncException::ServerProblem, msg);
      case ServerException::NoDatabase:
      case ServerException::DatabaseCorruption:
        throw OutOfSyncException(OutOfSyncException::ServerUnstable, msg);
      default:
        throw InvalidOperation(msg);
    }
  } catch (const PolicyDB::DBException& e) {
    throw OutOfSyncException(OutOfSyncException::ServerProblem, e.GetMessage());
  }
}

}  // namespace PolicyBroker
}  // namespace kstr
