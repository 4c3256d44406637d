#ifndef RULEDESK_DATABRIDGEEXCEPTIONS_H
#define RULEDESK_DATABRIDGEEXCEPTIONS_H

#include <string>

#include "ApiDefinitions.h"

// The data bridge's errors, each with its fixed HTTP status.
namespace DataBridgeExceptions {

#define RULEDESK_BRIDGE_EXCEPTION(Name, Code)                                                \
  class Name : public ApiDefinitions::ApiException {                                          \
   public:                                                                                    \
    explicit Name(const char* message) : ApiDefinitions::ApiException(message, Code) {}       \
    explicit Name(const std::string& message) : ApiDefinitions::ApiException(message, Code) {} \
  };

// Another transaction holds the broker.
RULEDESK_BRIDGE_EXCEPTION(LockedTransaction, ApiDefinitions::ApiException::CONFLICT)
// The broker did not release a transaction id.
RULEDESK_BRIDGE_EXCEPTION(TransactionError, ApiDefinitions::ApiException::INTERNAL_SERVER_ERROR)
// No connection to the policy broker.
RULEDESK_BRIDGE_EXCEPTION(ConnectionError, ApiDefinitions::ApiException::INTERNAL_SERVER_ERROR)
// Broker data could not be read or is not as required.
RULEDESK_BRIDGE_EXCEPTION(DataFetchError, ApiDefinitions::ApiException::INTERNAL_SERVER_ERROR)
// A category id that does not exist.
RULEDESK_BRIDGE_EXCEPTION(InvalidInput, ApiDefinitions::ApiException::BAD_REQUEST)

#undef RULEDESK_BRIDGE_EXCEPTION

// The broker's data refuses a command itself (a name taken, a category or
// parent missing, an invalid name): trying the commit again changes nothing.
class RequestRefused : public DataFetchError {
 public:
  using DataFetchError::DataFetchError;
};

// A commit stopped before its check-in because the service is stopping:
// the broker has none of it, the journal keeps it for the next start.
class Interrupted : public ApiDefinitions::ApiException {
 public:
  explicit Interrupted(const std::string& message)
      : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::INTERNAL_SERVER_ERROR) {}
};

}  // namespace DataBridgeExceptions

#endif
