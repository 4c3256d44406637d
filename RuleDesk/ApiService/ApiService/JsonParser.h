#ifndef RULEDESK_JSONPARSER_H
#define RULEDESK_JSONPARSER_H

#include <json/value.h>

#include <string>

#include "ApiDefinitions.h"
#include "CommandBase.h"
#include "JsonExceptions.h"
#include "KxLogger.h"

// The root value of a request body, read up to its first zero byte,
// leniently (comments, any root value, trailing text ignored).
// JsonExceptions::BadRequestError "Could not parse JSON: <reader's messages>".
Json::Value ParseJson(const std::string& jsonData);

// Turns one add or delete request body into commands, after checking its
// fields and that every category it names is API-managed. Every failure is
// an ApiDefinitions::ApiException with code 400 (view requests: a plain
// std::logic_error "Not Implemented"); a request yields all its commands or
// none. One parser per request thread.
class JsonParser {
 public:
  typedef CommandBase::Commands_t Commands_t;

  // "Transaction ID" (or "Category ID") as text; KeyNotFoundError without
  // it, BadRequestError for a body that is not JSON or not an object.
  std::string GetTransactionId(std::string jsonData);
  std::string GetCategoryId(std::string jsonData);

  Commands_t ParseJsonRequest(ApiDefinitions::eREQUEST_TYPES_t requestType, std::string& jsonData,
                              ApiDefinitions::Categories_t apiCats);
  void ValidateFields(ApiDefinitions::eREQUEST_TYPES_t requestType, const Json::Value& root,
                      ApiDefinitions::Categories_t apiCats);
  void AddCategories(Commands_t& result, Json::Value& root);
  void DeleteCategories(Commands_t& result, Json::Value& root);
  template <class CommandPtr>
  void CreateUrlsCommand(CommandPtr command, Json::Value& root, Commands_t& result);
  template <class CommandPtr>
  void CreateIpsCommand(CommandPtr command, Json::Value& root, Commands_t& result);

  bool IsApiCategoryName(std::string catName, ApiDefinitions::Categories_t apiCats);
  bool IsApiCategoryId(std::string catId, ApiDefinitions::Categories_t apiCats);
  bool AreAllApiCategoryNames(Json::Value categoryNames, ApiDefinitions::Categories_t apiCats);
  bool AreAllApiCategoryIds(Json::Value categoryIds, ApiDefinitions::Categories_t apiCats);

 private:
  std::string GetTextField(const std::string& jsonData, const char* key, const std::string& missingText);

  kstr::diag::KxLogger m_logger{"RuleDesk.JSONParser"};
};

#endif
