/*
 * Pins the exact text of the JSON answers that JsonResponse writes, down to spacing, key order and
 * the final newline, because callers receive that text as it stands. Most cases run a call and
 * compare the whole string; where the text varies or one member matters, the answer is parsed
 * again and read by key. The transaction cases get their commands from a real JsonParser, so they
 * also rest on how it turns a request body into commands. One string is reused from call to call,
 * which shows that leftover content does not leak into the next answer.
 */
#include "JsonResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CategoryCommandBase.h"
#include "IpsCommandBase.h"
#include "JsonParser.h"
#include "UrlsCommandBase.h"

namespace jsonresponse_test {

// Everything but name and id is fixed, so the expected texts below differ only in what a case
// sets.
ApiDefinitions::Category Cat(const std::string& name, ApiDefinitions::CATEGORY_ID id) {
  ApiDefinitions::Category c;
  c.m_name = name;
  c.m_id = id;
  c.m_description = "d";
  c.m_owner = "o";
  c.m_hierarchy = 2;
  return c;
}

TEST(JsonResponseTest, GoldenTexts) {
  JsonResponse response;
  std::string text = "abc";
  // The argument is both input and output: the id goes in and the document comes back in its
  // place.
  response.CreateStartResponse(text);
  EXPECT_EQ("{\n   \"Transaction ID\" : \"abc\"\n}\n", text);

  // No errors still gives an empty array, not null.
  response.CreateErrorResponse({}, text);
  EXPECT_EQ("{\n   \"Error\" : []\n}\n", text);
  response.CreateErrorResponse({"one", "two"}, text);
  EXPECT_EQ("{\n   \"Error\" : \n   [\n      \"one\",\n      \"two\"\n   ]\n}\n", text);

  // Pending id, no "Children"; a child is written the same way, nested.
  ApiDefinitions::Category parent = Cat("\xC3\x84pfel", 0);
  response.CreateViewResponse(ApiDefinitions::Categories_t{parent}, text);
  EXPECT_EQ(
      "{\n   \"Categories\" : \n   [\n      {\n         \"Category Description\" : \"d\",\n"
      "         \"Category Hierarchy\" : 2,\n         \"Category ID\" : \"Pending\",\n"
      "         \"Category Name\" : \"\xC3\x84pfel\",\n         \"Category Owner\" : \"o\"\n      }\n   ]\n}\n",
      text);
  // The child has id 5 under a parent with id 0, so a number inside a pending category shows that
  // each level picks its own form of the id.
  parent.m_subCats.push_back(Cat("c", 5));
  EXPECT_EQ(5, CategoryToJson(parent)["Children"][0]["Category ID"].asInt());
  response.CreateViewResponse(ApiDefinitions::Categories_t{}, text);
  EXPECT_EQ("{\n   \"Categories\" : []\n}\n", text);

  // A range whose two ends are equal is written as the single address; different ends are joined
  // with a hyphen.
  ApiDefinitions::IPs_t ips = {{"10.0.0.1", "10.0.0.1"}, {"10.0.0.1", "10.0.0.9"}};
  response.CreateViewResponse("Foo", 7, {"http://a.com"}, ips, text);
  EXPECT_EQ(
      "{\n   \"Category ID\" : 7,\n   \"Category Name\" : \"Foo\",\n   \"IPs\" : \n   [\n      \"10.0.0.1\",\n"
      "      \"10.0.0.1-10.0.0.9\"\n   ],\n   \"URLs\" : \n   [\n      \"http://a.com\"\n   ]\n}\n",
      text);
  // Empty lists stay in the answer as [], unlike "Children", which is left out.
  response.CreateViewResponse("Foo", 7, {}, {}, text);
  EXPECT_EQ("{\n   \"Category ID\" : 7,\n   \"Category Name\" : \"Foo\",\n   \"IPs\" : [],\n   \"URLs\" : []\n}\n", text);

  std::string id = "t1";
  // The answer holds the current time, so only the key, built from "Commit", and the id can be
  // checked.
  response.CreateEndResponse("Commit", id, text);
  Json::Value end = ParseJson(text);
  EXPECT_TRUE(end.isMember("Commit Time"));
  EXPECT_EQ("t1", end["Transaction ID"].asString());
}

TEST(JsonResponseTest, TransactionResponses) {
  JsonParser parser;
  JsonResponse response;
  ApiDefinitions::Category foo;
  foo.m_name = "Foo";
  foo.m_id = 7;
  std::string body = "{\"Category Name\": \"Foo\", \"URLs\": [\"example.com\"], \"IPs\": [\"10.0.0.1\", \"10.0.0.2\"]}";
  auto commands = parser.ParseJsonRequest(ApiDefinitions::ADD_URLS_IPS, body, {foo});
  // The body must be copied in before each URL/IP call, since the previous answer has overwritten
  // the string.
  std::string text = body;
  response.CreateTransactionResponse(ApiDefinitions::ADD_URLS_IPS, commands, text);
  // What was added: one URL (stored once per protocol) to category 7.
  EXPECT_EQ(
      "{\n   \"Category ID\" : 7,\n   \"Category Name\" : \"Foo\",\n   \"Totals\" : \n   {\n      \"Added IPs\" : 2,\n"
      "      \"Added URLs\" : 1\n   }\n}\n",
      text);
  // A new category that has no id yet.
  ApiDefinitions::Category fresh;
  fresh.m_name = "Fresh";
  body = "{\"Category Name\": \"Fresh\", \"URLs\": [\"example.com\", \"http://b.com\"]}";
  commands = parser.ParseJsonRequest(ApiDefinitions::ADD_URLS_IPS, body, {foo, fresh});
  text = body;
  response.CreateTransactionResponse(ApiDefinitions::ADD_URLS_IPS, commands, text);
  EXPECT_EQ("Pending", ParseJson(text)["Category ID"].asString());
  // One address without a protocol and one with it count as 2: the total follows the request's
  // entries, not the stored forms.
  EXPECT_EQ(2, ParseJson(text)["Totals"]["Added URLs"].asInt());

  // Only the id is given here, so the answer's name stays empty although the parser was handed
  // Foo.
  body = "{\"Category ID\": 7, \"URLs\": [\"http://a.com\"]}";
  commands = parser.ParseJsonRequest(ApiDefinitions::DELETE_URLS_IPS, body, {foo});
  text = body;
  response.CreateTransactionResponse(ApiDefinitions::DELETE_URLS_IPS, commands, text);
  EXPECT_EQ(
      "{\n   \"Category ID\" : 7,\n   \"Category Name\" : \"\",\n   \"Totals\" : \n   {\n      \"Deleted IPs\" : 0,\n"
      "      \"Deleted URLs\" : 1\n   }\n}\n",
      text);

  body = "{\"Categories\": [{\"Category Name\": \"A\"}, {\"Category Name\": \"B\"}]}";
  commands = parser.ParseJsonRequest(ApiDefinitions::ADD_CATEGORIES, body, {});
  // The body is not copied in this time; category answers are built from the commands alone.
  response.CreateTransactionResponse(ApiDefinitions::ADD_CATEGORIES, commands, text);
  EXPECT_EQ(
      "{\n   \"Categories\" : \n   [\n      {\n         \"Category Name\" : \"A\"\n      },\n      {\n"
      "         \"Category Name\" : \"B\"\n      }\n   ]\n}\n",
      text);
  // Without commands "Categories" is null, not [] as in the view answer.
  response.CreateTransactionResponse(ApiDefinitions::ADD_CATEGORIES, {}, text);
  EXPECT_EQ("{\n   \"Categories\" : null\n}\n", text);
  // This request type has no answer body, even when commands are passed.
  response.CreateTransactionResponse(ApiDefinitions::DELETE_CATEGORIES, commands, text);
  EXPECT_EQ("null\n", text);

  // Both lists empty: no command; the category is named as the request named it.
  body = "{\"Transaction ID\": \"t\", \"Category Name\": \"Foo\", \"URLs\": []}";
  commands = parser.ParseJsonRequest(ApiDefinitions::ADD_URLS_IPS, body, {foo});
  ASSERT_TRUE(commands.empty());
  text = body;
  // The id is the number 0, neither "Pending" nor Foo's 7: only what the request says is used.
  response.CreateTransactionResponse(ApiDefinitions::ADD_URLS_IPS, commands, text);
  EXPECT_EQ(
      "{\n   \"Category ID\" : 0,\n   \"Category Name\" : \"Foo\",\n   \"Totals\" : \n   {\n      \"Added IPs\" : 0,\n"
      "      \"Added URLs\" : 0\n   }\n}\n",
      text);
  text = "{\"Category ID\": 7, \"IPs\": []}";
  response.CreateTransactionResponse(ApiDefinitions::DELETE_URLS_IPS, {}, text);
  EXPECT_EQ(7, ParseJson(text)["Category ID"].asInt());
  // An unparsable body must not raise; the name then reads as empty.
  text = "not json";
  response.CreateTransactionResponse(ApiDefinitions::DELETE_URLS_IPS, {}, text);
  EXPECT_EQ("", ParseJson(text)["Category Name"].asString());
}

TEST(JsonResponseTest, StatusMergesComponentsInOrder) {
  JsonResponse response;
  std::string text;
  response.CreateStatusResponse({}, {}, text);
  EXPECT_EQ("null\n", text);
  // The second text does not parse and the third has no members, so both add nothing; the last one
  // turns "In Progress" into "Done".
  response.CreateStatusResponse({"m1", "m2"},
                                {"{\"Build Status\": \"In Progress\"}", "not json", "[1]",
                                 "{\"Build Status\": \"Done\", \"HttpServer Health\": \"OK\"}"},
                                text);
  EXPECT_EQ(
      "{\n   \"Build Status\" : \"Done\",\n   \"HttpServer Health\" : \"OK\",\n   \"Status\" : \n   [\n      \"m1\",\n      \"m2\"\n   ]\n}\n",
      text);
  // The messages are put in first, so a component's own "Status" replaces them.
  response.CreateStatusResponse({"m1"}, {"{\"Status\": 3}"}, text);
  EXPECT_EQ("{\n   \"Status\" : 3\n}\n", text);

  // CheckSuccess lists the result texts of the commands that failed.
  auto ok = std::make_shared<AddCategoryCommand>("a", "", 0);
  ok->SetErrorCode(CommandBase::OK);
  auto failed = std::make_shared<AddCategoryCommand>("b", "", 0);
  failed->SetErrorCode(CommandBase::INTERNAL_SERVER_ERROR);
  failed->SetResult("broken");
  std::vector<std::string> errors;
  // The command with OK adds no entry, not even an empty one.
  response.CheckSuccess({ok, failed}, errors);
  EXPECT_EQ(std::vector<std::string>{"broken"}, errors);
}

}  // namespace jsonresponse_test
