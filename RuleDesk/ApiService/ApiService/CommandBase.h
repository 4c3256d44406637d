#ifndef RULEDESK_COMMANDBASE_H
#define RULEDESK_COMMANDBASE_H

#include <deque>
#include <memory>
#include <string>

#include "ApiDefinitions.h"

// One requested change to the API-managed categories. Commands are created
// straight into a shared pointer of their concrete class (whose deleter
// destroys the concrete object), so the base has no virtual destructor.
// Not thread-safe: one thread at a time fills or runs a command.
class CommandBase {
 public:
  enum ACTION_t {
    BASE = 0,
    ADD_CATEGORY = 1,
    ADD_URLS = 2,
    ADD_IPS = 3,
    DELETE_CATEGORY = 4,
    DELETE_URLS = 5,
    DELETE_IPS = 6,
    GET_CATEGORIES = 7,
    GET_URLS = 8,
    GET_IPS = 9,
  };
  enum ERRORCODE_t {
    OK = 0,
    EMPTY = 1,
    BAD_REQUEST = 2,
    BAD_JSON_FORMAT = 3,
    TRANSACTION_NOT_FOUND = 4,
    TRANSACTION_CONFLICT = 5,
    BAD_CATEGORY_NAME_OR_DUPLICATE = 6,
    INTERNAL_SERVER_ERROR = 7,
  };
  typedef std::deque<std::shared_ptr<CommandBase>> Commands_t;

  // A rejected request value; always answered with 400.
  class IllegalValue : public ApiDefinitions::ApiException {
   public:
    explicit IllegalValue(const std::string& message)
        : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::BAD_REQUEST) {}
  };

  virtual ACTION_t GetAction() const { return BASE; }
  virtual bool WasSuccessful() const { return m_errorCode == OK; }
  virtual void Execute() {}

  void SetResult(const std::string& result) { m_result = result; }
  std::string GetResult() const { return m_result; }
  void SetErrorCode(ERRORCODE_t code) { m_errorCode = code; }
  ERRORCODE_t GetErrorCode() const { return m_errorCode; }

 protected:
  // Records a rejected entry: the first sets `firstText` + entry and
  // BAD_JSON_FORMAT; later ones append ", " and the entry.
  void RecordRejected(const char* firstText, const std::string& entry);

 private:
  ERRORCODE_t m_errorCode = EMPTY;
  std::string m_result;
};

#endif
