/*
 * Builds the JSON texts sent back for transactions, views, status queries and errors. Each Create
 * method fills a Json::Value and writes it as styled text into a string the caller passes by
 * reference. Two of those strings also carry input: CreateStartResponse reads the transaction id
 * from the one it overwrites, and CreateTransactionResponse may read the request body from its
 * result. CheckSuccess produces no JSON but collects the messages of failed commands.
 */
#include "JsonResponse.h"

#include <json/reader.h>

#include <memory>

#include "CategoryCommandBase.h"
#include "IpsCommandBase.h"
#include "StyledJson.h"
#include "SysTime.h"
#include "UrlsCommandBase.h"

namespace jsonresponse {

// A lenient read; null when the text does not parse.
bool ReadJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    return false;  // nested deeper than the reader's limit
  }
}

// Number of stored entries in the commands of `urlAction` and `ipAction`.
void Totals(const CommandBase::Commands_t& commands, CommandBase::ACTION_t urlAction, CommandBase::ACTION_t ipAction,
            Json::UInt& urls, Json::UInt& ips) {
  // Adds to urls and ips without resetting them, so the caller must start both at zero. Commands
  // with other actions are ignored.
  for (const auto& command : commands) {
    if (command->GetAction() == urlAction) {
      if (auto u = std::dynamic_pointer_cast<UrlsCommandBase>(command)) urls += static_cast<Json::UInt>(u->GetRequestedCount());
    } else if (command->GetAction() == ipAction) {
      if (auto i = std::dynamic_pointer_cast<IpsCommandBase>(command)) ips += static_cast<Json::UInt>(i->GetIps().size());
    }
  }
}

}  // namespace jsonresponse

// Recurses through the subcategories, so the output nests as deep as the category tree. "Children"
// is left out for a category without any.
Json::Value CategoryToJson(ApiDefinitions::Category category) {
  Json::Value json(Json::objectValue);
  json["Category Name"] = category.m_name;
  json["Category Description"] = category.m_description;
  json["Category Owner"] = category.m_owner;
  json["Category Hierarchy"] = Json::UInt(category.m_hierarchy);
  // Id 0 means no id has been assigned, so this field is either a number or the string "Pending",
  // and readers must accept both.
  if (category.m_id == 0) {
    json["Category ID"] = "Pending";
  } else {
    json["Category ID"] = Json::UInt(category.m_id);
  }
  if (!category.m_subCats.empty()) {
    Json::Value children(Json::arrayValue);
    for (const auto& child : category.m_subCats) children.append(CategoryToJson(child));
    json["Children"] = children;
  }
  return json;
}

// Appending turns a null value into an array, but with no errors the value stays as it was passed
// in. CreateErrorResponse therefore passes an explicit array, so that "Error" is a list even when
// empty.
void GetErrorsMessage(const std::vector<std::string>& errors, Json::Value& errorJson) {
  for (const auto& error : errors) errorJson.append(error);
}

// The id is replaced by the response text, so a caller that still needs the id must copy it first.
void JsonResponse::CreateStartResponse(std::string& transactionId) {
  Json::Value root(Json::objectValue);
  root["Transaction ID"] = transactionId;
  transactionId = kstr::json::StyledText(root);
}

void JsonResponse::CreateEndResponse(const std::string& transactionType, std::string& transactionId,
                                     std::string& result) {
  Json::Value root(Json::objectValue);
  // The key is built from the type: "Commit" would give "Commit Time". The time is local, not UTC.
  root[transactionType + " Time"] = kstr::SysTime::Now().Format("%B, %e %Y %r", kstr::SysTime::Local);
  root["Transaction ID"] = transactionId;
  result = kstr::json::StyledText(root);
}

void JsonResponse::CreateErrorResponse(const std::vector<std::string>& errors, std::string& result) {
  Json::Value root(Json::objectValue);
  Json::Value list(Json::arrayValue);
  GetErrorsMessage(errors, list);
  root["Error"] = list;
  result = kstr::json::StyledText(root);
}

void JsonResponse::CreateViewResponse(std::string catName, ApiDefinitions::CATEGORY_ID catId,
                                      ApiDefinitions::Urls_t urls, ApiDefinitions::IPs_t ips, std::string& result) {
  Json::Value root(Json::objectValue);
  root["Category Name"] = catName;
  root["Category ID"] = Json::UInt(catId);
  Json::Value urlList(Json::arrayValue);
  for (const auto& url : urls) urlList.append(url);
  Json::Value ipList(Json::arrayValue);
  for (const auto& ip : ips) ipList.append(ip.first == ip.second ? ip.first : ip.first + "-" + ip.second);
  root["URLs"] = urlList;
  root["IPs"] = ipList;
  result = kstr::json::StyledText(root);
}

