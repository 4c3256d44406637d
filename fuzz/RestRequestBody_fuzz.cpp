// REST request bodies and query texts as API clients send them. A body
// either becomes commands whose answer is JSON text, or is refused with a
// 400 API error (view requests aside, nothing else may escape); a query
// value is either refused with a 400 error or comes back trimmed, without
// "&", blanks or double quotes at its ends.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ApiService.h"
#include "FuzzSupport.h"
#include "JsonParser.h"
#include "JsonResponse.h"

namespace {

ApiDefinitions::Categories_t ApiCategories() {
  ApiDefinitions::Category c;
  c.m_name = "Foo";
  c.m_id = 7;
  return {c};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const ApiDefinitions::Categories_t apiCats = ApiCategories();

  for (auto type : {ApiDefinitions::ADD_CATEGORIES, ApiDefinitions::ADD_URLS_IPS, ApiDefinitions::DELETE_CATEGORIES,
                    ApiDefinitions::DELETE_URLS_IPS}) {
    std::string body = text;
    JsonParser parser;
    try {
      const JsonParser::Commands_t commands = parser.ParseJsonRequest(type, body, apiCats);
      std::string answer = text;
      JsonResponse().CreateTransactionResponse(type, commands, answer);
      ParseJson(answer);  // our own answer always reads back
    } catch (const ApiDefinitions::ApiException& e) {
      kxfuzz::Check(e.code() == 400, "a body refused with another status than 400");
    } catch (const std::exception&) {
      kxfuzz::Check(false, "a body escaped as a non-API error");
    }
    try {
      parser.GetTransactionId(text);
    } catch (const ApiDefinitions::ApiException& e) {
      kxfuzz::Check(e.code() == 400, "a transaction id refused with another status than 400");
    }
  }

  static ApiService service;
  try {
    const std::string value = service.FindValueForKey("catid", text);
    kxfuzz::Check(!value.empty() && value.find('&') == std::string::npos, "query value empty or past its '&'");
    kxfuzz::Check(value.front() != ' ' && value.front() != '"' && value.back() != ' ' && value.back() != '"',
                  "query value not trimmed");
  } catch (const ApiDefinitions::ApiException& e) {
    kxfuzz::Check(e.code() == 400, "a query refused with another status than 400");
  }
  return 0;
}
