#ifndef RULEDESK_DATABRIDGEEXCEPTIONS_H
#define RULEDESK_DATABRIDGEEXCEPTIONS_H

#include <string>
#include <utility>

#include "ApiDefinitions.h"

// The data bridge's errors, each with its fixed HTTP status.
namespace DataBridgeExceptions {

#define RULEDESK_BRIDGE_EXCEPTION(Name, Code)                                                \
  class Name : public ApiDefinitions::ApiException {                                          \
   public:                                                                                    \
    explicit Name(const char* message) : ApiDefinitions::ApiException(message, Code) {}       \
    explicit Name(const std::string& message) : ApiDefinitions::ApiException(message, Code) {} \
  };

// The broker did not release a transaction id.
RULEDESK_BRIDGE_EXCEPTION(TransactionError, ApiDefinitions::ApiException::INTERNAL_SERVER_ERROR)
// Broker data could not be read or is not as required.
RULEDESK_BRIDGE_EXCEPTION(DataFetchError, ApiDefinitions::ApiException::INTERNAL_SERVER_ERROR)
// A category id that does not exist.
RULEDESK_BRIDGE_EXCEPTION(InvalidInput, ApiDefinitions::ApiException::BAD_REQUEST)

#undef RULEDESK_BRIDGE_EXCEPTION

// The policy broker cannot be reached, does not answer in time or cannot
// reach its database: passing, so the client is asked to come back (503).
// Quiet(): the failure was told through the broker's outage record (its
// first one, then a few a minute): the lines that pass it on go at debug
// level.
class ConnectionError : public ApiDefinitions::ApiException {
 public:
  explicit ConnectionError(const std::string& message, bool quiet = false)
      : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::SERVICE_UNAVAILABLE), m_quiet(quiet) {}
  bool Quiet() const { return m_quiet; }

 private:
  bool m_quiet;
};

// RuleDesk's folder refused what had to be recorded first (no space left,
// or it cannot be written): nothing was done, and the client is asked to
// come back (503) once the operator has made room. The text names the cause
// and the folder. The journal told the failure through its record (its
// first one, then one a minute): the lines that pass it on go at debug level.
class FolderUnwritable : public ApiDefinitions::ApiException {
 public:
  explicit FolderUnwritable(const std::string& message)
      : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::SERVICE_UNAVAILABLE) {}
};

// Another transaction holds the broker: HeldId() names it (empty when not
// known). The id is the key to another client's transaction: it goes to
// the log, never into an answer.
class LockedTransaction : public ApiDefinitions::ApiException {
 public:
  explicit LockedTransaction(const std::string& message, std::string heldId = std::string())
      : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::CONFLICT), m_heldId(std::move(heldId)) {}
  const std::string& HeldId() const { return m_heldId; }

 private:
  std::string m_heldId;
};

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
