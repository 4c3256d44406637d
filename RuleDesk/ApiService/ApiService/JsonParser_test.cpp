/*
 * Checks JsonParser against a fixed list of two API-managed categories. One table-driven test
 * sends bodies through ParseJsonRequest and compares either the error text or the number of
 * commands. The second looks inside the commands and at the exception type for view requests, and
 * the third covers reading a single id field. Expected texts are compared literally except where
 * they end in '*', so rewording a parser message means updating the rows here.
 */
#include "JsonParser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CategoryCommandBase.h"

namespace jsonparser_test {

using ApiDefinitions::eREQUEST_TYPES_t;

// Foo is 7 and Bar is 9. The rows rely on "foo", "Baz", 8 and 10 being absent, so adding any of
// those would turn expected refusals into successes.
ApiDefinitions::Categories_t ApiCats() {
  ApiDefinitions::Category foo;
  foo.m_name = "Foo";
  foo.m_id = 7;
  ApiDefinitions::Category bar;
  bar.m_name = "Bar";
  bar.m_id = 9;
  return {foo, bar};
}

// A row expects either an error or a command count. The count is compared only when nothing is
// thrown, so on error rows it has no effect.
struct Case {
  eREQUEST_TYPES_t type;
  std::string body;
  std::string error;  // "" for none; a trailing '*' matches a prefix
  size_t commands;
};

TEST(JsonParserTest, RequestsGiveTheirCommandsOrOneError) {
  // The pair straddles the limit: 50 is accepted and 51 refused. The row with 51 puts a valid
  // category first, showing that one bad element fails the whole request.
  const std::string name50(50, 'n');
  const std::string name51(51, 'n');
  // Only the prefix is fixed, because the JSON library's own wording follows it.
  const std::string parseError = "Could not parse JSON: *";
  // The zero-byte row passes a length of 20, 18 for the object plus the zero and a brace, since a
  // plain literal would be cut at the zero. The two rows with a quoted "7" differ only in their
  // lists: with a URL the id must convert to a number and fails, with empty lists it is never
  // converted. In the UTF-8 rows, C3 28 fails because 28 is not a continuation byte, while C3 A9
  // is a complete character.
  const std::vector<Case> cases = {
      {ApiDefinitions::ADD_CATEGORIES, "", parseError, 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [", parseError, 0},
      {ApiDefinitions::ADD_CATEGORIES, "[1]", parseError, 0},  // not an object
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": []}", "", 0},
      {ApiDefinitions::ADD_CATEGORIES, std::string("{\"Categories\": []}\0{", 20), "", 0},  // cut at the zero byte
      {ApiDefinitions::ADD_CATEGORIES, "// a comment\n{\"Categories\": []} trailing", "", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"\"}]}", "", 1},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"" + name50 + "\", \"Parent\": 7}]}", "", 1},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"a\"}, {\"Category Name\": \"" + name51 + "\"}]}",
       "Category name longer than 50 characters: '" + name51 + "'", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{}", "Missing required JSON field(s): 'Categories'", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"x\": 1}]}", "Missing required JSON field: 'Category Name'", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"a\", \"Parent\": \"p\"}]}", parseError, 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category Name\": \"a\", \"Category ID\": 3, \"URLs\": []}",
       "Illegal JSON fields: both 'Category Name' and 'Category ID' provided", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{}", "Missing required JSON field(s): 'URLs' or 'IPs'", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"URLs\": [\"a.com\"]}",
       "Missing required JSON field(s): 'Category ID' or 'Category Name'", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category Name\": \"foo\", \"URLs\": [\"a.com\"]}",
       "Category foo is not an API-managed category", 0},
      {ApiDefinitions::DELETE_URLS_IPS, "{\"Category ID\": 8, \"IPs\": [\"1.2.3.4\"]}",
       "Category ID 8 is not an API-managed category", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category ID\": 7.0, \"IPs\": [\"1.2.3.4\"]}",
       "Category ID 7.0 is not an API-managed category", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category Name\": \"Foo\", \"URLs\": []}", "", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category ID\": \"7\", \"URLs\": [\"a.com\"]}", parseError, 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category ID\": \"7\", \"URLs\": [], \"IPs\": []}", "", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category ID\": 7, \"URLs\": [\"a.com\"], \"IPs\": [\"1.2.3.4\"]}", "", 2},
      {ApiDefinitions::DELETE_URLS_IPS, "{\"Category Name\": \"Bar\", \"IPs\": [\"1.2.3.4\"]}", "", 1},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category ID\": 7, \"URLs\": [\"bad url\"], \"IPs\": [\"host.example\"]}",
       "Invalid URL format for: bad url", 0},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category ID\": 7, \"IPs\": [\"host.example\"]}",
       "Invalid IP format for: host.example", 0},
      {ApiDefinitions::DELETE_CATEGORIES, "{\"Category Names\": [\"Foo\"], \"Category IDs\": [7]}",
       "Illegal JSON fields: both 'Category Names' and 'Category IDs' provided", 0},
      {ApiDefinitions::DELETE_CATEGORIES, "{}", "Missing required JSON field(s): 'Category IDs' or 'Category Names'", 0},
      {ApiDefinitions::DELETE_CATEGORIES, "{\"Category Names\": [\"Foo\", \"Baz\"]}",
       "One or more of the provided category names is not an API-managed category", 0},
      {ApiDefinitions::DELETE_CATEGORIES, "{\"Category IDs\": [7, 10]}",
       "One or more of the provided category IDs is not an API-managed category", 0},
      {ApiDefinitions::DELETE_CATEGORIES, "{\"Category IDs\": []}", "", 0},
      {ApiDefinitions::DELETE_CATEGORIES, "{\"Category IDs\": [7, 9]}", "", 2},
      {ApiDefinitions::DELETE_CATEGORIES, "{\"Category Names\": [\"Foo\"]}", "", 1},
      // What the broker could not store fails at receipt, not at the commit.
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"a\\u0000b\"}]}",
       "Category name contains a control character: 'a\\x00b'", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"a\\tb\"}]}",
       "Category name contains a control character: 'a\\x09b'", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"a\", \"Category Description\": \"d\\u0000\"}]}",
       "Category description contains a control character: 'd\\x00'", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"\xC3\x28\"}]}",
       "Category name is not valid UTF-8", 0},
      {ApiDefinitions::ADD_CATEGORIES, "{\"Categories\": [{\"Category Name\": \"caf\xC3\xA9\"}]}", "", 1},
      {ApiDefinitions::ADD_URLS_IPS, "{\"Category ID\": 7, \"URLs\": [\"a.com\\u0000.evil\"]}",
       "Invalid URL format for: a.com*", 0},
  };
  for (const Case& c : cases) {
    // ParseJsonRequest takes the body by non-const reference, so each row works on its own copy
    // and c.body stays intact for the failure messages.
    std::string body = c.body;
    JsonParser parser;
    try {
      const JsonParser::Commands_t commands = parser.ParseJsonRequest(c.type, body, ApiCats());
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ("", c.error) << c.body;
      EXPECT_EQ(c.commands, commands.size()) << c.body;
    } catch (const ApiDefinitions::ApiException& e) {
      // An exception of any other type is not caught, which ends the loop and fails the test; the
      // remaining rows then do not run.
      EXPECT_EQ(400, e.code()) << c.body;
      // The empty check has to come first, since back() on an empty string is undefined. A row
      // that expects success but throws goes to the exact comparison, which shows the unexpected
      // message.
      if (!c.error.empty() && c.error.back() == '*') {
        // find returns 0 only if the message starts with the expected text, taken here without its
        // '*'.
        EXPECT_EQ(0u, std::string(e.what()).find(c.error.substr(0, c.error.size() - 1))) << c.body << ": " << e.what();
      } else {
        EXPECT_EQ(c.error, e.what()) << c.body;
      }
    }
  }
}

