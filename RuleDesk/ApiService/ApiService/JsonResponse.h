#ifndef RULEDESK_JSONRESPONSE_H
#define RULEDESK_JSONRESPONSE_H

#include <json/value.h>

#include <string>
#include <vector>

#include "ApiDefinitions.h"
#include "CommandBase.h"

// The category object of the listings; "Category ID" is "Pending" for a
// category not yet committed (id 0), "Children" only when there are some.
Json::Value CategoryToJson(ApiDefinitions::Category category);
// Appends each text to `errorJson` as an array element.
void GetErrorsMessage(const std::vector<std::string>& errors, Json::Value& errorJson);

// The JSON answer bodies of the REST routes, written as styled text. No
// state; every `result` is overwritten. Raises nothing of its own.
class JsonResponse {
 public:
  // {"Transaction ID": the old value}, in place.
  void CreateStartResponse(std::string& transactionId);
  // {"<type> Time": local time, "Transaction ID": id}.
  void CreateEndResponse(const std::string& transactionType, std::string& transactionId, std::string& result);
  void CreateErrorResponse(const std::vector<std::string>& errors, std::string& result);
  void CreateViewResponse(std::string catName, ApiDefinitions::CATEGORY_ID catId, ApiDefinitions::Urls_t urls,
                          ApiDefinitions::IPs_t ips, std::string& result);
  void CreateViewResponse(const ApiDefinitions::Categories_t& categories, std::string& result);
  // `result` holds the request body on entry: when a URL/IP request yielded
  // no command, the category is named from it.
  void CreateTransactionResponse(ApiDefinitions::eREQUEST_TYPES_t requestType, const CommandBase::Commands_t& commands,
                                 std::string& result);
  // "Status" holds the messages (when any); every top-level member of each
  // parsable component text is merged in, later ones replacing earlier.
  void CreateStatusResponse(const std::vector<std::string>& commandStatus,
                            const std::vector<std::string>& componentStatus, std::string& result);
  void CheckSuccess(const CommandBase::Commands_t& commands, std::vector<std::string>& errors);
};

#endif