void JsonResponse::CreateViewResponse(const ApiDefinitions::Categories_t& categories, std::string& result) {
  Json::Value root(Json::objectValue);
  Json::Value list(Json::arrayValue);
  for (const auto& category : categories) list.append(CategoryToJson(category));
  root["Categories"] = list;
  result = kstr::json::StyledText(root);
}

// On entry result may hold the request body, which is needed when there are no commands, so it
// must not be cleared before the call.
void JsonResponse::CreateTransactionResponse(ApiDefinitions::eREQUEST_TYPES_t requestType,
                                             const CommandBase::Commands_t& commands, std::string& result) {
  Json::Value root;
  if (requestType == ApiDefinitions::ADD_CATEGORIES) {
    Json::Value& list = root["Categories"];
    for (const auto& command : commands) {
      Json::Value entry(Json::objectValue);
      // An entry is appended even if the cast fails, which keeps one entry per command in the same
      // order.
      if (auto category = std::dynamic_pointer_cast<CategoryCommandBase>(command)) entry["Category Name"] = category->GetName();
      list.append(entry);
    }
  } else if (requestType == ApiDefinitions::ADD_URLS_IPS || requestType == ApiDefinitions::DELETE_URLS_IPS) {
    const bool add = requestType == ApiDefinitions::ADD_URLS_IPS;
    std::string name;
    Json::UInt id = 0;
    // The first command can speak for all of them, because the parser gives the URL and IP
    // commands of one request the same category.
    std::shared_ptr<CategoryCommandBase> first =
        commands.empty() ? nullptr : std::dynamic_pointer_cast<CategoryCommandBase>(commands.front());
    if (first) {
      name = first->GetName();
      // A request by id sets the external id. A request by name leaves it at 0, so the id found in
      // the category list is used: "Foo" listed as 7 reports 7.
      id = first->GetExternalId() != 0 ? first->GetExternalId() : first->GetListedId();
    } else {
      // No command (both lists empty): name the category as the request did.
      Json::Value request;
      if (jsonresponse::ReadJson(result, request) && request.isObject()) {
        if (request["Category Name"].isString()) name = request["Category Name"].asString();
        // An id that is not an integer, such as a quoted "7", leaves id at 0. Without a command
        // that is written as the number 0, not as "Pending".
        if (request["Category ID"].isInt64()) {
          id = static_cast<ApiDefinitions::CATEGORY_ID>(request["Category ID"].asLargestInt());
        }
      }
    }
    Json::UInt urls = 0, ips = 0;
    jsonresponse::Totals(commands, add ? CommandBase::ADD_URLS : CommandBase::DELETE_URLS,
                         add ? CommandBase::ADD_IPS : CommandBase::DELETE_IPS, urls, ips);
    root["Category Name"] = name;
    // A command's category that has no id yet reads as the category list
    // shows it.
    if (first && id == 0) {
      root["Category ID"] = "Pending";
    } else {
      root["Category ID"] = id;
    }
    Json::Value& totals = root["Totals"];
    totals[add ? "Added URLs" : "Deleted URLs"] = urls;
    totals[add ? "Added IPs" : "Deleted IPs"] = ips;
  }
  result = kstr::json::StyledText(root);
}

void JsonResponse::CreateStatusResponse(const std::vector<std::string>& commandStatus,
                                        const std::vector<std::string>& componentStatus, std::string& result) {
  Json::Value root;
  // The check comes before the lookup because root["Status"] would create the member even with
  // nothing to put in it.
  if (!commandStatus.empty()) GetErrorsMessage(commandStatus, root["Status"]);
  for (const auto& text : componentStatus) {
    Json::Value component;
    // One unreadable component text is passed over, so the others are still reported.
    if (!jsonresponse::ReadJson(text, component) || !component.isObject()) continue;
    // Component members are merged at the top level, so a later component replaces an earlier
    // value under the same key, "Status" included.
    for (const auto& key : component.getMemberNames()) root[key] = component[key];
  }
  result = kstr::json::StyledText(root);
}

// Appends to errors in command order and keeps what is already there.
void JsonResponse::CheckSuccess(const CommandBase::Commands_t& commands, std::vector<std::string>& errors) {
  for (const auto& command : commands) {
    if (!command->WasSuccessful()) errors.push_back(command->GetResult());
  }
}