// Covers what the table cannot: field values carried into the commands, and a failure that is not
// an ApiException.
TEST(JsonParserTest, CommandContentsAndViewRequests) {
  JsonParser parser;
  std::string body = "{\"Categories\": [{\"Category Name\": \"N\", \"Category Description\": \"D\", \"Parent\": 7}]}";
  auto commands = parser.ParseJsonRequest(ApiDefinitions::ADD_CATEGORIES, body, ApiCats());
  // at(0) throws if no command was made, and the cast gives null for another type, so the
  // assertion below must come before the first use of the pointer.
  auto add = std::dynamic_pointer_cast<AddCategoryCommand>(commands.at(0));
  ASSERT_TRUE(add);
  EXPECT_EQ("N", add->GetName());
  EXPECT_EQ("D", add->GetDescription());
  EXPECT_EQ(7, add->GetParentId());

  // The empty id list still counts as present, so both fields together are refused.
  body = "{\"Category Names\": [\"Foo\"], \"Category IDs\": []}";
  EXPECT_THROW(parser.ParseJsonRequest(ApiDefinitions::DELETE_CATEGORIES, body, ApiCats()),
               ApiDefinitions::ApiException);
  body = "{\"Category IDs\": [9]}";
  commands = parser.ParseJsonRequest(ApiDefinitions::DELETE_CATEGORIES, body, ApiCats());
  EXPECT_EQ(9, std::dynamic_pointer_cast<DeleteCategoryCommand>(commands.at(0))->GetExternalId());

  body = "{}";
  // ApiException is itself a std::logic_error, so its handler has to stand first; in the other
  // order an API error would reach the general handler instead of being flagged by type.
  try {
    parser.ParseJsonRequest(ApiDefinitions::VIEW_CATEGORIES, body, ApiCats());
    ADD_FAILURE();
  } catch (const ApiDefinitions::ApiException&) {
    ADD_FAILURE() << "not an API error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("Not Implemented", e.what());
  }
}

