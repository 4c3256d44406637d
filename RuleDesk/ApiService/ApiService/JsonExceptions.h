/*
 * Defines three exception types for request errors that differ only in type: each hands its
 * message and the code BAD_REQUEST to ApiException, so one handler for that base catches them all.
 */
#ifndef RULEDESK_JSONEXCEPTIONS_H
#define RULEDESK_JSONEXCEPTIONS_H

#include <string>

#include "ApiDefinitions.h"

// The request parser's errors; every one is answered with 400.
namespace JsonExceptions {

// The code is fixed here, so a throw site supplies just the message.
#define RULEDESK_JSON_EXCEPTION(Name)                                                                   \
  class Name : public ApiDefinitions::ApiException {                                                     \
   public:                                                                                               \
    explicit Name(const std::string& message)                                                            \
        : ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::BAD_REQUEST) {}            \
  };

RULEDESK_JSON_EXCEPTION(BadRequestError)
RULEDESK_JSON_EXCEPTION(KeyNotFoundError)
RULEDESK_JSON_EXCEPTION(BadJsonFormatError)

#undef RULEDESK_JSON_EXCEPTION

}  // namespace JsonExceptions

#endif