// Numbers and strings are both accepted as ids and come back as text.
TEST(JsonParserTest, TransactionAndCategoryIds) {
  JsonParser parser;
  EXPECT_EQ("abc", parser.GetTransactionId("{\"Transaction ID\": \"abc\"}"));
  EXPECT_EQ("12", parser.GetTransactionId("{\"Transaction ID\": 12}"));
  EXPECT_EQ("7", parser.GetCategoryId("{\"Category ID\": 7}"));
  struct Bad {
    std::string body, text;
  };
  // An empty array is valid JSON but has no fields, so it gives the "Missing" text and not a parse
  // error. An array as the value fails later, when it is converted to text.
  for (const Bad& b : std::vector<Bad>{{"{}", "Missing Transaction ID"},
                                       {"[]", "Missing Transaction ID"},
                                       {"{\"Transaction ID\": [1]}", "Could not parse JSON: *"},
                                       {"", "Could not parse JSON: *"},
                                       // deeper than the reader's limit: it throws rather than fails
                                       {"{\"Transaction ID\": " + std::string(5000, '['), "Could not parse JSON: *"}}) {
    try {
      parser.GetTransactionId(b.body);
      ADD_FAILURE() << b.body;
    } catch (const ApiDefinitions::ApiException& e) {
      EXPECT_EQ(400, e.code());
      // No expected text in this list is empty, so back() needs no check here.
      if (b.text.back() == '*') {
        EXPECT_EQ(0u, std::string(e.what()).find(b.text.substr(0, b.text.size() - 1))) << e.what();
      } else {
        EXPECT_EQ(b.text, e.what());
      }
    }
  }
  try {
    parser.GetCategoryId("{}");
    ADD_FAILURE();
  } catch (const ApiDefinitions::ApiException& e) {
    EXPECT_STREQ("Missing Category ID", e.what());
  }
}

}  // namespace jsonparser_test
